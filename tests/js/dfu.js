'use strict';
// What the firmware-update tests share: DFU packages made by the tests' zip writer, firmware
// patterns, progress phases, the outcome of an update and the image a simulated ring rebooted
// with.
//
//   const pkg = makePackage(pattern(10000, 7), pattern(141, 3));
//   const out = await outcome(client.startOta('nordic', pkg, RING));   // { result } or { error }
//   const reboot = await rebootedImage(radio, RING, BOOT);             // { imageBytes, imageCrc }
const assert = require('node:assert/strict');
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

// Settles to { result } or { error }, after the progress calls already queued have run.
async function outcome(promise) {
  let result;
  let error;
  try {
    result = await promise;
  } catch (e) {
    error = e;
  }
  await new Promise((r) => setTimeout(r, 50));
  return { result, error };
}

function describe(out) {
  return out.error ? `${out.error.code}: ${out.error.message}` : String(out.result);
}

// The image the ring came back with from `bootId`, from the ring's log (waits for the reboot).
async function rebootedImage(radio, ringId, bootId) {
  for (let i = 0; i < 250; i += 1) {
    const log = await radio.control.log();
    const lines = (log.peripherals && log.peripherals[ringId]) || [];
    const reboot = lines.find((l) => l.op === 'rebooted' && l.from === bootId);
    if (reboot) return reboot;
    await new Promise((r) => setTimeout(r, 20));
  }
  return assert.fail(`ring ${ringId} never came back from ${bootId}`);
}

module.exports = { makePackage, pattern, phasesOf, outcome, describe, rebootedImage };
