'use strict';
// RingScanner over the virtual radio: one radio for this file (the module reads its socket when
// it is loaded), one scanner per case, and the radio's per-client log as the witness of what the
// link did.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile, centralIds, newCentral, noNewCentral, opsOf } = require('../../tests/js/virtual_radio');
const { collect } = require('../../tests/js/collect');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const CHARGER = '11111111-2222-3333-4444-555555555555';
const NAMELESS = '22222222-3333-4444-5555-666666666666';
const scenario = {
  adapters: [{ state: 'on' }],
  peripherals: [
    { id: RING, kind: 'ring', name: 'RING-A1B2', mac: '11:22:33:44:55:66', status: 16, battery: 80, rssi: -58 },
    { id: CHARGER, kind: 'charger', name: 'CHG_01', mac: 'AA:BB:CC:DD:EE:01', battery: 90, charging: 1,
      ringSeated: true, ringMac: '11:22:33:44:55:66', ringBattery: 55, rssi: -70 },
    { id: NAMELESS, kind: 'ring', mac: '66:55:44:33:22:11', rssi: -80 },
  ],
};

let radio;
let ringlink;
radioForFile(scenario, (r, m) => {
  radio = r;
  ringlink = m;
});

const WAIT_MS = 20000;

test('scan as the first call builds, scans and hands each advertisement over as a ScanDevice', async () => {
  const before = await centralIds(radio);
  const scanner = new ringlink.RingScanner();
  const devices = collect();
  assert.equal(await scanner.scan((d) => devices.push(d)), undefined);
  const client = await newCentral(radio, before);
  await radio.control.wait({ log: { op: 'startScan' }, client }, WAIT_MS);
  const byId = (id) => (seen) => seen.some((d) => d.id === id);
  await devices.until((seen) => [RING, CHARGER, NAMELESS].every((id) => byId(id)(seen)), 'all three peripherals');

  const ring = devices.seen.find((d) => d.id === RING);
  assert.equal(ring.name, 'RING-A1B2');
  assert.equal(ring.rssi, -58);
  assert.equal(ring.isRing, true);
  assert.equal(ring.isCharger, false);
  assert.ok(Buffer.isBuffer(ring.manufacturerData));
  assert.deepEqual(Object.keys(ring).sort(), [
    'bindingIndicatorBit', 'chargingIndicator', 'communicationProtocolVersion', 'id', 'isCharger', 'isRing',
    'manufacturerData', 'name', 'rssi', 'stepAccumulation',
  ]);
  // Exactly the object the module's own conversion makes from the same advertisement.
  assert.deepEqual(ring, ringlink.toScanDevice(ring.id, ring.name, ring.rssi, ring.manufacturerData));

  const charger = devices.seen.find((d) => d.id === CHARGER);
  assert.equal(charger.name, 'CHG_01');
  assert.equal(charger.isRing, false);
  assert.equal(charger.isCharger, true);
  assert.deepEqual(charger, ringlink.toScanDevice(charger.id, charger.name, charger.rssi, charger.manufacturerData));

  const nameless = devices.seen.find((d) => d.id === NAMELESS);
  // No local name: delivered with an empty name; its ring fields are still read from the data.
  assert.equal(nameless.name, '');
  assert.equal(nameless.rssi, -80);
  assert.equal(nameless.isCharger, false);
  assert.equal(nameless.communicationProtocolVersion, 1);
  assert.deepEqual(nameless, ringlink.toScanDevice(nameless.id, nameless.name, nameless.rssi, nameless.manufacturerData));

  await scanner.close();
  assert.ok((await opsOf(radio, client)).includes('startScan'));
});

test('a second scan is refused while the first goes on with its own callback', async () => {
  const before = await centralIds(radio);
  const scanner = new ringlink.RingScanner();
  const first = collect();
  let secondCalls = 0;
  await scanner.scan((d) => first.push(d));
  const client = await newCentral(radio, before);
  await assert.rejects(scanner.scan(() => secondCalls++), {
    code: 'GenericFailure',
    message: 'scan already started; call stopScan() first',
  });
  const count = first.seen.length;
  await first.until((seen) => seen.length >= count + 3, 'advertisements after the refused scan');
  assert.equal(secondCalls, 0);
  const ops = await opsOf(radio, client);
  assert.equal(ops.filter((op) => op === 'startScan').length, 1);
  await scanner.stopScan();
  await radio.control.wait({ log: { op: 'stopScan' }, client }, WAIT_MS);
  await scanner.close();
});

test('stopScan as the first call builds the link and resolves', async () => {
  const before = await centralIds(radio);
  const scanner = new ringlink.RingScanner();
  assert.equal(await scanner.stopScan(), undefined);
  const client = await newCentral(radio, before);
  assert.ok((await opsOf(radio, client)).length > 0);
  await scanner.close();
});

test('close first builds nothing; after close everything but close is refused', async () => {
  const before = await centralIds(radio);
  const scanner = new ringlink.RingScanner();
  let errors = 0;
  scanner.onError(() => errors++);
  assert.equal(await scanner.close(), undefined);
  assert.equal(await scanner.close(), undefined);
  const closed = { code: 'Closing', message: 'RingScanner is closed' };
  await assert.rejects(scanner.scan(() => {}), closed);
  await assert.rejects(scanner.stopScan(), closed);
  assert.throws(() => scanner.onError(() => {}), closed);
  await noNewCentral(radio, before);
  assert.equal(errors, 0);
});

test('after close of a scanning scanner the error callback is never called again', async () => {
  const before = await centralIds(radio);
  const scanner = new ringlink.RingScanner();
  const errors = [];
  scanner.onError((e) => errors.push(e.message));
  const devices = collect();
  await scanner.scan((d) => devices.push(d));
  const client = await newCentral(radio, before);
  await devices.until((seen) => seen.length > 0, 'an advertisement');
  await scanner.close();
  await radio.control.wait({ log: { op: 'stopScan' }, client }, WAIT_MS).catch(() => {});
  // Let the radio send a burst after the close: nothing reaches either callback.
  await radio.control.request({ op: 'inject', event: 'advertise', peripheral: RING, count: 200 });
  const count = devices.seen.length;
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(errors, []);
  assert.ok(devices.seen.length <= count + 64);
});

test('scan with a value that is not a function throws at once and builds nothing', async () => {
  const before = await centralIds(radio);
  const scanner = new ringlink.RingScanner();
  for (const bad of [undefined, 42, 'cb', {}]) {
    assert.throws(() => scanner.scan(bad), (e) => e instanceof Error && typeof e.code === 'string');
  }
  await noNewCentral(radio, before);
  await scanner.close();
});

test('the class refuses a call without new', () => {
  assert.throws(() => ringlink.RingScanner(), /cannot be invoked without 'new'/);
});
