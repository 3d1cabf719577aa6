'use strict';
// RingClient.startOta over the virtual radio with the bootloader model: an application-mode ring
// updated through the buttonless jump, a ring already in its bootloader, two clients updating two
// rings at once (each client's slot refusing a second update and its other commands), close
// during the firmware phase, the order in which close and a cancelled startOta settle (with every
// core kept busy), a worker torn down mid-update, and the argument and option errors thrown
// before anything starts. One radio for the file; each case loads its own scenario.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { Worker } = require('node:worker_threads');
const zlib = require('node:zlib');
const { startVirtualRadio } = require('../../tests/js/virtual_radio');
const { makePackage, pattern, phasesOf, finished, outcome, describe, rebootedImage } = require('../../tests/js/dfu');
const { modulePath } = require('../../tests/js/module_path');
const { collect } = require('../../tests/js/collect');

const RING_A = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const RING_B = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fa';
const BOOT_A = 'b0071d00-0000-4000-8000-00000000000a';
const BOOT_B = 'b0071d00-0000-4000-8000-00000000000b';
const UNWRAP = 'Failed to unwrap exclusive reference of `NativeRingClientApi` type from napi value';


// Three objects of the transfer (4096 bytes each at most): the firmware phase reports 3 times.
const FIRMWARE = pattern(10000, 7);
const INIT = pattern(141, 3);
let PACKAGE;

// Every option startOta reads, short enough for the tests.
function options(bootloaderDeviceId) {
  return { bootloaderDeviceId, scanStabilityWindowMs: 300, buttonlessTimeoutMs: 5000, gattOperationTimeoutMs: 3000 };
}

function ring(id, mac, dfu) {
  return { id, kind: 'ring', name: 'RING-A1B2', mac, intervalMs: 20, battery: 80, model: { kind: 'ring', dfu } };
}
// An application-mode ring that jumps into a bootloader advertising as `bootId`.
function jumpingRing(id, mac, bootId, bootloader = {}) {
  return ring(id, mac, {
    bootloader: { imageLength: FIRMWARE.length, firmware: '3.1.0', ...bootloader },
    bootloaders: [{ id: bootId }],
    jump: { appearAfterMs: 50 },
  });
}
// A ring already in its bootloader.
function bootloaderRing(id, mac, bootId, bootloader = {}) {
  return ring(id, mac, {
    startInBootloader: true,
    bootloaders: [{ id: bootId }],
    bootloader: { imageLength: FIRMWARE.length, ...bootloader },
  });
}
const SLOW_LINK = { link: { bytesPerSecond: 10000, rttMs: 2 } };

let radio;
let ringlink;
test.before(async () => {
  PACKAGE = makePackage(FIRMWARE, INIT);
  radio = await startVirtualRadio({ adapters: [{ state: 'on' }], peripherals: [] });
  radio.useInThisProcess();
  ringlink = require(modulePath('ringlink'));
});
test.after(async () => {
  if (radio) await radio.stop();
});

async function loadScenario(peripherals) {
  await radio.control.request({ op: 'load', scenario: { adapters: [{ state: 'on' }], peripherals } });
}

// A client whose otaProgress reports are kept (`reports`, and `progress` to wait for them).
function reportingClient() {
  const client = new ringlink.RingClient();
  const progress = collect();
  client.on('otaProgress', progress.push);
  return { client, progress, reports: progress.seen };
}

// Waits for the last report of a finished update: the events reach JavaScript apart from the
// promise, possibly after it has settled.
function allReported(progress) {
  return progress.until(finished, 'the last progress report');
}

function assertRising(reports, what) {
  let last = -1;
  for (const r of reports) {
    assert.deepEqual(Object.keys(r), ['percent', 'phase'], what);
    assert.ok(r.percent >= last, `${what}: percent fell from ${last} to ${r.percent}`);
    last = r.percent;
  }
  const end = reports[reports.length - 1];
  assert.deepEqual(end, { percent: 100, phase: 'reboot' }, what);
}

test('an application-mode ring is updated through the buttonless jump', async () => {
  await loadScenario([jumpingRing(RING_A, '11:22:33:44:55:66', BOOT_A)]);
  const { client, progress, reports } = reportingClient();
  const out = await outcome(client.startOta(' Nordic ', PACKAGE, RING_A, options(BOOT_A)));
  assert.equal(out.error, undefined, describe(out));
  assert.equal(out.result, undefined);
  await allReported(progress);
  assert.deepEqual(phasesOf(reports),
    ['zip-parse', 'connect', 'enter-bootloader', 'scan-bootloader', 'init-packet', 'firmware', 'reboot']);
  assertRising(reports, 'road A');
  const firmware = reports.filter((r) => r.phase === 'firmware').map((r) => r.percent);
  assert.ok(firmware.length >= 3 && firmware[0] < 100, JSON.stringify(firmware));
  const reboot = await rebootedImage(radio, RING_A, BOOT_A);
  assert.equal(reboot.imageBytes, FIRMWARE.length);
  assert.equal(reboot.imageCrc, zlib.crc32(FIRMWARE));
  // The update used no session of the client.
  assert.equal(client.getState(), 'idle');
  await client.close();
});

