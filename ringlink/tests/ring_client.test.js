'use strict';
// RingClient through the virtual radio: the constructor and its options, argument and receiver
// failures, getBattery, the connection lifecycle, listeners, logs, readRssi, and the end of a
// worker with a call still pending. One radio for the file; a client per case.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { radioForFile, FAST_CONNECT } = require('../../tests/js/virtual_radio');
const { modulePath } = require('../../tests/js/module_path');
const { runScript } = require('../../tests/js/child');
const { throwsCoded } = require('../../tests/js/assertions');
const { collect } = require('../../tests/js/collect');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const CHARGING = '1a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const SLOW = '2a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const SILENT = '3a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const MISSING = '4a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const ring = (id, mac, model = {}) => ({ id, kind: 'ring', name: 'RING-T1', mac, battery: 80, model: { kind: 'ring', ...model } });
const scenario = {
  peripherals: [
    ring(RING, '11:22:33:44:55:66'),
    ring(CHARGING, '11:22:33:44:55:67', { battery: { charging: 'charging' } }),
    ring(SLOW, '11:22:33:44:55:68'),
    ring(SILENT, '11:22:33:44:55:69'),
  ],
  faults: [
    { op: 'connect', peripheral: SLOW, action: 'delay', ms: 400, times: 0 },
    { op: 'connect', peripheral: SILENT, action: 'never', times: 0 },
  ],
};
const UNWRAP = 'Failed to unwrap exclusive reference of `NativeRingClientApi` type from napi value';
const WAIT_MS = 20000;

let radio;
let ringlink;
radioForFile(scenario, (r, module) => {
  radio = r;
  ringlink = module;
});

async function centralCount() {
  const reply = await radio.control.request({ op: 'clients' });
  return reply.clients.filter((c) => c.role === 'central').length;
}

test('the constructor reads its options and log callback, and refuses bad ones', () => {
  const { RingClient } = ringlink;
  for (const args of [[], [null], [undefined, null], [{}], [{ reconnect: {} }], [42], [{ connectTimeoutMs: -1 }]]) {
    assert.equal(new RingClient(...args).getState(), 'idle');
  }
  const cases = [
    [{ commandTimeoutMs: 'x' }, 'NumberExpected', / on NativeRingClientOptions\.commandTimeoutMs$/],
    [{ commandTimeoutMs: null }, 'NumberExpected', / on NativeRingClientOptions\.commandTimeoutMs$/],
    [{ debug: 1 }, 'BooleanExpected', / on NativeRingClientOptions\.debug$/],
    [{ hidDeviceName: 5 }, 'StringExpected', / on NativeRingClientOptions\.hidDeviceName$/],
    [{ reconnect: null }, 'ObjectExpected', /^Failed to get property.* on NativeRingClientOptions\.reconnect$/],
    [{ reconnect: { maxRetries: 'x' } }, 'NumberExpected', /maxRetries/],
  ];
  for (const [options, code, message] of cases) {
    assert.throws(
      () => new RingClient(options),
      (e) => {
        assert.match(e.message, message);
        assert.equal(typeof e.code, 'string');
        assert.equal(e.code, code);
        return true;
      },
      JSON.stringify(options),
    );
  }
  throwsCoded(() => new RingClient({}, 5), 'FunctionExpected');
  // An exception thrown by a getter is what the caller sees.
  assert.throws(() => new RingClient({ get connectTimeoutMs() { throw new RangeError('from getter'); } }), {
    name: 'RangeError',
    message: 'from getter',
  });
  assert.throws(() => RingClient(), /cannot be invoked without 'new'/);
});

test('arguments are converted before `this`, and another class gets the unwrap text', async () => {
  const { RingClient, RingScanner } = ringlink;
  const client = new RingClient(FAST_CONNECT);
  throwsCoded(() => client.connect(), 'StringExpected');
  throwsCoded(() => client.connect(7), 'StringExpected');
  throwsCoded(() => RingClient.prototype.connect.call({}, 7), 'StringExpected');
  throwsCoded(() => client.on(5, () => {}), 'StringExpected');
  const scanner = new RingScanner();
  for (const [name, args] of [
    ['getBattery', []],
    ['connect', [RING]],
    ['close', []],
    ['getState', []],
    ['takeLogs', []],
    ['readRssi', []],
    ['on', ['error', () => {}]],
    ['off', ['error', () => {}]],
    ['onHistoryAuto', [() => {}]],
  ]) {
    assert.throws(
      () => RingClient.prototype[name].call(scanner, ...args),
      (e) => e.message === UNWRAP && typeof e.code === 'string',
      name,
    );
    assert.throws(() => RingClient.prototype[name].call({}, ...args), (e) => e.message === UNWRAP, name);
  }
  await scanner.close();
  // Members sit on the prototype in ascending byte order.
  const names = Object.getOwnPropertyNames(RingClient.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(names, [...names].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1)));
  await client.close();
});

