'use strict';
// RingClient's identity, device-control, time, HID and system-control methods through the
// virtual radio: the argument rows (counts, kinds, NativeHolidaySetting), the key orders of the
// result objects, what the ring is left with, and the bytes a setSerial call takes from its Buffer.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile, FAST_CONNECT } = require('../../tests/js/virtual_radio');
const { rejectsCoded } = require('../../tests/js/assertions');
const { collect } = require('../../tests/js/collect');

const RING = '5a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const CHARGING = '6a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const ring = (id, mac, model = {}) => ({ id, kind: 'ring', name: 'RING-T1', mac, battery: 80, model: { kind: 'ring', ...model } });
const scenario = {
  peripherals: [
    ring(RING, '11:22:33:44:55:70', {
      holidays: [{ year: 2026, nonWeekendHolidays: [10, 11], workingDaysOnWeekends: [20] }],
      schedule: { model: 2, startTime: 100, endTime: 200 },
    }),
    ring(CHARGING, '11:22:33:44:55:71', { battery: { charging: 'charging' } }),
  ],
};

let radio;
let ringlink;
radioForFile(scenario, (r, module) => {
  radio = r;
  ringlink = module;
});

async function connected(id = RING, options = {}) {
  const client = new ringlink.RingClient({ ...FAST_CONNECT, hidWidth: 1920, hidHeight: 1080, ...options });
  await client.connect(id);
  return client;
}

async function ringState(id = RING) {
  const answer = await radio.control.request({ op: 'model', peripheral: id, request: { op: 'state' } });
  return answer.reply;
}

// The ring's state once it has read what `client` wrote so far. A write-only command resolves
// once its frame is written, and the control connection may reach the radio before the ring has
// read it; the answer to a command written afterwards comes once it has.
async function ringStateAfterWrites(client, id = RING) {
  await client.getBattery();
  return ringState(id);
}

test('arguments are converted in order and a bad one throws before anything starts', () => {
  const client = new ringlink.RingClient(FAST_CONNECT);
  const rows = [
    ['setBreathLight', ['5'], 'NumberExpected'],
    ['setBreathLight', [], 'NumberExpected'],
    ['setMotorParam', [1, 2, 3], 'NumberExpected'],
    ['communicationUploadSpeed', [1], 'NumberExpected'],
    ['setLed', [1], 'BooleanExpected'],
    ['setBtName', [5], 'StringExpected'],
    ['syncTime', ['0'], 'NumberExpected'],
    ['syncTimeZone', [8.5, 'now'], 'NumberExpected'],
    ['syncTimeZone', [undefined], 'NumberExpected'],
    ['getHolidaySetting', [null], 'NumberExpected'],
    ['setScheduledStartup', [1, 2], 'NumberExpected'],
    ['setHid', [4], 'NumberExpected'],
    ['setHid', [4, 0, '1'], 'NumberExpected'],
    ['getHidCode', [true], 'NumberExpected'],
    ['setHidFenda', [1, 2, 3, {}], 'NumberExpected'],
    ['initializeGestureRecording', [null, 'x'], 'NumberExpected'],
    ['appBindDevice', [], 'NumberExpected'],
    ['appConnectDevice', [1, '2'], 'NumberExpected'],
    ['appRefreshDevice', ['1'], 'NumberExpected'],
    ['setSerial', ['ABC'], 'InvalidArg'],
    ['communicationLoopbackRate', [1, [1]], 'InvalidArg'],
  ];
  for (const [method, args, code] of rows) {
    assert.throws(
      () => client[method](...args),
      (e) => {
        assert.equal(e.code, code, `${method}(${args.map(String)})`);
        return true;
      },
    );
  }
  // A bad argument is reported before the receiver is looked at; a good one meets the unwrap.
  assert.throws(() => client.setBreathLight.call({}, '5'), { code: 'NumberExpected' });
  assert.throws(() => client.setBreathLight.call({}, 5), /NativeRingClientApi/);
});

test('setHolidaySetting reads its record key by key and names the failing key', () => {
  const client = new ringlink.RingClient(FAST_CONNECT);
  const rows = [
    [{ nonWeekendHolidays: [], workingDaysOnWeekends: [] }, 'InvalidArg', 'Missing field `year`'],
    [{ year: 2026, nonWeekendHolidays: [] }, 'InvalidArg', 'Missing field `workingDaysOnWeekends`'],
    [{ year: 2026, workingDaysOnWeekends: [] }, 'InvalidArg', 'Missing field `nonWeekendHolidays`'],
    [{ year: 'x', nonWeekendHolidays: [], workingDaysOnWeekends: [] }, 'NumberExpected', / on NativeHolidaySetting\.year$/],
    [{ year: null, nonWeekendHolidays: [], workingDaysOnWeekends: [] }, 'NumberExpected', / on NativeHolidaySetting\.year$/],
    [
      { year: 2026, nonWeekendHolidays: null, workingDaysOnWeekends: [] },
      'ArrayExpected',
      'Failed to get Array length on NativeHolidaySetting.nonWeekendHolidays',
    ],
    [
      { year: 2026, nonWeekendHolidays: [1, 'x'], workingDaysOnWeekends: [] },
      'NumberExpected',
      / on NativeHolidaySetting\.nonWeekendHolidays$/,
    ],
    [
      { year: 2026, nonWeekendHolidays: [], workingDaysOnWeekends: 7 },
      'ArrayExpected',
      'Failed to get Array length on NativeHolidaySetting.workingDaysOnWeekends',
    ],
  ];
  for (const [setting, code, message] of rows) {
    assert.throws(
      () => client.setHolidaySetting(setting),
      (e) => {
        assert.equal(e.code, code, JSON.stringify(setting));
        if (message instanceof RegExp) assert.match(e.message, message);
        else assert.equal(e.message, message);
        return true;
      },
    );
  }
});

