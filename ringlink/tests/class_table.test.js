'use strict';
// Every class of both modules as the host sees it, from one table: the prototype's own property
// names (`constructor` first, then the members in ascending byte order), every member called on a
// `this` that is not an instance of its class (undefined, null, a plain object, the prototype, a
// primitive, an instance of each other class) failing with InvalidArg and the unwrap text of its
// own native type, and a bad argument on such a `this` reported as the argument's own failure.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('../../tests/js/module_path');

const ringlink = load('ringlink');
const ringvoice = load('ringvoice');

const ID = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const fn = () => {};
const buf = Buffer.from([1, 2, 3]);
const holiday = { year: 2026, nonWeekendHolidays: [1], workingDaysOnWeekends: [2] };
const download = { name: 'a.wav', data: buf, codecKind: 'pcm', suspicious: false };

// Per class: the native type, the members in byte order, how to make an instance, and the valid
// arguments of every member that takes any. `late`: members whose argument is read only after
// `this` was looked at (so a bad one on a foreign `this` gives the unwrap text).
const CLASSES = [
  {
    cls: ringlink.RingClient,
    native: 'NativeRingClientApi',
    make: () => new ringlink.RingClient(),
    members: [
      'accelerationShimi', 'appBindDevice', 'appConnectDevice', 'appRefreshDevice', 'clearHardLine', 'close',
      'closeTouchTest', 'communicationLoopbackRate', 'communicationUploadSpeed', 'connect', 'decodeDownloadedAudio',
      'deleteFile', 'disconnect', 'downloadAllFiles', 'downloadFile', 'downloadFileFull', 'formatFs',
      'getAlarmClock', 'getBattery', 'getBatteryStatus', 'getBtName', 'getCloseWifi', 'getCollection',
      'getFileContent', 'getFileMemory', 'getFileState', 'getGomoreSleep', 'getGomoreUserinfo', 'getHardLine',
      'getHardwareVersion', 'getHeartRate', 'getHid', 'getHidCode', 'getHidFenda', 'getHolidaySetting',
      'getJmCollection', 'getLaohuaModel', 'getOpenAcceleration', 'getOpenGyroscope', 'getOpenPpg',
      'getOpenTemperature', 'getOpenWifi', 'getPpgAutomaticCollection', 'getPpgFrequency', 'getPpgRawData',
      'getScheduledStartup', 'getSensorFrequency', 'getSn', 'getSpo2', 'getState', 'getSteps', 'getTemperature',
      'getVersion', 'hello', 'initializeGestureRecording', 'listFiles', 'listFilesFull', 'mcuIdFd', 'off', 'on',
      'onHistoryAuto', 'once', 'openTouchTest', 'pauseRecording', 'read3AxisSensorsShimi', 'read6AxisSensorsShimi',
      'readHistory', 'readRssi', 'requestFileList', 'resetDevice', 'resumeRecording', 'setBreathLight',
      'setBtName', 'setCollection', 'setGomoreUser', 'setHid', 'setHidFenda', 'setHolidaySetting',
      'setJmCollection', 'setLaohuaModel', 'setLed', 'setLocalRecording', 'setMotorParam',
      'setOpenPpgAutomaticCollection', 'setOpenPpgRawData', 'setPpgFrequency', 'setScheduledStartup', 'setSerial',
      'setUserInfo', 'startExercise', 'startOta', 'startRecording', 'startSport', 'stopExercise', 'stopPlayShimi',
      'stopRecording', 'stopSport', 'syncTime', 'syncTimeZone', 'systemControl', 'takeLogs',
    ],
    args: {
      appBindDevice: [1],
      appConnectDevice: [1, 2],
      appRefreshDevice: [1, 2],
      communicationLoopbackRate: [1, buf],
      communicationUploadSpeed: [1, 2],
      connect: [ID],
      decodeDownloadedAudio: [download, 16000],
      deleteFile: ['a.wav'],
      downloadFile: ['a.wav'],
      downloadFileFull: ['a.wav', fn],
      getFileContent: ['a.wav'],
      getHeartRate: [1, 2],
      getHidCode: [1],
      getHolidaySetting: [2026],
      getSpo2: [1],
      initializeGestureRecording: [1, 2, 3],
      off: ['error', fn],
      on: ['error', fn],
      onHistoryAuto: [fn],
      once: ['error', fn],
      readHistory: [1, 2],
      setBreathLight: [1],
      setBtName: ['ring'],
      setCollection: [1],
      setGomoreUser: [1, 2, 3, 4, 5, 6, 7],
      setHid: [1, 2, 3],
      setHidFenda: [1, 2, 3, 4],
      setHolidaySetting: [holiday],
      setJmCollection: [1, 2, 3],
      setLed: [true],
      setLocalRecording: [true, 1, 2],
      setMotorParam: [1, 2, 3, 4],
      setOpenPpgAutomaticCollection: [true],
      setOpenPpgRawData: [1],
      setPpgFrequency: [1],
      setScheduledStartup: [1, 2, 3],
      setSerial: [buf],
      setUserInfo: [1, 2, 3, 4],
      startExercise: [1, 2],
      startOta: ['nordic', buf, ID, {}],
      syncTime: [1],
      syncTimeZone: [8, 1],
    },
    late: ['onHistoryAuto'],
  },
  {
    cls: ringlink.RingScanner,
    native: 'NativeRingScanner',
    make: () => new ringlink.RingScanner(),
    members: ['close', 'onError', 'scan', 'stopScan'],
    args: { onError: [fn], scan: [fn] },
  },
  {
    cls: ringlink.NordicDfuBackend,
    native: 'NativeNordicDfuBackend',
    make: () => new ringlink.NordicDfuBackend(),
    members: ['deviceId'],
    args: {},
  },
  {
    cls: ringlink.RingOtaController,
    native: 'NativeRingOtaController',
    make: () => new ringlink.RingOtaController(),
    members: ['backendForScheme', 'schemeForVersion', 'update'],
    args: { backendForScheme: ['nordic'], schemeForVersion: ['1.0.0'], update: ['nordic', buf, fn] },
  },
  {
    cls: ringlink.NobleTransport,
    native: 'NativeNobleTransport',
    make: () => new ringlink.NobleTransport(),
    members: ['close', 'connect', 'disconnect', 'onDisconnect', 'onError', 'onNotify', 'readRssi', 'scan',
      'stopScan', 'writeCommand'],
    args: { connect: [ID], onDisconnect: [fn], onError: [fn], onNotify: [fn], scan: [fn], writeCommand: [buf] },
  },
  {
    cls: ringlink.ReconnectingTransport,
    native: 'NativeReconnectingTransport',
    make: () => new ringlink.ReconnectingTransport(),
    members: ['close', 'connect', 'disconnect', 'onDisconnect', 'onError', 'onNotify', 'onReconnecting', 'readRssi',
      'scan', 'stopScan', 'writeCommand'],
    args: {
      connect: [ID], onDisconnect: [fn], onError: [fn], onNotify: [fn], onReconnecting: [fn], scan: [fn],
      writeCommand: [buf],
    },
  },
  {
    cls: ringvoice.StreamingVoiceEnhancer,
    native: 'NativeStreamingVoiceEnhancer',
    make: () => new ringvoice.StreamingVoiceEnhancer(16000, 1),
    members: ['flush', 'push', 'stats'],
    getters: ['stats'],
    args: { push: [new Int16Array(4)] },
  },
  {
    cls: ringvoice.GestureRecordingSession,
    native: 'NativeGestureRecordingSession',
    make: () => new ringvoice.GestureRecordingSession(),
    members: ['arm', 'disarm', 'isArmed', 'isRecording', 'lastAudioAt', 'onAudio', 'onKey', 'onTouchAudioFinish',
      'poll', 'resetRecording'],
    getters: ['isArmed', 'isRecording', 'lastAudioAt'],
    args: { onAudio: [0], onKey: [2, 0], onTouchAudioFinish: [0], poll: [0] },
  },
];

