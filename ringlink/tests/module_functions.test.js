'use strict';
// The exports of the ring module, the RingClient vocabulary and resolveReconnectOptions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('../../tests/js/module_path');

const ring = load('ringlink');

const MODULE_FUNCTIONS = ['toScanDevice', 'buildChargerAdv', 'parseChargerAdv', 'parseRingAdvMac',
  'parseRingAdvStatus', 'parseRingAdvBattery', 'ringClientEventNames', 'ringClientMethodNames',
  'isRingManufacturerData', 'resolveReconnectOptions', 'isChargerManufacturerData'];
const CLASSES = ['RingClient', 'RingScanner', 'NordicDfuBackend', 'RingOtaController', 'NobleTransport',
  'ReconnectingTransport'];

test('the eleven module functions are exported in registration order', () => {
  const functions = Object.keys(ring).filter((k) => !CLASSES.includes(k));
  assert.deepEqual(functions, MODULE_FUNCTIONS);
  for (const name of MODULE_FUNCTIONS) {
    assert.equal(typeof ring[name], 'function', name);
    assert.equal(ring[name].name, name);
  }
  // Nothing else: every other export is one of the six classes.
  for (const key of Object.keys(ring)) {
    assert.ok(MODULE_FUNCTIONS.includes(key) || CLASSES.includes(key), `unexpected export ${key}`);
  }
});

test('the six classes are exported in registration order, before the functions', () => {
  assert.deepEqual(Object.keys(ring).slice(0, CLASSES.length), CLASSES);
  for (const name of CLASSES) assert.equal(typeof ring[name], 'function', name);
});

test('ringClientEventNames lists the twenty events in id order', () => {
  const names = ring.ringClientEventNames();
  assert.deepEqual(names, ['stateChange', 'battery', 'chargingState', 'batteryStatus', 'version', 'key', 'audio',
    'audioDiscontinuity', 'fileListItem', 'heartRate', 'spo2', 'temperature', 'bloodPressure', 'step',
    'historyRecord', 'otaProgress', 'reconnecting', 'reconnectGaveUp', 'response', 'error']);
  assert.notEqual(ring.ringClientEventNames(), names);
  names.pop();
  assert.equal(ring.ringClientEventNames().length, 20);
});

test('ringClientMethodNames lists the device methods', () => {
  const names = ring.ringClientMethodNames();
  assert.ok(Array.isArray(names));
  assert.equal(names.length, 94);
  assert.equal(names[0], 'readRssi');
  assert.equal(names[93], 'downloadFileFull');
  assert.equal(new Set(names).size, 94);
  assert.ok(names.every((n) => typeof n === 'string'));
  for (const absent of ['constructor', 'on', 'once', 'off', 'close', 'listFiles', 'startOta', 'decodeDownloadedAudio']) {
    assert.ok(!names.includes(absent), absent);
  }
  assert.deepEqual(names.slice(0, 10), ['readRssi', 'getState', 'takeLogs', 'connect', 'disconnect', 'getBattery',
    'getBatteryStatus', 'getVersion', 'getHardwareVersion', 'syncTime']);
  assert.ok(names.includes('onHistoryAuto'));
  assert.notEqual(ring.ringClientMethodNames(), names);
});

test('resolveReconnectOptions applies each default on its own', () => {
  const defaults = { maxRetries: 5, backoffMs: 1000, maxBackoffMs: 15000 };
  const cases = [
    // [what, args, expected]
    ['no argument', [], defaults],
    ['undefined', [undefined], defaults],
    ['null', [null], defaults],
    ['empty object', [{}], defaults],
    ['undefined keys', [{ maxRetries: undefined, backoffMs: undefined, maxBackoffMs: undefined }], defaults],
    ['unlimited retries', [{ maxRetries: -1 }], { maxRetries: -1, backoffMs: 1000, maxBackoffMs: 15000 }],
    ['zero is a value', [{ maxRetries: 0, backoffMs: 0, maxBackoffMs: 0 }], { maxRetries: 0, backoffMs: 0, maxBackoffMs: 0 }],
    ['backoff only', [{ backoffMs: 250 }], { maxRetries: 5, backoffMs: 250, maxBackoffMs: 15000 }],
    ['longest wait below first', [{ backoffMs: 5000, maxBackoffMs: 100 }], { maxRetries: 5, backoffMs: 5000, maxBackoffMs: 100 }],
    ['unknown keys ignored', [{ retries: 9 }], defaults],
    ['fractions truncate', [{ maxRetries: 2.9, backoffMs: 7.5 }], { maxRetries: 2, backoffMs: 7, maxBackoffMs: 15000 }],
    ['largest values', [{ maxRetries: 2147483647, backoffMs: 4294967295, maxBackoffMs: 4294967295 }],
      { maxRetries: 2147483647, backoffMs: 4294967295, maxBackoffMs: 4294967295 }],
  ];
  for (const [what, args, expected] of cases) {
    const resolved = ring.resolveReconnectOptions(...args);
    assert.deepEqual(resolved, expected, what);
    assert.deepEqual(Object.keys(resolved), ['maxRetries', 'backoffMs', 'maxBackoffMs'], what);
  }
  const a = ring.resolveReconnectOptions();
  assert.notEqual(ring.resolveReconnectOptions(), a);
  for (const key of Object.keys(a)) {
    const d = Object.getOwnPropertyDescriptor(a, key);
    assert.ok(d.writable && d.enumerable && d.configurable, key);
  }
});

test('resolveReconnectOptions refuses values that do not fit, naming the record and key', () => {
  const cases = [
    // [what, options, code, message]
    ['maxRetries null', { maxRetries: null }, 'NumberExpected',
      'Failed to convert a JavaScript Null value to a signed 32-bit integer on NativeReconnectOptions.maxRetries'],
    ['backoffMs as string', { backoffMs: '1000' }, 'NumberExpected',
      'Failed to convert a JavaScript String value to an unsigned 32-bit integer on NativeReconnectOptions.backoffMs'],
    ['maxBackoffMs as boolean', { maxBackoffMs: true }, 'NumberExpected',
      'Failed to convert a JavaScript Boolean value to an unsigned 32-bit integer on NativeReconnectOptions.maxBackoffMs'],
    ['maxBackoffMs as bigint', { maxBackoffMs: 10n }, 'NumberExpected',
      'Failed to convert a JavaScript Unknown value to an unsigned 32-bit integer on NativeReconnectOptions.maxBackoffMs'],
    ['backoffMs as object', { backoffMs: {} }, 'NumberExpected',
      'Failed to convert a JavaScript Object value to an unsigned 32-bit integer on NativeReconnectOptions.backoffMs'],
    ['first failure wins', { maxRetries: 'x', backoffMs: 'y' }, 'NumberExpected',
      'Failed to convert a JavaScript String value to a signed 32-bit integer on NativeReconnectOptions.maxRetries'],
  ];
  for (const [what, options, code, message] of cases) {
    assert.throws(() => ring.resolveReconnectOptions(options), (err) => {
      assert.ok(err instanceof Error, what);
      assert.equal(err.code, code, what);
      assert.equal(err.message, message, what);
      assert.equal(err.cause, undefined, what);
      return true;
    });
  }
});
