'use strict';
// RingOtaController.update over the virtual radio: both roads to the bootloader, the exact image
// on the simulated ring, progress, a link lost mid-firmware and the resuming update, a corrupted
// receipt, two rings updated at once, and a progress callback that throws. One radio for the
// file (the module reads its socket when loaded); each case loads its own scenario.
const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { startVirtualRadio } = require('../../tests/js/virtual_radio');
const { makePackage, pattern, phasesOf, finished, outcome, describe, rebootedImage } = require('../../tests/js/dfu');
const { collect } = require('../../tests/js/collect');

const RING_A = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const RING_B = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fa';
const BOOT_A = 'b0071d00-0000-4000-8000-00000000000a';
const BOOT_B = 'b0071d00-0000-4000-8000-00000000000b';


const FIRMWARE = pattern(6000, 5);
const INIT = pattern(141, 9);
let PACKAGE;

function ring(id, mac, dfu) {
  return { id, kind: 'ring', name: 'RING-A1B2', mac, intervalMs: 20, model: { kind: 'ring', dfu } };
}
// A ring that jumps into a bootloader of its own name and identifier.
function jumpingRing(id, mac, bootId, bootName, bootloader = {}) {
  return ring(id, mac, {
    bootloader: { imageLength: FIRMWARE.length, firmware: '3.1.0', ...bootloader },
    bootloaders: [{ id: bootId, name: bootName }],
    jump: { appearAfterMs: 50 },
  });
}

// Short limits: a default candidate scan lasts its full 30 s.
const QUICK = { discoverDelayMs: 0, scanTimeoutMs: 5000, scanStabilityWindowMs: 300, gattOperationTimeoutMs: 3000,
  buttonlessTimeoutMs: 5000 };

let radio;
let RingOtaController;
test.before(async () => {
  PACKAGE = makePackage(FIRMWARE, INIT);
  radio = await startVirtualRadio({ adapters: [{ state: 'on' }], peripherals: [] });
  radio.useInThisProcess();
  ({ RingOtaController } = require('../../tests/js/module_path').load('ringlink'));
});
test.after(async () => {
  if (radio) await radio.stop();
});

async function loadScenario(peripherals) {
  await radio.control.request({ op: 'load', scenario: { adapters: [{ state: 'on' }], peripherals } });
}

// Runs one update, keeping every progress report; settles to { result | error, reports }. A
// finished update's reports are all there; those of a failed one may still be on their way.
async function update(controller, selector = 'nordic', pkg = PACKAGE) {
  const progress = collect();
  const out = await outcome(controller.update(selector, pkg, progress.push));
  if (!out.error) await progress.until(finished, 'the last progress report');
  return { ...out, reports: progress.seen };
}

function assertRising(reports, what) {
  let last = -1;
  for (const r of reports) {
    assert.deepEqual(Object.keys(r), ['percent', 'phase'], what);
    assert.equal(typeof r.percent, 'number', what);
    assert.ok(r.percent >= last, `${what}: percent fell from ${last} to ${r.percent}`);
    last = r.percent;
  }
  assert.equal(last, 100, what);
}

test('road A: the buttonless jump, then the whole image', async () => {
  await loadScenario([jumpingRing(RING_A, '11:22:33:44:55:66', BOOT_A, 'BootA')]);
  const c = new RingOtaController({ nordicBackend: { deviceId: RING_A, bootloaderName: 'BootA' }, ...QUICK });
  const out = await update(c, ' NORDIC ');
  assert.equal(out.result, 'nordic', describe(out));
  assert.deepEqual(phasesOf(out.reports),
    ['zip-parse', 'connect', 'enter-bootloader', 'scan-bootloader', 'init-packet', 'firmware', 'reboot']);
  assertRising(out.reports, 'road A');
  const reboot = await rebootedImage(radio, RING_A, BOOT_A);
  assert.equal(reboot.imageBytes, FIRMWARE.length);
  assert.equal(reboot.imageCrc, zlib.crc32(FIRMWARE));
});

test('road B: a ring already in its bootloader, top-level options first; a throwing progress callback changes nothing', async () => {
  await loadScenario([ring(RING_B, '11:22:33:44:55:77', {
    startInBootloader: true,
    bootloaders: [{ id: BOOT_B, name: 'BootB' }],
    bootloader: { imageLength: FIRMWARE.length },
  })]);
  // The top-level keys win over nordicBackend's (whose values would fail or find nothing).
  const c = new RingOtaController({
    nordicBackend: { bootloaderDeviceId: '00000000-0000-4000-8000-000000000000', discoverDelayMs: 60000 },
    bootloaderDeviceId: BOOT_B,
    ...QUICK,
  });
  const progress = collect();
  const result = await c.update('nordic', PACKAGE, (p) => {
    progress.push(p);
    throw new Error('the listener failed');
  });
  assert.equal(result, 'nordic');
  const reports = await progress.until(finished, 'the last progress report');
  const phases = phasesOf(reports);
  const last = reports[reports.length - 1].percent;
  assert.deepEqual(phases, ['zip-parse', 'scan-bootloader', 'init-packet', 'firmware', 'reboot']);
  assert.equal(last, 100);
  const reboot = await rebootedImage(radio, RING_B, BOOT_B);
  assert.equal(reboot.imageCrc, zlib.crc32(FIRMWARE));
});

