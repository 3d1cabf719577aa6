'use strict';
// The Bluetooth side going away as a whole: the virtual radio's process is killed (SIGKILL) while
// a download runs, while a command waits for its reply and while the link is idle. Every pending
// call rejects with a coded error, the state and the listeners learn of the loss, reconnection
// runs by its own rules, and once the radio is back on the same socket the same objects connect
// again. One radio for the file, killed and restarted by the cases.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startVirtualRadio, FAST_CONNECT, writeOnceRelinked } = require('../../tests/js/virtual_radio');
const { load } = require('../../tests/js/module_path');
const { collect } = require('../../tests/js/collect');
const { rejectsCoded } = require('../../tests/js/assertions');
const { makePackage, pattern } = require('../../tests/js/dfu');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const DFU_RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fa';
const BOOT = 'b0071d00-0000-4000-8000-00000000000b';
const LONG_FILE = 'LONG_8.bin';
const FIRMWARE = pattern(10000, 7);
const scenario = {
  peripherals: [
    // A ring in its bootloader behind a slow link: an update that is still running when the radio
    // dies.
    {
      id: DFU_RING,
      kind: 'ring',
      name: 'RING-D',
      mac: '11:22:33:44:55:77',
      intervalMs: 20,
      model: {
        kind: 'ring',
        dfu: {
          startInBootloader: true,
          bootloaders: [{ id: BOOT }],
          bootloader: { imageLength: FIRMWARE.length, link: { bytesPerSecond: 10000, rttMs: 2 } },
        },
      },
    },
    {
      id: RING,
      kind: 'ring',
      name: 'RING-A1B2',
      mac: '11:22:33:44:55:66',
      battery: 80,
      model: {
        kind: 'ring',
        // 200 packets, one every 100 ms: a download that is still running when the radio dies.
        files: [{ name: LONG_FILE, hex: '00'.repeat(2000) }],
        storage: { packetSize: 10, packetIntervalMs: 100 },
      },
    },
  ],
};
// No limit of the client's own ends a waiting call: only the loss of the link can.
const OPTIONS = { ...FAST_CONNECT, commandTimeoutMs: 0 };
const RECONNECT_GIVES_UP = { maxRetries: 2, backoffMs: 50, maxBackoffMs: 100 };
const RECONNECT_FOREVER = { maxRetries: -1, backoffMs: 100, maxBackoffMs: 200 };
const BATTERY_QUERY = Buffer.from([0x00, 0x09, 0x12, 0x00]);
const NOT_LINKED = 'not connected or TX characteristic not found, cannot write command';
const WAIT_MS = 20000;

let radio;
let ringlink;
test.before(async () => {
  radio = await startVirtualRadio(scenario);
  radio.useInThisProcess();
  ringlink = load('ringlink');
});
test.after(async () => {
  if (radio) await radio.stop();
});

// Every case starts with the radio up, with its starting scenario and empty logs.
test.beforeEach(async () => {
  if (radio.running) await radio.control.request({ op: 'reset' });
  else await radio.restart();
});