test('getBattery resolves the percent, rejects while charging and after close', async () => {
  const { RingClient } = ringlink;
  const client = new RingClient(FAST_CONNECT);
  await client.connect(RING);
  assert.equal(await client.getBattery('ignored', 1), 80);
  await client.close();

  const charging = new RingClient(FAST_CONNECT);
  await charging.connect(CHARGING);
  await assert.rejects(charging.getBattery(), {
    code: 'ERR_RING_DEVICE_FAILURE',
    message: 'battery percentage is unavailable while charging',
  });
  await charging.close();

  // After close: no link is made for the call.
  const before = await centralCount();
  const closed = new RingClient(FAST_CONNECT);
  await closed.close();
  await assert.rejects(closed.getBattery(), { code: 'ERR_RING_CANCELLED', message: 'RingClient is closed' });
  await assert.rejects(closed.connect(RING), { code: 'ERR_RING_CANCELLED', message: 'RingClient is closed' });
  assert.equal(await centralCount(), before);
  assert.equal(closed.getState(), 'idle');
});

test('connect reports connecting then connected; a second connect is refused; a failed one ends failed', async () => {
  const { RingClient } = ringlink;
  const client = new RingClient(FAST_CONNECT);
  const changes = collect();
  const states = changes.seen;
  client.on('stateChange', changes.push);
  const first = client.connect(SLOW);
  const second = client.connect(SLOW);
  const results = await Promise.allSettled([first, second]);
  const rejected = results.filter((r) => r.status === 'rejected');
  assert.equal(rejected.length, 1, JSON.stringify(results));
  assert.equal(rejected[0].reason.code, 'ERR_RING_STATE_CONFLICT');
  assert.equal(rejected[0].reason.message, 'a connect attempt is already in progress');
  assert.equal(client.getState(), 'connected');
  await changes.until((seen) => seen.length >= 2, 'two state changes');
  assert.deepEqual(states.slice(0, 2), ['connecting', 'connected']);
  await client.disconnect();
  await radio.control.wait({ unlinked: SLOW }, WAIT_MS);
  await client.close();

  const failing = new RingClient(FAST_CONNECT);
  await assert.rejects(failing.connect(MISSING), (e) => typeof e.code === 'string' && e.code.startsWith('ERR_RING_'));
  assert.equal(failing.getState(), 'failed');
  await failing.close();
});

test('listeners: names are checked, once runs once, off removes the newest, close ends them', async () => {
  const { RingClient } = ringlink;
  const client = new RingClient(FAST_CONNECT);
  throwsCoded(() => client.on('Battery', () => {}), 'InvalidArg', 'unknown RingClient event: Battery');
  throwsCoded(() => client.on('stateChange', {}), 'FunctionExpected');
  throwsCoded(() => client.on('stateChange', 5), 'InvalidArg', 'Create reference failed');
  assert.equal(client.off('Battery', () => {}), client);
  let twice = 0;
  let onceCalls = 0;
  const counted = () => {
    twice += 1;
  };
  assert.equal(client.on('stateChange', counted), client);
  assert.equal(client.on('stateChange', counted), client);
  assert.equal(client.off('stateChange', () => {}), client);  // another function: nothing removed
  assert.equal(client.off('stateChange', counted), client);   // one of the two
  assert.equal(client.once('stateChange', () => (onceCalls += 1)), client);
  // off takes the newest registration of a function: here the `once` one, so the `on` one stays.
  let newest = 0;
  const both = () => {
    newest += 1;
  };
  client.on('stateChange', both).once('stateChange', both).off('stateChange', both);
  let connected;
  const seen = new Promise((r) => (connected = r));
  client.on('stateChange', (s) => s === 'connected' && connected());
  assert.equal(client.onHistoryAuto(() => {}), undefined);
  await client.connect(RING);
  await seen;
  assert.equal(twice, 2);  // connecting, connected: one registration left
  assert.equal(onceCalls, 1);
  assert.equal(newest, 2);
  await client.close();
  throwsCoded(() => client.on('error', () => {}), 'Closing', 'RingClient events are closed');
  throwsCoded(() => client.once('error', () => {}), 'Closing', 'RingClient events are closed');
  throwsCoded(() => client.onHistoryAuto(() => {}), 'Closing', 'RingClient events are closed');
  assert.equal(client.off('error', counted), client);
});

