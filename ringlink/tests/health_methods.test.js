'use strict';
// RingClient's health, exercise, sensor and collection methods through the virtual radio:
// argument conversion, result shapes and key orders, history records and Shimi samples as
// events, and the refusal after close.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile, FAST_CONNECT } = require('../../tests/js/virtual_radio');

const RING = '5a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const scenario = {
  peripherals: [
    {
      id: RING,
      kind: 'ring',
      name: 'RING-T1',
      mac: '11:22:33:44:55:70',
      battery: 80,
      model: {
        kind: 'ring',
        health: { heartRate: 71, spo2: 97, temperature: 36.94, steps: 4321 },
        laohua: { totalMinutes: 45, startTime: 1000, endTime: 2000, status: 2, temperature: 3700, temperatureTime: 1500 },
        user: { age: 41, sex: 0, height: 168, weight: 60, maximumHeartRate: 300, normalHeartRate: 58, maximalOxygenUptake: 40 },
        sensors: { accFrequency: 1000, gyroFrequency: 50, jm: { night: 3, morning: 2, afternoon: 1 }, wifiStatus: 1 },
        history: [
          { time: 1700000000, measureType: 1, steps: 500, heartRate: 80 },
          { time: 1700000600, measureType: 2, temperature: 3650, bloodPressureLow: 70, bloodPressureHigh: 118 },
        ],
      },
    },
  ],
};
const OPTIONS = { ...FAST_CONNECT, commandTimeoutMs: 3000 };
const WAIT_MS = 10000;

let radio;
let ringlink;
radioForFile(scenario, (r, module) => {
  radio = r;
  ringlink = module;
});

function throwsCode(fn, code) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.code, code);
    return true;
  });
}

// Resolves with the first `count` arguments `register` hands to its callback, or rejects after `ms`.
function collect(register, count, ms = WAIT_MS) {
  return new Promise((resolve, reject) => {
    const seen = [];
    const timer = setTimeout(() => reject(new Error(`only ${seen.length} of ${count} events arrived`)), ms);
    register((value) => {
      seen.push(value);
      if (seen.length === count) {
        clearTimeout(timer);
        resolve(seen);
      }
    });
  });
}

// Every method of the family with arguments that would pass the wrapper.
const CALLS = [
  ['getHeartRate', []], ['getSpo2', [1]], ['getTemperature', []], ['getSteps', []], ['readHistory', [0, 0]],
  ['startSport', []], ['stopSport', []], ['startExercise', []], ['stopExercise', []], ['setUserInfo', [1, 2, 170, 65]],
  ['getGomoreSleep', []], ['setGomoreUser', [30, 1, 175, 70, 190, 60, 45]], ['getGomoreUserinfo', []],
  ['setLaohuaModel', []], ['getLaohuaModel', []], ['getOpenPpg', []], ['getOpenGyroscope', []],
  ['getOpenAcceleration', []], ['getOpenTemperature', []], ['getPpgAutomaticCollection', []],
  ['setOpenPpgAutomaticCollection', [true]], ['setCollection', [3]], ['setOpenPpgRawData', [1]],
  ['setPpgFrequency', [100]], ['getCollection', []], ['getPpgRawData', []], ['getPpgFrequency', []],
  ['getJmCollection', []], ['setJmCollection', [1, 2, 3]], ['getSensorFrequency', []], ['getOpenWifi', []],
  ['getCloseWifi', []], ['stopPlayShimi', []], ['accelerationShimi', []], ['read6AxisSensorsShimi', []],
  ['read3AxisSensorsShimi', []],
];

test('argument rows: wrong kinds throw before a promise exists, also after close', async () => {
  const { RingClient } = ringlink;
  const client = new RingClient(OPTIONS);
  throwsCode(() => client.setOpenPpgAutomaticCollection(1), 'BooleanExpected');
  throwsCode(() => client.setGomoreUser(30, 1, 175, 70, 190, 60), 'NumberExpected');
  throwsCode(() => client.setJmCollection(1, '2', 3), 'NumberExpected');
  throwsCode(() => client.setCollection(), 'NumberExpected');
  throwsCode(() => client.getHeartRate('5'), 'NumberExpected');
  throwsCode(() => client.setUserInfo(1, 2, {}), 'NumberExpected');
  throwsCode(() => RingClient.prototype.setPpgFrequency.call({}, 'x'), 'NumberExpected');
  await client.close();
  throwsCode(() => client.setOpenPpgAutomaticCollection(1), 'BooleanExpected');
  for (const [name, args] of CALLS) {
    assert.equal(typeof client[name], 'function', name);
    await assert.rejects(client[name](...args), { code: 'ERR_RING_CANCELLED', message: 'RingClient is closed' }, name);
  }
  // Range failures are not reached after close either.
  await assert.rejects(client.setJmCollection(0, 256, 300), { message: 'RingClient is closed' });
});

