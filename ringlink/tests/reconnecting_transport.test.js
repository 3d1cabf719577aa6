'use strict';
// ReconnectingTransport over the virtual radio: what differs from NobleTransport — reconnect
// attempts reported through onReconnecting, writes refused while the link is re-established,
// and a cancelled connect that keeps its place until it has cleaned up. One radio for the file,
// its scenario reset after each case; one transport per case.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile, writeOnceRelinked } = require('../../tests/js/virtual_radio');
const { collect } = require('../../tests/js/collect');
const { throwsCoded } = require('../../tests/js/assertions');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const scenario = {
  adapters: [{ state: 'on' }],
  peripherals: [
    { id: RING, kind: 'ring', name: 'RING-A1B2', mac: '11:22:33:44:55:66', battery: 80, model: { kind: 'ring' } },
  ],
};
const WAIT_MS = 30000;
const BATTERY_QUERY = Buffer.from([0x00, 0x09, 0x12, 0x00]);
const BUSY = 'a ReconnectingTransport connect attempt is already in progress';
const CANCELLED = 'GATT connection attempt was cancelled';
const REFUSE_CONNECTS = {
  op: 'fault', rule: { op: 'connect', action: 'fail', error: { kind: 'Other', text: 'refused' }, times: 0 },
};

let radio;
let ringlink;
radioForFile(scenario, (r, m) => {
  radio = r;
  ringlink = m;
}, { resetAfterEach: true });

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
  const attempts = collect(WAIT_MS);
  const notes = collect(WAIT_MS);
  const disconnects = collect(WAIT_MS);
  t.onReconnecting(attempts.push);
  t.onNotify(notes.push);
  t.onDisconnect(() => disconnects.push(true));
  await t.connect(RING);
  await t.writeCommand(BATTERY_QUERY);
  const [reply] = await notes.until((s) => s.length >= 1, 'the battery reply');
  assert.deepEqual([...reply], [0x00, 0x09, 0x12, 0x00, 80]);

  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await attempts.until((s) => s.length >= 1, 'the first reconnect attempt');
  await disconnects.until((s) => s.length >= 1, 'the report of the drop');
  assert.deepEqual(attempts.seen, [1]);
  assert.equal(disconnects.seen.length, 1);
  // The attempt is announced just before it starts, and a write made before it starts still
  // reaches the dropped link. The radio's log of the attempt's connect proves the attempt runs; it
  // refuses writes until it ends, and it cannot end before its discovery, which waits 2000 ms.
  await radio.control.wait({ log: { op: 'connect', peripheral: RING }, count: 2 }, WAIT_MS);
  await assert.rejects(t.writeCommand(BATTERY_QUERY), {
    code: 'GenericFailure',
    message: 'GattTransient: automatic reconnect is re-establishing the link; command was not written',
  });
  // Once the attempt has subscribed again, replies flow.
  await radio.control.wait({ log: { op: 'subscribe' }, count: 2 }, WAIT_MS);
  await writeOnceRelinked(radio, t, BATTERY_QUERY, WAIT_MS);
  await notes.until((s) => s.length >= 2, 'a reply over the re-established link');
  assert.deepEqual(attempts.seen, [1]);
  assert.equal(disconnects.seen.length, 1);
  await t.close();
});

test('refused reconnects stop after maxRetries attempts; after close no attempt is reported', async () => {
  const t = new ringlink.ReconnectingTransport({ maxRetries: 2, backoffMs: 50, maxBackoffMs: 100 });
  // A twin on the same ring with one attempt more, whose third wait is the longer (200 ms against
  // 100): its third attempt comes after a third of ours would have come.
  const twin = new ringlink.ReconnectingTransport({ maxRetries: 3, backoffMs: 50, maxBackoffMs: 200 });
  const attempts = collect(WAIT_MS);
  const twinAttempts = collect(WAIT_MS);
  t.onReconnecting(attempts.push);
  twin.onReconnecting(twinAttempts.push);
  await t.connect(RING);
  await twin.connect(RING);
  await radio.control.request(REFUSE_CONNECTS);
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await attempts.until((s) => s.length >= 2, 'two attempts');
  await twinAttempts.until((s) => s.length >= 3, "the twin's third attempt");
  assert.deepEqual(attempts.seen, [1, 2]);
  await Promise.all([t.close(), twin.close()]);

  // A closed transport and a live one on the same ring; the live one's first wait is the longer.
  const closed = new ringlink.ReconnectingTransport({ backoffMs: 50 });
  const live = new ringlink.ReconnectingTransport({ backoffMs: 100 });
  let called = 0;
  const liveAttempts = collect(WAIT_MS);
  closed.onReconnecting(() => { called += 1; });
  live.onReconnecting(liveAttempts.push);
  await radio.control.request({ op: 'clearFaults' });
  await closed.connect(RING);
  await live.connect(RING);
  await closed.close();
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await liveAttempts.until((s) => s.length >= 1, "the live transport's attempt");
  assert.equal(called, 0);
  await live.close();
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
  // A retry would come after a wait of 50 ms; a twin linked before and dropped after the refusal
  // reports its own attempt after a wait of 100 ms.
  const twin = new ringlink.ReconnectingTransport({ backoffMs: 100 });
  const twinAttempts = collect(WAIT_MS);
  twin.onReconnecting(twinAttempts.push);
  await twin.connect(RING);
  await radio.control.request({
    op: 'fault', rule: { op: 'connect', action: 'fail', error: { kind: 'Other', text: 'link refused' }, times: 0 },
  });
  const refused = new ringlink.ReconnectingTransport({ backoffMs: 50 });
  const attempts = [];
  refused.onReconnecting((n) => attempts.push(n));
  await assert.rejects(refused.connect(RING), { code: 'GenericFailure', message: 'link refused' });
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await twinAttempts.until((s) => s.length >= 1, "the twin's attempt");
  assert.deepEqual(attempts, [], 'a refused first connect is not retried');
  await Promise.all([refused.close(), twin.close()]);
});
