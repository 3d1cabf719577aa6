'use strict';
// RingScanner when the radio misbehaves: no adapter, adapter off, a refused scan start, and a
// close while the first scan is still building its link. One radio for the file, its scenario
// reset after each case; one scanner per case.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile, centralIds, opsOf } = require('../../tests/js/virtual_radio');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const scenario = {
  adapters: [{ state: 'on' }],
  peripherals: [{ id: RING, kind: 'ring', name: 'RING-A1B2', mac: '11:22:33:44:55:66', rssi: -58 }],
};
const WAIT_MS = 20000;

let radio;
let ringlink;
radioForFile(scenario, (r, m) => {
  radio = r;
  ringlink = m;
}, { resetAfterEach: true });

function firstDevice() {
  let resolve;
  const seen = new Promise((r) => {
    resolve = r;
  });
  return { seen, callback: (d) => resolve(d) };
}

test('no adapter fails the build, and the next call builds again', async () => {
  await radio.control.request({ op: 'load', scenario: { adapters: [], peripherals: [] } });
  const scanner = new ringlink.RingScanner();
  await assert.rejects(scanner.scan(() => {}), { code: 'GenericFailure', message: 'no usable Bluetooth adapter found' });
  await assert.rejects(scanner.stopScan(), { code: 'GenericFailure', message: 'no usable Bluetooth adapter found' });
  await radio.control.request({ op: 'load', scenario });
  const device = firstDevice();
  await scanner.scan(device.callback);
  assert.equal((await device.seen).id, RING);
  await scanner.close();
});

test('an adapter that is off refuses the scan with the radio-off text', async () => {
  await radio.control.request({ op: 'load', scenario: { ...scenario, adapters: [{ state: 'off' }] } });
  const scanner = new ringlink.RingScanner();
  await assert.rejects(scanner.scan(() => {}), {
    code: 'GenericFailure',
    message: 'RadioOff: Bluetooth is off (state=poweredOff); turn it on in system settings',
  });
  await scanner.close();
});

test('a refused scan start leaves the scanner usable: a later scan succeeds', async () => {
  await radio.control.request({
    op: 'fault',
    rule: { op: 'startScan', action: 'fail', error: { kind: 'Other', text: 'scan refused' }, times: 1 },
  });
  const scanner = new ringlink.RingScanner();
  await assert.rejects(scanner.scan(() => {}), (e) => e.code === 'GenericFailure' && /scan refused/.test(e.message));
  const device = firstDevice();
  await scanner.scan(device.callback);
  assert.equal((await device.seen).id, RING);
  await scanner.stopScan();
  await scanner.close();
});

test('close while the first scan builds: the scan rejects as closed and never starts', async () => {
  // The adapter-state answer is held back, so the build is still running when close comes.
  await radio.control.request({ op: 'fault', rule: { op: 'state', action: 'delay', ms: 1500, times: 0 } });
  const before = await centralIds(radio);
  const scanner = new ringlink.RingScanner();
  let calls = 0;
  const scanning = scanner.scan(() => calls++);
  scanning.catch(() => {});
  await radio.control.wait({ log: { op: 'state' } }, WAIT_MS);
  const client = [...(await centralIds(radio))].find((id) => !before.has(id));
  assert.notEqual(client, undefined);
  await scanner.close();
  await assert.rejects(scanning, { code: 'Closing', message: 'RingScanner is closed' });
  await radio.control.request({ op: 'inject', event: 'advertise', peripheral: RING, count: 5 });
  const ops = await opsOf(radio, client);
  assert.ok(!ops.includes('startScan'), `no scan start expected, log: ${ops}`);
  assert.equal(calls, 0);
});