const unwrapText = (native) => `Failed to unwrap exclusive reference of \`${native}\` type from napi value`;
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// The member as a function of (this, ...args): a method, or a getter's function.
function memberOf(entry, name) {
  const d = Object.getOwnPropertyDescriptor(entry.cls.prototype, name);
  return (entry.getters || []).includes(name) ? d.get : d.value;
}

function thrown(call) {
  try {
    call();
  } catch (e) {
    return e;
  }
  return undefined;
}

let instances;
test.before(() => {
  instances = CLASSES.map((entry) => entry.make());
});
test.after(async () => {
  for (const instance of instances) {
    if (typeof instance.close === 'function') await instance.close();
  }
});

test('the modules export exactly these classes', () => {
  const names = (module) => Object.keys(module).filter((k) => /^[A-Z]/.test(k)).sort();
  assert.deepEqual(names(ringlink), ['NobleTransport', 'NordicDfuBackend', 'ReconnectingTransport', 'RingClient',
    'RingOtaController', 'RingScanner']);
  assert.deepEqual(names(ringvoice), ['GestureRecordingSession', 'StreamingVoiceEnhancer']);
  for (const module of [ringlink, ringvoice]) {
    for (const name of names(module)) assert.ok(CLASSES.some((entry) => entry.cls === module[name]), name);
  }
});

