'use strict';
// What the firmware-update tests share: DFU packages made by the tests' zip writer, firmware
// patterns, progress phases and the report that ends an update, the outcome of an update and the
// image a simulated ring rebooted with.
//
//   const pkg = makePackage(pattern(10000, 7), pattern(141, 3));
//   const reports = collect();
//   client.on('otaProgress', reports.push);
//   const out = await outcome(client.startOta('nordic', pkg, RING));   // { result } or { error }
//   await reports.until(finished, 'the last report');                   // progress comes apart
//   const reboot = await rebootedImage(radio, RING, BOOT);             // { imageBytes, imageCrc }
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { buildDir } = require('./module_path');

const packageWriter = path.join(buildDir, '..', 'ring-core', 'src', 'dfu', 'dfu-package-writer');

// A DFU package (zip with manifest) of `firmware` and its `init` packet.
function makePackage(firmware, init) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfu-js-'));
  try {
    fs.writeFileSync(path.join(dir, 'app.bin'), firmware);
    fs.writeFileSync(path.join(dir, 'app.dat'), init);
    return execFileSync(packageWriter, [path.join(dir, 'app.bin'), path.join(dir, 'app.dat')], { maxBuffer: 1 << 24 });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// `n` bytes of a fixed pattern that differs with `seed`.
function pattern(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i += 1) b[i] = ((i * 31 + seed) ^ (i >> 8)) & 0xff;
  return b;
}

// The phases of progress reports in order, each once per run of reports.
function phasesOf(reports) {
  const phases = [];
  for (const r of reports) if (phases[phases.length - 1] !== r.phase) phases.push(r.phase);
  return phases;
}

// True once the reports hold the one that ends a finished update (100 %, "reboot"): the others
// all come before it. Progress reaches JavaScript apart from the update's promise, possibly after
// it has settled.
function finished(reports) {
  return reports.some((r) => r.percent === 100 && r.phase === 'reboot');
}

// Settles to { result } or { error }.
async function outcome(promise) {
  try {
    return { result: await promise };
  } catch (error) {
    return { error };
  }
}

function describe(out) {
  return out.error ? `${out.error.code}: ${out.error.message}` : String(out.result);
}

// The image the ring came back with from `bootId`, from the ring's log (waits for the reboot).
async function rebootedImage(radio, ringId, bootId) {
  const rebooted = { op: 'rebooted', from: bootId };
  await radio.control.wait({ log: rebooted, peripheral: ringId }, 20000);
  const log = await radio.control.log();
  return log.peripherals[ringId].find((l) => l.op === rebooted.op && l.from === bootId);
}

module.exports = { makePackage, pattern, phasesOf, finished, outcome, describe, rebootedImage };
