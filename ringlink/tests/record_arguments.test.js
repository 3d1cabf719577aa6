'use strict';
// Every argument of both modules that takes a record, given `undefined` and `null`: a coded
// error or the defaults, never the host's own TypeError, and nothing reaches the ring. A RingClient
// method's record with required keys has every key absent and fails with the "Missing field"
// error of its first key, exactly as an empty object does; buildChargerAdv's record fails at its
// first key, which cannot be read; a record whose keys are all optional takes its defaults.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile, FAST_CONNECT } = require('../../tests/js/virtual_radio');
const { load } = require('../../tests/js/module_path');
const { throwsCoded } = require('../../tests/js/assertions');

const RING = '7a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const scenario = {
  peripherals: [{ id: RING, kind: 'ring', name: 'RING-T1', mac: '11:22:33:44:55:72', battery: 80, model: { kind: 'ring' } }],
};

let radio;
let ringlink;
radioForFile(scenario, (r, module) => {
  radio = r;
  ringlink = module;
});

// The frames written to the ring so far, by any client.
async function writesToRing() {
  const reply = await radio.control.log();
  return reply.clients.flatMap((c) => c.log).filter((e) => e.op === 'write' && e.peripheral === RING).length;
}

const HOLIDAY = { year: 2026, nonWeekendHolidays: [1], workingDaysOnWeekends: [] };

test('records with required keys: undefined and null fail with a code, and nothing is written', async () => {
  const client = new ringlink.RingClient(FAST_CONNECT);
  await client.connect(RING);
  try {
    // Once, so that whatever the link does first (the handshake) is behind us.
    await client.setHolidaySetting(HOLIDAY);
    const before = await writesToRing();
    const missing = (key) => ['InvalidArg', `Missing field \`${key}\``];
    const unreadable = ['ObjectExpected', 'Failed to get property'];
    // [what, call, [code, message] for undefined, null and {}]
    const rows = [
      ['setHolidaySetting', (...v) => client.setHolidaySetting(...v), missing('year'), missing('year')],
      ['decodeDownloadedAudio', (...v) => client.decodeDownloadedAudio(...v), missing('name'), missing('name')],
      ['decodeDownloadedAudio with a rate', (v) => client.decodeDownloadedAudio(v, 16000), missing('name'),
        missing('name')],
      ['buildChargerAdv', (...v) => ringlink.buildChargerAdv(...v), unreadable, missing('mac')],
    ];
    for (const [what, call, absent, empty] of rows) {
      const label = (v) => `${what}(${v === undefined ? 'undefined' : JSON.stringify(v)})`;
      for (const value of [undefined, null]) throwsCoded(() => call(value), ...absent, label(value));
      throwsCoded(() => call({}), ...empty, label({}));
      throwsCoded(() => call(), ...absent, `${what} without the argument`);
    }
    // A command after them writes its one frame: the refused calls wrote none.
    assert.equal(await client.setHolidaySetting(HOLIDAY), true);
    assert.equal(await writesToRing(), before + 1);
  } finally {
    await client.close();
  }
});

test('records whose keys are all optional take their defaults for undefined and null', async () => {
  const {
    RingClient, NobleTransport, ReconnectingTransport, NordicDfuBackend, RingOtaController, resolveReconnectOptions,
  } = ringlink;
  const { StreamingVoiceEnhancer, GestureRecordingSession } = load('ringvoice');
  const closing = [];
  const rows = [
    ['RingClient options', (v) => {
      const c = new RingClient(v);
      closing.push(c);
      assert.equal(c.getState(), 'idle');
    }],
    ['RingClient options and log callback', (v) => {
      const c = new RingClient(v, v);
      closing.push(c);
      assert.equal(c.getState(), 'idle');
    }],
    ['NobleTransport options', (v) => closing.push(new NobleTransport(v))],
    ['ReconnectingTransport options', (v) => closing.push(new ReconnectingTransport(v))],
    ['NordicDfuBackend options', (v) => assert.equal(new NordicDfuBackend(v).deviceId(), null)],
    ['RingOtaController options', (v) => assert.equal(new RingOtaController(v).backendForScheme('nordic'), 'placeholder')],
    ['resolveReconnectOptions', (v) => assert.deepEqual(resolveReconnectOptions(v),
      { maxRetries: 5, backoffMs: 1000, maxBackoffMs: 15000 })],
    ['StreamingVoiceEnhancer options', (v) => assert.equal(new StreamingVoiceEnhancer(16000, 1, v).stats.inputSamples, 0)],
    ['GestureRecordingSession options', (v) => assert.equal(new GestureRecordingSession(v).isArmed, false)],
  ];
  for (const [what, check] of rows) {
    for (const value of [undefined, null]) {
      assert.doesNotThrow(() => check(value), `${what}: ${value}`);
    }
  }
  // startOta's options: accepted, so the call gets as far as its selector.
  const client = new RingClient();
  for (const value of [undefined, null]) {
    await assert.rejects(client.startOta('nordic1', Buffer.from([1]), null, value),
      (e) => e.code === 'GenericFailure' && /is not recognised/.test(e.message));
  }
  await client.close();
  await Promise.all(closing.map((c) => c.close()));
});