test('prototypes list `constructor` first, then the members in byte order, all writable, enumerable, configurable', () => {
  for (const entry of CLASSES) {
    const what = entry.cls.name;
    assert.deepEqual([...entry.members].sort(byteOrder), entry.members, `${what}: the table is in byte order`);
    assert.deepEqual(Object.getOwnPropertyNames(entry.cls.prototype), ['constructor', ...entry.members], what);
    for (const name of entry.members) {
      const d = Object.getOwnPropertyDescriptor(entry.cls.prototype, name);
      assert.equal(d.enumerable, true, `${what}.${name}`);
      assert.equal(d.configurable, true, `${what}.${name}`);
      if ((entry.getters || []).includes(name)) {
        assert.equal(typeof d.get, 'function', `${what}.${name}`);
      } else {
        assert.equal(d.writable, true, `${what}.${name}`);
        assert.equal(typeof d.value, 'function', `${what}.${name}`);
        assert.equal(d.value.name, name);
      }
    }
    for (const name of Object.keys(entry.args)) assert.ok(entry.members.includes(name), `${what}.${name}`);
  }
});

test('every member on a `this` of another kind throws InvalidArg with its own unwrap text', () => {
  let calls = 0;
  CLASSES.forEach((entry, index) => {
    const strangers = [
      ['undefined', undefined],
      ['null', null],
      ['a plain object', {}],
      ['the prototype', entry.cls.prototype],
      ['an object made from the prototype', Object.create(entry.cls.prototype)],
      ['a number', 7],
      ['a string', 'ring'],
      ...instances.filter((_, i) => i !== index).map((other) => [`a ${other.constructor.name}`, other]),
    ];
    for (const name of entry.members) {
      const member = memberOf(entry, name);
      const args = entry.args[name] || [];
      for (const [label, stranger] of strangers) {
        const what = `${entry.cls.name}.${name} on ${label}`;
        const error = thrown(() => member.call(stranger, ...args));
        assert.ok(error instanceof Error, `${what}: ${error}`);
        assert.equal(error.code, 'InvalidArg', `${what}: ${error.message}`);
        assert.equal(error.message, unwrapText(entry.native), what);
        calls += 1;
      }
    }
  });
  assert.ok(calls > 1000, `${calls}`);
});

test('a bad argument on a `this` of another kind reports the argument, as on an instance', () => {
  const bad = Symbol('bad');
  let checked = 0;
  CLASSES.forEach((entry, index) => {
    const own = instances[index];
    const stranger = instances[(index + 1) % instances.length];
    for (const [name, args] of Object.entries(entry.args)) {
      const member = memberOf(entry, name);
      const badArgs = [bad, ...args.slice(1)];
      const what = `${entry.cls.name}.${name}`;
      const expected = thrown(() => member.call(own, ...badArgs));
      assert.ok(expected instanceof Error, `${what} on its own instance throws for a bad argument`);
      assert.equal(typeof expected.code, 'string', what);
      for (const self of [{}, stranger, undefined]) {
        const error = thrown(() => member.call(self, ...badArgs));
        assert.ok(error instanceof Error, what);
        if ((entry.late || []).includes(name)) {
          assert.equal(error.message, unwrapText(entry.native), what);
        } else {
          assert.notEqual(error.message, unwrapText(entry.native), what);
          assert.equal(error.code, expected.code, what);
          assert.equal(error.message, expected.message, what);
        }
      }
      checked += 1;
    }
  });
  assert.ok(checked >= 60, `${checked}`);
  // The named cases.
  const connect = ringlink.NobleTransport.prototype.connect;
  assert.throws(() => connect.call({}, 5), (e) => e.code === 'StringExpected');
  const scan = ringlink.NobleTransport.prototype.scan;
  assert.throws(() => scan.call({}, fn), (e) => e.code === 'InvalidArg' && e.message === unwrapText('NativeNobleTransport'));
});
