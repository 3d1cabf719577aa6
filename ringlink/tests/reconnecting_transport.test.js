'use strict';
// ReconnectingTransport over the virtual radio: what differs from NobleTransport — reconnect
// attempts reported through onReconnecting, writes refused while the link is re-established,
// and a cancelled connect that keeps its place until it has cleaned up. One radio for the file,
// its scenario reset after each case; one transport per case.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile } = require('../../tests/js/virtual_radio');
const { collect, sleep } = require('../../tests/js/collect');
const { throwsCoded } = require('../../tests/js/assertions');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const scenario = {
  adapters: [{ state: 'on' }],
  peripherals: [
    { id: RING, kind: 'ring', name: 'R02_A1B2', mac: '11:22:33:44:55:66', battery: 80, model: { kind: 'ring' } },
  ],
};
const WAIT_MS = 30000;
const BATTERY_QUERY = Buffer.from([0x00, 0x09, 0x12, 0x00]);
const BUSY = 'a ReconnectingTransport connect attempt is already in progress';
const CANCELLED = 'GATT connection attempt was cancelled';

let radio;
let ringlink;
radioForFile(scenario, (r, m) => {
  radio = r;
  ringlink = m;
}, { resetAfterEach: true });

async function until(cond, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

test('the class: twelve members, refused without new, its option record', () => {
  const proto = Object.getOwnPropertyNames(ringlink.ReconnectingTransport.prototype).sort();
  assert.deepEqual(proto, ['close', 'connect', 'constructor', 'disconnect', 'onDisconnect', 'onError', 'onNotify',
    'onReconnecting', 'readRssi', 'scan', 'stopScan', 'writeCommand']);
  assert.throws(() => ringlink.ReconnectingTransport(), (e) => e instanceof Error && typeof e.code === 'string');
  for (const options of [undefined, null, {}, { maxRetries: -1 }]) new ringlink.ReconnectingTransport(options);
  throwsCoded(() => new ringlink.ReconnectingTransport({ backoffMs: '1000' }), 'NumberExpected',
    /on NativeReconnectOptions\.backoffMs$/, 'backoffMs "1000"');
  throwsCoded(() => new ringlink.ReconnectingTransport({ maxRetries: null }), 'NumberExpected',
    /on NativeReconnectOptions\.maxRetries$/, 'maxRetries null');
});

test('a dropped link is re-established: attempts reported, writes refused meanwhile, notifications again', async () => {
  const t = new ringlink.ReconnectingTransport({ backoffMs: 50, maxBackoffMs: 100 });
  const attempts = [];
  const notes = collect(WAIT_MS);
  let disconnects = 0;
  t.onReconnecting((n) => attempts.push(n));
  t.onNotify(notes.push);
  t.onDisconnect(() => { disconnects += 1; });
  await t.connect(RING);
  await t.writeCommand(BATTERY_QUERY);
  const [reply] = await notes.until((s) => s.length >= 1, 'the battery reply');
  assert.deepEqual([...reply], [0x00, 0x09, 0x12, 0x00, 80]);

  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await until(() => attempts.length >= 1, 'the first reconnect attempt');
  assert.deepEqual(attempts, [1]);
  assert.equal(disconnects, 1);
  // The attempt runs (it waits 2000 ms before service discovery): writes are refused at once.
  await assert.rejects(t.writeCommand(BATTERY_QUERY), {
    code: 'GenericFailure',
    message: 'GattTransient: automatic reconnect is re-establishing the link; command was not written',
  });
  // Once the attempt has subscribed again, replies flow.
  await radio.control.wait({ log: { op: 'subscribe' }, count: 2 }, WAIT_MS);
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    try {
      await t.writeCommand(BATTERY_QUERY);
      break;
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await sleep(50);
    }
  }
  await notes.until((s) => s.length >= 2, 'a reply over the re-established link');
  assert.deepEqual(attempts, [1]);
  assert.equal(disconnects, 1);
  await t.close();
});