test('the log callback and takeLogs give the records; readRssi is unsupported', async () => {
  const { RingClient } = ringlink;
  const forwarded = collect();
  const logged = forwarded.seen;
  const client = new RingClient({ ...FAST_CONNECT, debug: true }, forwarded.push);
  assert.deepEqual(client.takeLogs(), []);
  await assert.rejects(client.readRssi(), {
    code: 'Unsupported',
    message: 'underlying transport does not support live RSSI; use the last advertised RSSI',
  });
  await client.connect(RING);
  await client.getBattery();
  const logs = client.takeLogs();
  assert.ok(logs.length >= 3, JSON.stringify(logs));
  for (const entry of logs) {
    assert.deepEqual(Object.keys(entry), ['level', 'event', 'args', 'message']);
    assert.ok(Array.isArray(entry.args));
  }
  // Drained in sequence order: the frames go out and come back in order, the states in order.
  const events = logs.map((e) => e.event);
  assert.ok(events.indexOf('tx') >= 0 && events.indexOf('rx') > events.indexOf('tx'), events.join());
  const states = logs.filter((e) => e.event === 'stateChange').map((e) => e.message);
  assert.deepEqual(states.slice(0, 2), ['event=stateChange StateChange(Connecting)', 'event=stateChange StateChange(Connected)']);
  assert.deepEqual(client.takeLogs(), []);
  // The log callback receives the same records, after the call that made them has settled.
  await forwarded.until((seen) => seen.length >= logs.length, 'the records through the log callback');
  assert.ok(logged.length >= logs.length);
  for (const entry of logged) assert.deepEqual(Object.keys(entry), ['args', 'event', 'level', 'message']);
  await client.close();
});

test('a throwing listener is an uncaught exception and the other listeners still run', async () => {
  const script = `
    const ringlink = require(${JSON.stringify(modulePath('ringlink'))});
    process.on('uncaughtException', (e) => console.log('uncaught', e.message));
    const client = new ringlink.RingClient(${JSON.stringify(FAST_CONNECT)});
    client.on('stateChange', () => { throw new Error('boom'); });
    const connected = new Promise((resolve) => client.on('stateChange', (s) => {
      console.log('other', s);
      if (s === 'connected') resolve();
    }));
    Promise.all([client.connect(${JSON.stringify(RING)}), connected]).then(() => client.close());
  `;
  const { code, out, err } = await runScript(script, { env: radio.env, limitMs: WAIT_MS });
  assert.equal(code, 0, err);
  assert.match(out, /uncaught boom/);
  assert.match(out, /other connecting/);
  assert.match(out, /other connected/);
});

test('a worker terminated with a call pending ends promptly', async () => {
  const worker = new Worker(
    `
    const { parentPort } = require('node:worker_threads');
    const ringlink = require(${JSON.stringify(modulePath('ringlink'))});
    const client = new ringlink.RingClient(${JSON.stringify({ ...FAST_CONNECT, connectTimeoutMs: 0 })});
    client.on('stateChange', (s) => s === 'connecting' && parentPort.postMessage('pending'));
    client.connect(${JSON.stringify(SILENT)});
    setInterval(() => {}, 1000);
  `,
    { eval: true, env: { ...process.env, ...radio.env } },
  );
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const started = Date.now();
  await worker.terminate();
  assert.ok(Date.now() - started < 5000);
  // This thread's module instance still works.
  const client = new ringlink.RingClient(FAST_CONNECT);
  await client.connect(RING);
  assert.equal(await client.getBattery(), 80);
  await client.close();
});