test('own result objects and JSON objects come with their key orders', async () => {
  const client = await connected();
  try {
    const hid = await client.getHid();
    assert.deepEqual(Object.keys(hid), ['touch', 'gesture', 'system']);
    assert.deepEqual(hid, { touch: 4, gesture: 0, system: 0 });

    const code = await client.getHidCode(0);
    assert.deepEqual(Object.keys(code), [
      'raw', 'touchBits', 'gestureBits',
      'touchPhotograph', 'touchShortVideo', 'touchMusic', 'touchPpt', 'touchAudio',
      'gesturePhotograph', 'gestureShortVideo', 'gestureMusic', 'gesturePpt', 'gestureSnapFingers',
    ]);
    assert.ok(Buffer.isBuffer(code.raw));
    assert.equal(code.raw.length, 17);
    assert.equal(code.touchBits, 0x1f);
    assert.equal(code.gestureBits, 0x03);
    assert.equal(code.touchAudio, true);
    assert.equal(code.gestureShortVideo, true);
    assert.equal(code.gestureMusic, false);

    const statuses = collect();
    client.on('batteryStatus', statuses.push);
    const battery = await client.getBatteryStatus();
    assert.deepEqual(Object.keys(battery), ['chargingState', 'percent']);
    assert.deepEqual(battery, { chargingState: 'notCharging', percent: 80 });
    const events = await statuses.until((seen) => seen.length >= 1, 'the batteryStatus event');
    assert.deepEqual(events, [{ chargingState: 'notCharging', percent: 80 }]);

    const line = await client.getHardLine();
    assert.deepEqual(Object.keys(line), ['current', 'status', 'time', 'total']);
    assert.deepEqual(line, { current: 3, status: 1, time: 600, total: 10 });
    const startup = await client.getScheduledStartup();
    assert.deepEqual(Object.keys(startup), ['endTime', 'model', 'startTime']);
    assert.deepEqual(startup, { endTime: 200, model: 2, startTime: 100 });
    const loop = await client.communicationLoopbackRate(3, Buffer.from([1, 2, 3]));
    assert.deepEqual(Object.keys(loop), ['data', 'length']);
    assert.deepEqual(loop, { data: [1, 2, 3], length: 3 });
    const fenda = await client.getHidFenda();
    assert.deepEqual(Object.keys(fenda), ['dxz', 'nyn', 'sh', 'xh']);
    assert.deepEqual(fenda, { dxz: 3, nyn: 4, sh: 1, xh: 2 });

    const info = await client.systemControl();
    const keys = Object.keys(info);
    assert.ok(keys.includes('firmwareVersion'));
    assert.deepEqual(keys, [...keys].sort());
    for (const other of [
      await client.appBindDevice(1),
      await client.appConnectDevice(1),
      await client.appRefreshDevice(2, 5),
      await client.initializeGestureRecording(),
    ]) {
      assert.deepEqual(Object.keys(other), keys);
    }

    assert.equal(await client.getAlarmClock(), null);
    const holidays = await client.getHolidaySetting(2026);
    assert.deepEqual(Object.keys(holidays), ['nonWeekendHolidays', 'workingDaysOnWeekends', 'year']);
    assert.deepEqual(holidays, { nonWeekendHolidays: [10, 11], workingDaysOnWeekends: [20], year: 2026 });
    assert.equal(await client.getHolidaySetting(2025), null);
  } finally {
    await client.close();
  }
});

test('a charging ring reports no percent key', async () => {
  const client = await connected(CHARGING);
  try {
    const battery = await client.getBatteryStatus();
    assert.deepEqual(Object.keys(battery), ['chargingState']);
    assert.equal(battery.chargingState, 'charging');
  } finally {
    await client.close();
  }
});