// Rejects when `promise` has not settled within WAIT_MS, naming `what`: a guard against a hang,
// far beyond what the awaited step takes.
function settlesSoon(promise, what) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: still pending after ${WAIT_MS} ms`)), WAIT_MS);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

// A RingClient whose events are collected by name.
function recordedClient(options) {
  const client = new ringlink.RingClient(options);
  const events = { stateChange: collect(WAIT_MS), reconnecting: collect(WAIT_MS), reconnectGaveUp: collect(WAIT_MS) };
  for (const [name, c] of Object.entries(events)) client.on(name, c.push);
  return { client, events };
}

// A ReconnectingTransport whose disconnect reports, attempts and notifications are collected.
function recordedTransport(options) {
  const t = new ringlink.ReconnectingTransport(options);
  const lost = collect(WAIT_MS);
  const attempts = collect(WAIT_MS);
  const notes = collect(WAIT_MS);
  t.onDisconnect(() => lost.push(true));
  t.onReconnecting(attempts.push);
  t.onNotify(notes.push);
  return { t, lost, attempts, notes };
}

// A command that waits: the ring's notifications are lost from now on, and the write is seen.
// (The promise comes wrapped: an async function would wait for it.)
async function pendingCommand(client) {
  await radio.control.request({ op: 'fault', rule: { op: 'notification', action: 'never', times: 0 } });
  await radio.control.request({ op: 'log', clear: true });
  const pending = client.getBattery();
  pending.catch(() => {});
  await radio.control.wait({ log: { op: 'write' } }, WAIT_MS);
  return { pending };
}

// A download under way: its first progress report has come.
async function pendingDownload(client) {
  let progressed;
  const first = new Promise((resolve) => {
    progressed = resolve;
  });
  const pending = client.downloadFileFull(LONG_FILE, () => progressed());
  pending.catch(() => {});
  await settlesSoon(Promise.race([first, pending]), 'the first progress report');
  return { pending };
}

const SITUATIONS = [
  { name: 'idle', start: async () => ({ pending: null }) },
  { name: 'mid-command', start: pendingCommand, code: 'ERR_RING_CANCELLED', message: 'connection lost' },
  {
    name: 'mid-download',
    start: pendingDownload,
    code: 'ERR_RING_CANCELLED',
    message: 'connection lost, download aborted',
  },
];

for (const situation of SITUATIONS) {
  test(`RingClient: the radio killed ${situation.name}; connects again once it is back`, async () => {
    const { client, events } = recordedClient(OPTIONS);
    await client.connect(RING);
    const { pending } = await situation.start(client);
    await radio.kill();
    if (pending) await settlesSoon(rejectsCoded(pending, situation.code, situation.message), situation.name);
    await events.stateChange.until((s) => s.at(-1) === 'disconnected', 'the disconnected state');
    assert.deepEqual(events.stateChange.seen, ['connecting', 'connected', 'disconnected']);
    assert.equal(client.getState(), 'disconnected');
    await rejectsCoded(client.getBattery(), 'ERR_RING_TRANSPORT', NOT_LINKED);
    assert.deepEqual(events.reconnecting.seen, []);

    await radio.restart();
    await client.connect(RING);
    assert.equal(await client.getBattery(), 80);
    assert.equal(client.getState(), 'connected');
    await client.close();
  });
}

test('RingClient: close while the radio is away resolves', async () => {
  const { client, events } = recordedClient(OPTIONS);
  await client.connect(RING);
  await radio.kill();
  await events.stateChange.until((s) => s.at(-1) === 'disconnected', 'the disconnected state');
  assert.equal(await client.close(), undefined);
  await rejectsCoded(client.getBattery(), 'ERR_RING_CANCELLED', 'RingClient is closed');
});

test('RingClient with reconnect: attempts while the radio is away, then gives up; connects again later', async () => {
  const { client, events } = recordedClient({ ...OPTIONS, reconnect: RECONNECT_GIVES_UP });
  await client.connect(RING);
  const { pending } = await pendingCommand(client);
  await radio.kill();
  await settlesSoon(rejectsCoded(pending, 'ERR_RING_CANCELLED', 'connection lost'), 'the command');
  const [text] = await events.reconnectGaveUp.until((s) => s.length >= 1, 'the give-up');
  assert.equal(text, `automatic reconnect gave up after 2 failed attempts to ${RING}`);
  assert.deepEqual(events.reconnecting.seen, [1, 2]);
  assert.deepEqual(events.stateChange.seen, ['connecting', 'connected', 'disconnected']);

  await radio.restart();
  await client.connect(RING);
  assert.equal(await client.getBattery(), 80);
  await client.close();
});

test('RingClient with reconnect: the link comes back by itself once the radio is back', async () => {
  const { client, events } = recordedClient({ ...OPTIONS, reconnect: RECONNECT_FOREVER });
  await client.connect(RING);
  await radio.kill();
  await events.stateChange.until((s) => s.at(-1) === 'disconnected', 'the disconnected state');
  await events.reconnecting.until((s) => s.length >= 1, 'a reconnect attempt');
  await radio.restart();
  await events.stateChange.until((s) => s.at(-1) === 'connected', 'the link back');
  assert.deepEqual(events.stateChange.seen, ['connecting', 'connected', 'disconnected', 'connected']);
  assert.equal(await client.getBattery(), 80);
  assert.deepEqual(events.reconnectGaveUp.seen, []);
  await client.close();
});

test('NobleTransport: the link and a pending connect are lost; the same objects connect again', async () => {
  const linked = new ringlink.NobleTransport({ discoverDelayMs: 0 });
  const connecting = new ringlink.NobleTransport({ discoverDelayMs: 0, connectTimeoutMs: 0 });
  const lost = collect(WAIT_MS);
  const notes = collect(WAIT_MS);
  const errors = collect(WAIT_MS);
  linked.onDisconnect(() => lost.push('linked'));
  connecting.onDisconnect(() => lost.push('connecting'));
  linked.onNotify(notes.push);
  linked.onError(errors.push);
  await linked.connect(RING);
  await radio.control.request({ op: 'fault', rule: { op: 'connect', action: 'never', times: 0 } });
  await radio.control.request({ op: 'log', clear: true });
  const pending = connecting.connect(RING);
  pending.catch(() => {});
  await radio.control.wait({ log: { op: 'connect' } }, WAIT_MS);

  await radio.kill();
  await settlesSoon(rejectsCoded(pending, 'GenericFailure', /virtual radio connection lost/), 'the connect');
  await lost.until((s) => s.length >= 1, 'the disconnect report');
  assert.deepEqual(lost.seen, ['linked']);
  await rejectsCoded(linked.writeCommand(BATTERY_QUERY), 'GenericFailure', NOT_LINKED);

  await radio.restart();
  for (const t of [linked, connecting]) await t.connect(RING);
  await linked.writeCommand(BATTERY_QUERY);
  const [reply] = await notes.until((s) => s.length >= 1, 'the battery reply');
  assert.deepEqual([...reply], [0x00, 0x09, 0x12, 0x00, 80]);
  assert.deepEqual(lost.seen, ['linked']);
  assert.deepEqual(errors.seen, []);
  for (const t of [linked, connecting]) assert.equal(await t.close(), undefined);
});

test('ReconnectingTransport: attempts while the radio is away, then gives up; connects again later', async () => {
  const { t, lost, attempts, notes } = recordedTransport(RECONNECT_GIVES_UP);
  await t.connect(RING);
  await radio.kill();
  await lost.until((s) => s.length >= 1, 'the disconnect report');
  await attempts.until((s) => s.length >= 2, 'two attempts');
  // Two attempts are all: once they have failed, writes fail with the link's own text.
  await rejectsCoded(t.writeCommand(BATTERY_QUERY), 'GenericFailure', /^(GattTransient: automatic reconnect|not connected)/);

  await radio.restart();
  await t.connect(RING);
  await t.writeCommand(BATTERY_QUERY);
  await notes.until((s) => s.length >= 1, 'the battery reply');
  assert.deepEqual(attempts.seen, [1, 2]);
  assert.deepEqual(lost.seen, [true]);
  assert.equal(await t.close(), undefined);
});

test('ReconnectingTransport: the link comes back by itself once the radio is back', async () => {
  const { t, lost, attempts, notes } = recordedTransport(RECONNECT_FOREVER);
  await t.connect(RING);
  await radio.kill();
  await lost.until((s) => s.length >= 1, 'the disconnect report');
  await attempts.until((s) => s.length >= 1, 'a reconnect attempt');
  await radio.restart();
  // The link is back once the attempt has subscribed again and a write goes through.
  await radio.control.wait({ log: { op: 'subscribe' } }, WAIT_MS);
  await writeOnceRelinked(radio, t, BATTERY_QUERY, WAIT_MS);
  await notes.until((s) => s.length >= 1, 'a reply over the link that came back');
  assert.deepEqual(lost.seen, [true]);
  assert.equal(await t.close(), undefined);
});

test('RingClient.startOta: the radio killed mid-update fails it at once; the same client updates later', async () => {
  const pkg = makePackage(FIRMWARE, pattern(141, 3));
  const options = { bootloaderDeviceId: BOOT, scanStabilityWindowMs: 300, buttonlessTimeoutMs: 5000,
    gattOperationTimeoutMs: 3000 };
  const client = new ringlink.RingClient();
  let inFirmware;
  const firmware = new Promise((resolve) => {
    inFirmware = resolve;
  });
  client.on('otaProgress', (p) => p.phase === 'firmware' && p.percent < 100 && inFirmware());
  const update = client.startOta('nordic', pkg, undefined, options);
  update.catch(() => {});
  await settlesSoon(Promise.race([firmware, update]), 'the firmware phase');
  await radio.kill();
  await settlesSoon(rejectsCoded(update, 'GenericFailure'), 'the update');

  await radio.restart();
  assert.equal(await client.startOta('nordic', pkg, undefined, options), undefined);
  await client.close();
});
