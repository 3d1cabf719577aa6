'use strict';
// The limits the transport classes build their link with, read from what the link reports:
// the adapter wait (poweredOnTimeoutMs) and the connect step (connectTimeoutMs) name their limit
// when they time out, and the pause before service discovery (discoverDelayMs) shows in how long
// a connect takes. The cases run side by side, so the file takes about as long as its longest
// limit. One radio for the file.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile } = require('../../tests/js/virtual_radio');
const { throwsCoded } = require('../../tests/js/assertions');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const scenario = {
  adapters: [{ state: 'unknown' }],
  peripherals: [{ id: RING, kind: 'ring', name: 'RING-A1B2', mac: '11:22:33:44:55:66', model: { kind: 'ring' } }],
};
const CANCELLED = 'GATT connection attempt was cancelled';

let radio;
let ringlink;
radioForFile(scenario, (r, m) => {
  radio = r;
  ringlink = m;
});

const ready = (ms) => `timed out waiting for Bluetooth adapter to become ready (${ms}ms)`;
const connectTimedOut = (ms) => `timed out connecting to BLE device (${ms}ms): ${RING}`;

async function rejectsWith(promise, message) {
  await assert.rejects(promise, { code: 'GenericFailure', message });
}

test('option values that are not numbers are refused by the constructor', () => {
  for (const [value, label] of [[null, 'null'], ['2000', 'a string'], [{}, 'an object']]) {
    throwsCoded(() => new ringlink.NobleTransport({ discoverDelayMs: value }), 'NumberExpected',
      /on NativeNobleTransportOptions\.discoverDelayMs$/, `discoverDelayMs ${label}`);
  }
  throwsCoded(() => new ringlink.NobleTransport({ connectTimeoutMs: 'x' }), 'NumberExpected',
    /on NativeNobleTransportOptions\.connectTimeoutMs$/, 'connectTimeoutMs string');
});

test('the link limits: defaults 2000, 8000 and 10000; a present 0 stays 0; -1 is 4294967295', async () => {
  const plain = [new ringlink.NobleTransport(), new ringlink.NobleTransport(undefined),
    new ringlink.NobleTransport(null), new ringlink.ReconnectingTransport(), new ringlink.ReconnectingTransport(null)];

  // The adapter never becomes ready: the wait names its limit.
  const short = new ringlink.NobleTransport({ poweredOnTimeoutMs: 150 });
  await rejectsWith(short.scan(() => {}), ready(150));
  const started = Date.now();
  await Promise.all(plain.map((t) => rejectsWith(t.scan(() => {}), ready(8000))));
  assert.ok(Date.now() - started >= 7500, 'the default adapter wait is 8000 ms');

  // The adapter is on; every GATT connect is held by the radio.
  await radio.control.request({ op: 'inject', event: 'adapter', adapter: 0, state: 'on' });
  await radio.control.request({ op: 'fault', rule: { op: 'connect', action: 'never', times: 0 } });
  const unlimited = [new ringlink.NobleTransport({ connectTimeoutMs: 0 }),
    new ringlink.NobleTransport({ connectTimeoutMs: -1 })];
  const held = unlimited.map((t) => {
    const p = t.connect(RING);
    p.catch(() => {});
    return p;
  });
  let settled = 0;
  for (const p of held) p.then(() => { settled += 1; }, () => { settled += 1; });
  // The default limit ends the connects started after these: a limit of these would have ended
  // them first.
  await Promise.all(plain.slice(0, 4).map((t) => rejectsWith(t.connect(RING), connectTimedOut(10000))));
  assert.equal(settled, 0, 'no limit for 0 and for 4294967295');
  await Promise.all(unlimited.map((t) => t.disconnect()));
  for (const p of held) await assert.rejects(p, { code: 'GenericFailure', message: CANCELLED });

  // The pause before service discovery.
  await radio.control.request({ op: 'clearFaults' });
  const timed = async (t) => {
    const at = Date.now();
    await t.connect(RING);
    const took = Date.now() - at;
    await t.close();
    return took;
  };
  const [slow, quick] = await Promise.all([timed(new ringlink.NobleTransport()),
    timed(new ringlink.NobleTransport({ discoverDelayMs: 0 }))]);
  assert.ok(slow >= 1900, `default pause: ${slow} ms`);
  assert.ok(slow - quick >= 1500, `no pause: ${quick} ms against ${slow} ms`);
  for (const t of [...plain, short, ...unlimited]) await t.close();
});