test('a link lost mid-firmware rejects, and the next update resumes', async () => {
  await loadScenario([ring(RING_B, '11:22:33:44:55:77', {
    startInBootloader: true,
    bootloaders: [{ id: BOOT_B }],
    bootloader: { imageLength: FIRMWARE.length, faults: [{ kind: 'dropAfterBytes', bytes: 4500 }] },
  })]);
  const c = new RingOtaController({ bootloaderDeviceId: BOOT_B, ...QUICK });
  const first = await update(c);
  assert.ok(first.error, describe(first));
  assert.equal(first.error.code, 'GenericFailure');
  // The run sees the loss itself, or the transfer's next step sees it first.
  assert.ok(['DFU connection interrupted', 'DFU connection lost'].includes(first.error.message), first.error.message);

  const second = await update(c);
  assert.equal(second.result, 'nordic', describe(second));
  // The failed run's reports have all come by the end of the second.
  const lastFirst = first.reports[first.reports.length - 1];
  assert.equal(lastFirst.phase, 'firmware');
  assert.ok(lastFirst.percent > 5 && lastFirst.percent < 100, `${lastFirst.percent}`);
  // The resumed transfer starts from what the bootloader held, not from zero.
  const firstFirmware = second.reports.find((r) => r.phase === 'firmware');
  assert.ok(firstFirmware.percent >= 50, `resumed at ${firstFirmware.percent}`);
  const reboot = await rebootedImage(radio, RING_B, BOOT_B);
  assert.equal(reboot.imageCrc, zlib.crc32(FIRMWARE));
});

test('a corrupted receipt is retried', async () => {
  await loadScenario([ring(RING_B, '11:22:33:44:55:77', {
    startInBootloader: true,
    bootloaders: [{ id: BOOT_B }],
    bootloader: {
      imageLength: FIRMWARE.length,
      faults: [{ kind: 'prnCrc', skip: 3 }],
      link: { bytesPerSecond: 8000, rttMs: 2 },
    },
  })]);
  const c = new RingOtaController({ bootloaderDeviceId: BOOT_B, ...QUICK });
  // Late in the image, while the bootloader is still there: the fault has fired by then.
  let late = null;
  const progress = collect();
  const result = await c.update('nordic', PACKAGE, (p) => {
    progress.push(p);
    if (late === null && p.phase === 'firmware' && p.percent >= 60) {
      late = radio.control.request({ op: 'model', peripheral: BOOT_B, request: { op: 'state' } });
    }
  });
  assert.equal(result, 'nordic');
  const reports = await progress.until(finished, 'the last progress report');
  assertRising(reports, 'corrupted receipt');
  assert.ok(late !== null);
  const state = (await late).reply;
  assert.deepEqual(state.faults, [], JSON.stringify(state));
  const reboot = await rebootedImage(radio, RING_B, BOOT_B);
  assert.equal(reboot.imageCrc, zlib.crc32(FIRMWARE));
});

test('two controllers update two rings at once', async () => {
  await loadScenario([
    jumpingRing(RING_A, '11:22:33:44:55:66', BOOT_A, 'BootA'),
    jumpingRing(RING_B, '11:22:33:44:55:77', BOOT_B, 'BootB'),
  ]);
  const a = new RingOtaController({ deviceId: RING_A, bootloaderName: 'BootA', ...QUICK });
  const b = new RingOtaController({ deviceId: RING_B, bootloaderName: 'BootB', ...QUICK });
  const [outA, outB] = await Promise.all([update(a), update(b)]);
  assert.equal(outA.result, 'nordic', describe(outA));
  assert.equal(outB.result, 'nordic', describe(outB));
  assertRising(outA.reports, 'ring A');
  assertRising(outB.reports, 'ring B');
  assert.equal((await rebootedImage(radio, RING_A, BOOT_A)).imageCrc, zlib.crc32(FIRMWARE));
  assert.equal((await rebootedImage(radio, RING_B, BOOT_B)).imageCrc, zlib.crc32(FIRMWARE));
});

test('an environment that goes mid-update: the update runs on, its progress goes nowhere', async () => {
  await loadScenario([ring(RING_B, '11:22:33:44:55:77', {
    startInBootloader: true,
    bootloaders: [{ id: BOOT_B }],
    bootloader: { imageLength: FIRMWARE.length, link: { bytesPerSecond: 8000, rttMs: 2 } },
  })]);
  const { Worker } = require('node:worker_threads');
  const { once } = require('node:events');
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const { RingOtaController } = require(workerData.modulePath);
    const c = new RingOtaController(workerData.options);
    c.update('nordic', Buffer.from(workerData.pkg), (p) => {
      if (p.phase === 'firmware') parentPort.postMessage(p.percent);
    }).catch(() => {});
  `, {
    eval: true,
    workerData: {
      modulePath: require('../../tests/js/module_path').modulePath('ringlink'),
      options: { bootloaderDeviceId: BOOT_B, ...QUICK },
      pkg: PACKAGE,
    },
  });
  const [percent] = await once(worker, 'message');
  assert.ok(percent < 100, `${percent}`);
  await worker.terminate();
  // Nothing cancels a flash half-way: the ring still gets the whole image.
  const reboot = await rebootedImage(radio, RING_B, BOOT_B);
  assert.equal(reboot.imageCrc, zlib.crc32(FIRMWARE));
});