test('without a device id the update scans for a bootloader directly', async () => {
  await loadScenario([bootloaderRing(RING_B, '11:22:33:44:55:77', BOOT_B)]);
  const { client, progress, reports } = reportingClient();
  // An absent deviceId given as null, the options without bootloaderDeviceId: a candidate scan.
  const { bootloaderDeviceId, ...rest } = options(BOOT_B);
  assert.equal(bootloaderDeviceId, BOOT_B);
  const out = await outcome(client.startOta('nordic', PACKAGE, null, rest));
  assert.equal(out.error, undefined, describe(out));
  await allReported(progress);
  assert.deepEqual(phasesOf(reports).slice(0, 2), ['zip-parse', 'scan-bootloader']);
  assert.deepEqual(phasesOf(reports), ['zip-parse', 'scan-bootloader', 'init-packet', 'firmware', 'reboot']);
  assertRising(reports, 'road B');
  assert.equal((await rebootedImage(radio, RING_B, BOOT_B)).imageCrc, zlib.crc32(FIRMWARE));
  await client.close();
});

test('two clients update two rings at once; each slot refuses a second update and other commands', async () => {
  await loadScenario([
    jumpingRing(RING_A, '11:22:33:44:55:66', BOOT_A),
    jumpingRing(RING_B, '11:22:33:44:55:77', BOOT_B),
  ]);
  const a = reportingClient();
  const b = reportingClient();
  // Each update reports from inside its slot: once both have reported, both slots are held.
  const running = (c) => new Promise((resolve) => c.once('otaProgress', resolve));
  const started = Promise.all([running(a.client), running(b.client)]);
  const runA = outcome(a.client.startOta('nordic', PACKAGE, RING_A, options(BOOT_A)));
  const runB = outcome(b.client.startOta('nordic', PACKAGE, RING_B, options(BOOT_B)));
  await started;
  const second = await outcome(a.client.startOta('nordic', PACKAGE, RING_A, options(BOOT_A)));
  assert.equal(second.error && second.error.message, 'DFU already in progress', describe(second));
  assert.equal(second.error.code, 'GenericFailure');
  const battery = await outcome(b.client.getBattery());
  assert.equal(battery.error && battery.error.message, 'DFU in progress', describe(battery));
  assert.equal(battery.error.code, 'GenericFailure');
  const [outA, outB] = await Promise.all([runA, runB]);
  assert.equal(outA.error, undefined, describe(outA));
  assert.equal(outB.error, undefined, describe(outB));
  await Promise.all([allReported(a.progress), allReported(b.progress)]);
  assertRising(a.reports, 'ring A');
  assertRising(b.reports, 'ring B');
  assert.equal((await rebootedImage(radio, RING_A, BOOT_A)).imageCrc, zlib.crc32(FIRMWARE));
  assert.equal((await rebootedImage(radio, RING_B, BOOT_B)).imageCrc, zlib.crc32(FIRMWARE));
  // The slot is free again: the next call is the command's own (the ring is not connected).
  const after = await outcome(b.client.getBattery());
  assert.ok(after.error);
  assert.notEqual(after.error.message, 'DFU in progress');
  await Promise.all([a.client.close(), b.client.close()]);
});

test('close during the firmware phase cancels the update and releases its link', async () => {
  await loadScenario([bootloaderRing(RING_B, '11:22:33:44:55:77', BOOT_B, SLOW_LINK)]);
  const { client } = reportingClient();
  let closing = null;
  client.on('otaProgress', (p) => {
    if (closing === null && p.phase === 'firmware') {
      assert.ok(p.percent < 100, `${p.percent}`);
      closing = client.close();
    }
  });
  const out = await outcome(client.startOta('nordic', PACKAGE, undefined, options(BOOT_B)));
  assert.ok(out.error, describe(out));
  assert.equal(out.error.message, 'RingClient closed during DFU');
  assert.equal(out.error.code, 'ERR_RING_CANCELLED');
  assert.ok(closing !== null);
  assert.equal(await closing, undefined);
  await radio.control.wait({ unlinked: BOOT_B }, 3000);
  const after = await outcome(client.startOta('nordic', PACKAGE));
  assert.equal(after.error && after.error.message, 'RingClient is closed');
  assert.equal(after.error.code, 'ERR_RING_CANCELLED');
});

// Threads that keep `count` cores busy until the returned function is called (it resolves once
// they have stopped).
function busyCores(count) {
  const stop = new Int32Array(new SharedArrayBuffer(4));
  const workers = [];
  for (let i = 0; i < count; i += 1) {
    workers.push(new Worker(`
      const { workerData } = require('node:worker_threads');
      const stop = new Int32Array(workerData);
      let spin = 0;
      while (Atomics.load(stop, 0) === 0) spin += 1;
    `, { eval: true, workerData: stop.buffer }));
  }
  const online = Promise.all(workers.map((w) => new Promise((resolve) => w.once('online', resolve))));
  return {
    online,
    end: () => {
      Atomics.store(stop, 0, 1);
      return Promise.all(workers.map((w) => new Promise((resolve) => w.once('exit', resolve))));
    },
  };
}