test('refused reconnects stop after maxRetries attempts; after close no attempt is reported', async () => {
  const t = new ringlink.ReconnectingTransport({ maxRetries: 2, backoffMs: 50, maxBackoffMs: 100 });
  const attempts = [];
  t.onReconnecting((n) => attempts.push(n));
  await t.connect(RING);
  await radio.control.request({
    op: 'fault', rule: { op: 'connect', action: 'fail', error: { kind: 'Other', text: 'refused' }, times: 0 },
  });
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await until(() => attempts.length >= 2, 'two attempts');
  await sleep(1000);
  assert.deepEqual(attempts, [1, 2]);
  await t.close();

  const closed = new ringlink.ReconnectingTransport({ backoffMs: 50 });
  let called = 0;
  closed.onReconnecting(() => { called += 1; });
  await radio.control.request({ op: 'clearFaults' });
  await closed.connect(RING);
  await closed.close();
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await sleep(500);
  assert.equal(called, 0);
});

test('cancellation: a second connect, disconnect during a held connect, connect before its clean-up', async () => {
  await radio.control.request({ op: 'fault', rule: { op: 'connect', action: 'never', times: 1 } });
  const t = new ringlink.ReconnectingTransport();
  const first = t.connect(RING);
  first.catch(() => {});
  await radio.control.wait({ log: { op: 'connect' } }, WAIT_MS);
  await assert.rejects(t.connect(RING), { code: 'InvalidArg', message: BUSY });
  // The clean-up's disconnect is answered late, so the cancelled connect keeps its place a while.
  await radio.control.request({ op: 'fault', rule: { op: 'disconnect', action: 'delay', ms: 500, times: 0 } });
  const disconnecting = t.disconnect();
  disconnecting.catch(() => {});
  await assert.rejects(t.connect(RING), { code: 'InvalidArg', message: BUSY });
  await assert.rejects(first, { code: 'Cancelled', message: CANCELLED });
  await disconnecting.catch(() => {});
  // Then connect works again.
  await radio.control.request({ op: 'clearFaults' });
  assert.equal(await t.connect(RING), undefined);
  await t.close();
});

test('a cancelled connect whose clean-up disconnect fails', async () => {
  await radio.control.request({ op: 'fault', rule: { op: 'discover', action: 'never', times: 1 } });
  const t = new ringlink.ReconnectingTransport();
  const first = t.connect(RING);
  first.catch(() => {});
  await radio.control.wait({ log: { op: 'discover' } }, WAIT_MS);
  await radio.control.request({
    op: 'fault', rule: { op: 'disconnect', action: 'fail', error: { kind: 'Other', text: 'radio says no' }, times: 0 },
  });
  t.disconnect().catch(() => {});
  await assert.rejects(first, (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.match(e.message, /^GATT connection attempt was cancelled; disconnect cleanup failed: GenericFailure, .*radio says no/);
    return true;
  });
  await radio.control.request({ op: 'clearFaults' });
  await t.close();
});

test('refusals after close and readRssi', async () => {
  const t = new ringlink.ReconnectingTransport();
  assert.equal(await t.close(), undefined);
  for (const call of [() => t.scan(() => {}), () => t.stopScan(), () => t.connect(RING),
    () => t.writeCommand(BATTERY_QUERY)]) {
    await assert.rejects(call(), { code: 'Closing', message: 'ReconnectingTransport is closed' });
  }
  assert.equal(await t.disconnect(), undefined);
  await assert.rejects(t.readRssi(), { code: 'Unsupported' });
});

test('fault table: adapter off and a refused connect, with their displays', async () => {
  await radio.control.request({ op: 'load', scenario: { ...scenario, adapters: [{ state: 'off' }] } });
  const off = new ringlink.ReconnectingTransport();
  await assert.rejects(off.connect(RING), {
    code: 'GenericFailure',
    message: 'RadioOff: Bluetooth is off (state=poweredOff); turn it on in system settings',
  });
  await off.close();
  await radio.control.request({ op: 'reset' });
  await radio.control.request({
    op: 'fault', rule: { op: 'connect', action: 'fail', error: { kind: 'Other', text: 'link refused' }, times: 0 },
  });
  const refused = new ringlink.ReconnectingTransport();
  const attempts = [];
  refused.onReconnecting((n) => attempts.push(n));
  await assert.rejects(refused.connect(RING), { code: 'GenericFailure', message: 'link refused' });
  await sleep(300);
  assert.deepEqual(attempts, [], 'a refused first connect is not retried');
  await refused.close();
});