test('identity, settings and time reach the ring; refused values reject', async () => {
  const client = await connected();
  try {
    assert.equal(await client.getSn(), 'SN0000000001');
    assert.equal(await client.getVersion(), '1.0.0');
    assert.equal(await client.getHardwareVersion(), 'HW1.0');
    assert.equal(await client.getBtName(), 'RING-T1');
    assert.deepEqual(await client.mcuIdFd(), Buffer.from('0102030405060708', 'hex'));
    assert.equal(await client.hello(), undefined);
    assert.equal(await client.setBtName('Ring 7'), undefined);
    assert.equal(await client.getBtName(), 'Ring 7');
    assert.equal(await client.setHid(1, 2, 3), undefined);
    assert.equal(await client.setHolidaySetting({ year: 2024, nonWeekendHolidays: [1, 2], workingDaysOnWeekends: [] }), true);
    assert.equal(await client.setScheduledStartup(1, 10, 20), true);
    assert.equal(typeof (await client.clearHardLine(1, 2)), 'boolean');
    assert.equal(await client.setLed(true), undefined);
    assert.equal(await client.setBreathLight(-1), undefined);
    assert.equal(await client.setMotorParam(1, 300, 2, 65535), undefined);
    assert.equal(await client.communicationUploadSpeed(1, 2), undefined);
    assert.equal(await client.openTouchTest(), undefined);
    assert.equal(await client.closeTouchTest(), undefined);
    assert.equal(await client.setHidFenda(5, 6, 7, 8), true);
    assert.equal(await client.syncTimeZone(-8, 0), undefined);
    const state = await ringState();
    assert.equal(state.name, 'Ring 7');
    assert.deepEqual(
      { touch: state.hid.touch, gesture: state.hid.gesture, system: state.hid.system },
      { touch: 1, gesture: 2, system: 3 },
    );
    assert.equal(state.hid.width, 1920);
    assert.equal(state.hid.height, 1080);
    assert.deepEqual(state.holidays['2024'], { nonWeekendHolidays: [1, 2], workingDaysOnWeekends: [] });
    assert.deepEqual(state.schedule, { model: 1, startTime: 10, endTime: 20 });
    assert.deepEqual(await client.getHidFenda(), { dxz: 7, nyn: 8, sh: 5, xh: 6 });
    assert.equal(state.syncedTime, 0);
    assert.equal(await client.syncTime(1234567.9), undefined);
    assert.equal((await ringStateAfterWrites(client)).syncedTime, 1234567);
    const before = Date.now();
    assert.equal(await client.syncTime(), undefined);
    const synced = (await ringStateAfterWrites(client)).syncedTime;
    assert.ok(synced >= before && synced <= Date.now(), `${synced}`);

    await rejectsCoded(client.setBreathLight(300), 'ERR_RING_INVALID_ARGUMENT', 'value 300 does not fit in a 8-bit command field');
    await rejectsCoded(client.setBtName(''), 'ERR_RING_INVALID_ARGUMENT', 'bluetooth name must contain 1..=12 UTF-8 bytes; got 0');
    await rejectsCoded(client.syncTimeZone(128), 'ERR_RING_INVALID_ARGUMENT', 'zone is outside the signed byte range (-128..=127)');
    await rejectsCoded(
      client.setHid(-1, 0),
      'ERR_RING_INVALID_ARGUMENT',
      'SET_HID 0xFF is not close; vendor switch falls through to 0. Use 0x00. Migration: setHid(0x04, 0x00)',
    );
    await rejectsCoded(
      client.setHolidaySetting({ year: 70000, nonWeekendHolidays: [], workingDaysOnWeekends: [] }),
      'ERR_RING_INVALID_ARGUMENT',
      'year is outside the u16 range',
    );
    await rejectsCoded(
      client.communicationLoopbackRate(3, Buffer.from([1, 2])),
      'ERR_RING_INVALID_ARGUMENT',
      'loopback length 3 does not match data length 2',
    );
  } finally {
    await client.close();
  }
  await rejectsCoded(client.getSn(), 'ERR_RING_CANCELLED', 'RingClient is closed');
  await rejectsCoded(client.syncTimeZone(300), 'ERR_RING_INVALID_ARGUMENT', 'zone is outside the signed byte range (-128..=127)');
  await rejectsCoded(client.setBreathLight(300), 'ERR_RING_CANCELLED', 'RingClient is closed');
});

test('setSerial sends the bytes of the call, whatever happens to the Buffer afterwards', async () => {
  const client = await connected();
  try {
    const changed = Buffer.from('ABC123');
    const first = client.setSerial(changed);
    changed.fill(0x5a);
    assert.equal(await first, true);
    assert.equal((await ringState()).serial, 'ABC123');

    const memory = new ArrayBuffer(4);
    const detached = Buffer.from(memory);
    detached.write('WXYZ');
    const second = client.setSerial(detached);
    structuredClone(memory, { transfer: [memory] });
    assert.equal(memory.byteLength, 0);
    assert.equal(await second, true);
    assert.equal((await ringState()).serial, 'WXYZ');

    await rejectsCoded(
      client.setSerial(Buffer.alloc(16, 0x41)),
      'ERR_RING_INVALID_ARGUMENT',
      'serial number must be at most 15 bytes (actual 16)',
    );
    assert.equal((await ringState()).serial, 'WXYZ');
  } finally {
    await client.close();
  }
});