test('close during startOta settles after the update has rejected, every time, with every core busy', async () => {
  // No bootloader ever appears: each update waits in its scan until close cancels it.
  await loadScenario([]);
  const load = busyCores(os.availableParallelism());
  await load.online;
  try {
    for (let run = 0; run < 50; run += 1) {
      const client = new ringlink.RingClient();
      const running = new Promise((resolve) => client.once('otaProgress', resolve));
      const order = [];
      const update = client.startOta('nordic', PACKAGE, null, options(BOOT_A)).then(
        () => order.push('startOta resolved'),
        (e) => order.push(`startOta rejected: ${e.code} ${e.message}`),
      );
      await running;  // reported from inside the slot: the update runs
      const closed = client.close().then(() => order.push('close resolved'));
      await Promise.all([update, closed]);
      assert.deepEqual(order, ['startOta rejected: ERR_RING_CANCELLED RingClient closed during DFU', 'close resolved'],
        `run ${run}`);
    }
  } finally {
    await load.end();
  }
});

test('a worker torn down mid-update ends without hanging and its link is released', async () => {
  await loadScenario([bootloaderRing(RING_B, '11:22:33:44:55:77', BOOT_B, SLOW_LINK)]);
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const { RingClient } = require(workerData.modulePath);
    const client = new RingClient();
    let told = false;
    client.on('otaProgress', (p) => {
      if (!told && p.phase === 'firmware') {
        told = true;
        parentPort.postMessage(p.percent);
      }
    });
    client.startOta('nordic', Buffer.from(workerData.pkg), null, workerData.options).catch(() => {});
  `, {
    eval: true,
    env: { ...process.env, ...radio.env },
    workerData: { modulePath: modulePath('ringlink'), options: options(BOOT_B), pkg: PACKAGE },
  });
  const percent = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.ok(percent < 100, `${percent}`);
  const started = Date.now();
  await worker.terminate();
  assert.ok(Date.now() - started < 5000);
  await radio.control.wait({ unlinked: BOOT_B }, 3000);
  // The image was not completed: the ring never rebooted from the bootloader.
  const log = await radio.control.log();
  const lines = (log.peripherals && log.peripherals[RING_B]) || [];
  assert.equal(lines.find((l) => l.op === 'rebooted'), undefined);
});

test('argument and option errors are thrown at the call and take no slot', async () => {
  await loadScenario([]);
  const { RingClient, ringClientMethodNames } = ringlink;
  const client = new RingClient();
  assert.equal(typeof client.startOta, 'function');
  assert.ok(!ringClientMethodNames().includes('startOta'));
  const thrown = [
    [[5, PACKAGE], 'StringExpected', undefined],
    [[undefined, PACKAGE], 'StringExpected', undefined],
    [['nordic', 'bytes'], undefined, /Buffer/],
    [['nordic', PACKAGE, 7], 'StringExpected', undefined],
    [['nordic', PACKAGE, RING_A, { scanStabilityWindowMs: 'x' }], 'NumberExpected',
      / on NativeRingClientOtaOptions\.scanStabilityWindowMs$/],
    [['nordic', PACKAGE, RING_A, { gattOperationTimeoutMs: null }], 'NumberExpected',
      / on NativeRingClientOtaOptions\.gattOperationTimeoutMs$/],
    [['nordic', PACKAGE, RING_A, { bootloaderDeviceId: null }], 'StringExpected',
      / on NativeRingClientOtaOptions\.bootloaderDeviceId$/],
    // Read in order: the first field fails first.
    [['nordic', PACKAGE, RING_A, { buttonlessTimeoutMs: 'x', bootloaderDeviceId: 3 }], 'StringExpected',
      / on NativeRingClientOtaOptions\.bootloaderDeviceId$/],
  ];
  for (const [args, code, message] of thrown) {
    assert.throws(() => client.startOta(...args), (e) => {
      assert.ok(e instanceof Error);
      assert.equal(typeof e.code, 'string');
      if (code !== undefined) assert.equal(e.code, code, e.message);
      if (message !== undefined) assert.match(e.message, message);
      return true;
    }, JSON.stringify(args.slice(2)));
  }
  assert.throws(() => client.startOta.call({}, 'nordic', PACKAGE), (e) => e.message === UNWRAP);

  // Rejections: an unknown selector before the slot, "phy" inside the update; no slot left held.
  const unknown = await outcome(client.startOta('nordic1', PACKAGE));
  assert.equal(unknown.error.code, 'GenericFailure');
  assert.match(unknown.error.message, /^OTA scheme selector "nordic1" is not recognised: /);
  for (let i = 0; i < 2; i += 1) {
    const phy = await outcome(client.startOta('PHY', PACKAGE, null, null));
    assert.equal(phy.error.code, 'GenericFailure');
    assert.match(phy.error.message, /^OTA scheme "phy" \(Phy OTACore/);
  }
  await client.close();
});