test('readings, records and key orders from the simulated ring', async () => {
  const client = new ringlink.RingClient(OPTIONS);
  await client.connect(RING);
  assert.equal(await client.getHeartRate(), 71);
  assert.equal(await client.getHeartRate(undefined, null), 71);
  assert.equal(await client.getSpo2(), 97);
  assert.equal(await client.getTemperature(), 36.94);
  assert.equal(await client.getSteps(), 4321);

  const sensor = await client.getSensorFrequency();
  assert.deepEqual(Object.keys(sensor), ['acc', 'gyro']);
  assert.deepEqual(sensor, { acc: 1000, gyro: 50 });
  const jm = await client.getJmCollection();
  assert.deepEqual(Object.keys(jm), ['afternoon', 'morning', 'night']);
  assert.deepEqual(jm, { afternoon: 1, morning: 2, night: 3 });
  assert.deepEqual(await client.setJmCollection(7, 8.9, -1), { afternoon: 255, morning: 8, night: 7 });
  await assert.rejects(client.setJmCollection(0, 256, 300), {
    code: 'ERR_RING_INVALID_ARGUMENT',
    message: 'value 256 does not fit in a 8-bit command field',
  });

  const laohua = await client.getLaohuaModel();
  assert.deepEqual(Object.keys(laohua), ['endTime', 'startTime', 'status', 'temperature', 'temperatureTime', 'totalMinutes']);
  assert.deepEqual(laohua, { endTime: 2000, startTime: 1000, status: 2, temperature: 3700, temperatureTime: 1500, totalMinutes: 45 });
  const user = await client.getGomoreUserinfo();
  assert.deepEqual(user, {
    age: 41, height: 168, maximalOxygenUptake: 40, maximumHeartRate: 300, normalHeartRate: 58, sex: 0, weight: 60,
  });
  assert.equal(await client.setGomoreUser(30, 1, 95, 70, 190, 60, 45), true);
  assert.equal((await client.getGomoreUserinfo()).height, 100);
  const sleep = await client.getGomoreSleep();
  assert.equal(sleep.kind, 'summary');
  assert.equal(sleep.score, 80);

  assert.equal(await client.getOpenGyroscope(), false);
  assert.equal(await client.getOpenAcceleration(), true);
  assert.equal(await client.setOpenPpgAutomaticCollection(true), true);
  assert.equal(await client.getPpgAutomaticCollection(), true);
  assert.equal(await client.setCollection(7), true);
  assert.equal(await client.getCollection(), 7);
  assert.equal(await client.setPpgFrequency(100), true);
  assert.equal(await client.getPpgFrequency(), 100);
  assert.equal(await client.setOpenPpgRawData(-1), true);
  assert.equal(await client.getPpgRawData(), 4294967295);
  assert.equal(await client.getOpenWifi(), true);
  assert.equal(await client.getCloseWifi(), true);
  assert.equal(await client.stopPlayShimi(), true);
  assert.equal(await client.accelerationShimi(), true);
  for (const name of ['startSport', 'stopSport', 'startExercise', 'stopExercise', 'setLaohuaModel', 'setUserInfo']) {
    assert.equal(await client[name](), undefined, name);
  }
  await client.close();
});

test('readHistory: the history frames reach onHistoryAuto as historyRecord objects', async () => {
  const client = new ringlink.RingClient(OPTIONS);
  await client.connect(RING);
  const records = collect((listener) => client.onHistoryAuto(listener), 2);
  assert.equal(await client.readHistory(1, 0), undefined);
  const [first, second] = await records;
  assert.equal(first.time, 1700000000);
  assert.equal(first.step, 500);
  assert.equal(first.heartRate, 80);
  assert.equal(second.time, 1700000600);
  assert.equal(second.temperature, 3650);
  assert.equal(second.bloodPressureLow, 70);
  assert.equal(second.bloodPressureHigh, 118);
  await client.close();
});

test('Shimi reads resolve at once; their samples arrive as response events', async () => {
  const client = new ringlink.RingClient(OPTIONS);
  await client.connect(RING);
  const samples = collect((listener) => client.on('response', (r) => { if (r.kind === 'shimiSample') listener(r); }), 2);
  assert.equal(await client.read6AxisSensorsShimi(), undefined);
  assert.equal(await client.read3AxisSensorsShimi(), undefined);
  const [six, three] = await samples;
  assert.equal(six.values.length, 9);
  assert.equal(three.values.length, 3);
  await client.close();
});
