'use strict';
// The advertisement module functions through the built module.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('../../tests/js/module_path');
const { throwsCoded } = require('../../tests/js/assertions');

const ring = load('ringlink');
const hex = (s) => Buffer.from(s.replace(/ /g, ''), 'hex');

// Ring manufacturer data: status, 0xFF, MAC bytes 66 55 44 33 22 11 (MAC text 11:22:33:44:55:66).
const ringAdv = (status, battery) => hex(`${status} ff 66 55 44 33 22 11${battery === undefined ? '' : ` ${battery}`}`);
// Charger manufacturer data with the given flags, battery and ring battery bytes.
const chargerAdv = ({ flags = '00', battery = '50', ringBattery = 'ff', byte11 = '00', ringMac = '06 05 04 03 02 01' } = {}) =>
  hex(`31 ff ff ee dd cc bb aa ${battery} ${flags} ${ringBattery} ${byte11} ${ringMac}`);

const expectThrows = (fn, code, message) => throwsCoded(fn, code, message, `${code}: ${message}`);

test('manufacturer data classification', () => {
  const cases = [
    // [what, data, isRing, isCharger]
    ['ring kind 1, 8 bytes', ringAdv('10'), true, false],
    ['ring kind 1, 9 bytes', ringAdv('13', '40'), true, false],
    ['kind 0', ringAdv('00'), false, false],
    ['kind 2', ringAdv('25'), false, false],
    ['no 0xFF at offset 1', hex('10 fe 66 55 44 33 22 11'), false, false],
    ['7 bytes', hex('10 ff 66 55 44 33 22'), false, false],
    ['10 bytes', hex('10 ff 66 55 44 33 22 11 00 00'), false, false],
    ['charger', chargerAdv(), false, true],
    ['charger with junk flags', chargerAdv({ flags: 'ff', byte11: '07' }), false, true],
    ['17-byte charger', chargerAdv().subarray(0, 17), false, false],
    ['empty', Buffer.alloc(0), false, false],
    ['undefined', undefined, false, false],
    ['null', null, false, false],
  ];
  for (const [what, data, isRing, isCharger] of cases) {
    assert.equal(ring.isRingManufacturerData(data), isRing, what);
    assert.equal(ring.isChargerManufacturerData(data), isCharger, what);
  }
  assert.equal(ring.isRingManufacturerData(), false);
  assert.equal(ring.isChargerManufacturerData(), false);
});

test('ring MAC, status and battery', () => {
  const cases = [
    // [what, data, mac, status, battery]
    ['kind 1', ringAdv('10'), '11:22:33:44:55:66', { charging: 2, binding: 0, protocolVersion: 1 }, null],
    ['kind 1 battery 100', ringAdv('11', '64'), '11:22:33:44:55:66', { charging: 1, binding: 0, protocolVersion: 1 }, 100],
    ['kind 1 battery 0', ringAdv('14', '00'), '11:22:33:44:55:66', { charging: 2, binding: 1, protocolVersion: 1 }, 0],
    ['kind 1 battery 101', ringAdv('18', '65'), '11:22:33:44:55:66', { charging: 2, binding: 2, protocolVersion: 1 }, null],
    ['binding bits 11', ringAdv('1c'), '11:22:33:44:55:66', { charging: 2, binding: 0, protocolVersion: 1 }, null],
    ['kind 0', ringAdv('00', '32'), null, { charging: 2, binding: 0, protocolVersion: 0 }, null],
    ['kind 2', ringAdv('25', '32'), null, { charging: 1, binding: 1, protocolVersion: 3 }, null],
    ['kind 3', ringAdv('30'), null, { charging: 2, binding: 0 }, null],
    ['charger', chargerAdv(), null, null, null],
    ['undefined', undefined, null, null, null],
    ['null', null, null, null, null],
  ];
  for (const [what, data, mac, status, battery] of cases) {
    assert.equal(ring.parseRingAdvMac(data), mac, what);
    const parsed = ring.parseRingAdvStatus(data);
    assert.deepEqual(parsed, status, what);
    if (status) assert.deepEqual(Object.keys(parsed), Object.keys(status), what);
    assert.equal(ring.parseRingAdvBattery(data), battery, what);
  }
});

test('charger advertisement build', () => {
  const cases = [
    // [what, argument, bytes]
    ['battery alone', { mac: 'AA:BB:CC:DD:EE:FF', battery: 80 }, '31 ff ff ee dd cc bb aa 50 00 ff 00 00 00 00 00 00 00'],
    ['battery 150 is unknown', { mac: 'aa-bb-cc-dd-ee-ff', battery: 150 }, '31 ff ff ee dd cc bb aa ff 00 ff 00 00 00 00 00 00 00'],
    ['everything', { mac: 'AABBCCDDEEFF', battery: 100, charging: 2, ringSeated: true, ringMac: '01:02:03:04:05:06', ringBattery: 42 },
      '31 ff ff ee dd cc bb aa 64 1e 2a 00 06 05 04 03 02 01'],
    ['ring battery over 100', { mac: 'AA:BB:CC:DD:EE:FF', battery: 0, charging: 1, ringBattery: 101 },
      '31 ff ff ee dd cc bb aa 00 11 ff 00 00 00 00 00 00 00'],
    ['zero ring MAC still pairs', { mac: 'AA:BB:CC:DD:EE:FF', battery: 10, ringMac: '00:00:00:00:00:00' },
      '31 ff ff ee dd cc bb aa 0a 08 ff 00 00 00 00 00 00 00'],
    ['undefined keys are absent', { mac: 'AA:BB:CC:DD:EE:FF', battery: 1, charging: undefined, ringMac: undefined },
      '31 ff ff ee dd cc bb aa 01 00 ff 00 00 00 00 00 00 00'],
  ];
  for (const [what, argument, bytes] of cases) {
    const built = ring.buildChargerAdv(argument);
    assert.ok(Buffer.isBuffer(built), what);
    assert.equal(built.toString('hex'), hex(bytes).toString('hex'), what);
  }
});

test('charger advertisement parse and round trip', () => {
  const cases = [
    // [what, build argument, parsed object]
    ['battery alone', { mac: 'AA:BB:CC:DD:EE:FF', battery: 80 },
      { mac: 'AA:BB:CC:DD:EE:FF', charging: 0, ringSeated: false, ringPaired: false, battery: 80 }],
    ['battery unknown', { mac: 'AA:BB:CC:DD:EE:FF', battery: 150 },
      { mac: 'AA:BB:CC:DD:EE:FF', charging: 0, ringSeated: false, ringPaired: false }],
    ['everything', { mac: '0a:1b:2c:3d:4e:5f', battery: 100, charging: 2, ringSeated: true, ringMac: '01-02-03-04-05-06', ringBattery: 42 },
      { mac: '0A:1B:2C:3D:4E:5F', charging: 2, ringSeated: true, ringPaired: true, battery: 100, ringMac: '01:02:03:04:05:06', ringBattery: 42 }],
    ['zero ring MAC', { mac: 'AA:BB:CC:DD:EE:FF', battery: 5, ringMac: '00:00:00:00:00:00', ringBattery: 255 },
      { mac: 'AA:BB:CC:DD:EE:FF', charging: 0, ringSeated: false, ringPaired: true, battery: 5 }],
  ];
  for (const [what, argument, expected] of cases) {
    const parsed = ring.parseChargerAdv(ring.buildChargerAdv(argument));
    assert.deepEqual(parsed, expected, what);
    assert.deepEqual(Object.keys(parsed), Object.keys(expected), what);
  }
  const invalid = [
    ['flags 0x20', chargerAdv({ flags: '20' })],
    ['byte 11 set', chargerAdv({ byte11: '01' })],
    ['charging bits 3', chargerAdv({ flags: '03' })],
    ['17 bytes', chargerAdv().subarray(0, 17)],
    ['19 bytes', Buffer.concat([chargerAdv(), hex('00')])],
    ['ring data', ringAdv('10', '10')],
    ['undefined', undefined],
    ['null', null],
  ];
  for (const [what, data] of invalid) assert.equal(ring.parseChargerAdv(data), null, what);
  assert.notEqual(ring.parseChargerAdv(chargerAdv({ flags: '1c' })), null);
});

test('charger advertisement build failures', () => {
  const cases = [
    // [what, argument, code, message]
    ['charging 3', { mac: 'AA:BB:CC:DD:EE:FF', battery: 1, charging: 3 }, 'InvalidArg', 'invalid charger charging state: 3'],
    ['charging 256', { mac: 'AA:BB:CC:DD:EE:FF', battery: 1, charging: 256 }, 'InvalidArg', 'charger charging is outside the u8 range'],
    ['battery 256 before ringBattery', { mac: 'AA:BB:CC:DD:EE:FF', battery: 256, ringBattery: 300 }, 'InvalidArg',
      'charger battery is outside the u8 range'],
    ['ringBattery 256', { mac: 'AA:BB:CC:DD:EE:FF', battery: 1, ringBattery: 256 }, 'InvalidArg', 'ring battery is outside the u8 range'],
    ['short MAC', { mac: 'AA:BB:CC:DD:EE', battery: 1 }, 'InvalidArg', 'invalid MAC: AA:BB:CC:DD:EE'],
    ['bad ring MAC', { mac: 'AA:BB:CC:DD:EE:FF', battery: 1, ringMac: 'zz' }, 'InvalidArg', 'invalid MAC: zz'],
    ['no mac', { battery: 1 }, 'InvalidArg', 'Missing field `mac`'],
    ['no battery', { mac: 'AA:BB:CC:DD:EE:FF' }, 'InvalidArg', 'Missing field `battery`'],
    ['battery as string', { mac: 'AA:BB:CC:DD:EE:FF', battery: '80' }, 'NumberExpected',
      'Failed to convert a JavaScript String value to an unsigned 32-bit integer on NativeChargerAdvBuild.battery'],
    ['mac null', { mac: null, battery: 1 }, 'StringExpected',
      'Failed to convert the JavaScript value `null` to a UTF-8 string on NativeChargerAdvBuild.mac'],
    ['ringSeated 1', { mac: 'AA:BB:CC:DD:EE:FF', battery: 1, ringSeated: 1 }, 'BooleanExpected',
      'Failed to convert a JavaScript value to a boolean on NativeChargerAdvBuild.ringSeated'],
    ['no object', undefined, 'ObjectExpected', 'Failed to get property'],
    ['null', null, 'ObjectExpected', 'Failed to get property'],
  ];
  for (const [what, argument, code, message] of cases) {
    expectThrows(() => ring.buildChargerAdv(argument), code, message, what);
  }
});

test('toScanDevice builds the exact object', () => {
  const mfr = ringAdv('10');
  const ringDevice = ring.toScanDevice('A', 'R', -60, mfr);
  assert.deepEqual(Object.keys(ringDevice), ['id', 'name', 'rssi', 'isRing', 'isCharger', 'manufacturerData',
    'bindingIndicatorBit', 'communicationProtocolVersion', 'chargingIndicator', 'stepAccumulation']);
  assert.deepEqual(ringDevice, {
    id: 'A', name: 'R', rssi: -60, isRing: true, isCharger: false, manufacturerData: mfr,
    bindingIndicatorBit: 0, communicationProtocolVersion: 1, chargingIndicator: 2, stepAccumulation: false,
  });
  assert.ok(Buffer.isBuffer(ringDevice.manufacturerData));
  for (const key of Object.keys(ringDevice)) {
    const d = Object.getOwnPropertyDescriptor(ringDevice, key);
    assert.ok(d.writable && d.enumerable && d.configurable, key);
  }

  const cases = [
    // [what, name, data, expected beyond id/name/rssi]
    ['no data', 'R', undefined, { isRing: false, isCharger: false }],
    ['null data', 'R', null, { isRing: false, isCharger: false }],
    ['nameless ring keeps its fields', '', mfr,
      { isRing: false, isCharger: false, manufacturerData: mfr, bindingIndicatorBit: 0, communicationProtocolVersion: 1,
        chargingIndicator: 2, stepAccumulation: false }],
    ['kind 2', 'R', ringAdv('25'),
      { isRing: false, isCharger: false, manufacturerData: ringAdv('25'), bindingIndicatorBit: 1, communicationProtocolVersion: 3,
        chargingIndicator: 1, stepAccumulation: true }],
    ['kind 3 has no ring fields', 'R', ringAdv('30'), { isRing: false, isCharger: false, manufacturerData: ringAdv('30') }],
    ['charger', 'C', chargerAdv(), { isRing: false, isCharger: true, manufacturerData: chargerAdv() }],
    ['nameless charger', '', chargerAdv(), { isRing: false, isCharger: false, manufacturerData: chargerAdv() }],
    ['empty data', 'R', Buffer.alloc(0), { isRing: false, isCharger: false, manufacturerData: Buffer.alloc(0) }],
  ];
  for (const [what, name, data, rest] of cases) {
    const device = ring.toScanDevice('id', name, -1, data);
    const expected = { id: 'id', name, rssi: -1, ...rest };
    assert.deepEqual(device, expected, what);
    assert.deepEqual(Object.keys(device), Object.keys(expected), what);
  }
  assert.notEqual(ring.toScanDevice('A', 'R', 0, mfr), ring.toScanDevice('A', 'R', 0, mfr));
});

test('toScanDevice argument checks', () => {
  assert.equal(ring.toScanDevice('A', 'R', -32768).rssi, -32768);
  assert.equal(ring.toScanDevice('A', 'R', 32767).rssi, 32767);
  const cases = [
    // [what, args, code, message]
    ['rssi 32768', ['A', 'R', 32768], 'InvalidArg', 'rssi is outside the i16 range'],
    ['rssi -32769', ['A', 'R', -32769], 'InvalidArg', 'rssi is outside the i16 range'],
    ['rssi as string', ['A', 'R', '-60'], 'NumberExpected', 'Failed to convert a JavaScript String value to a signed 32-bit integer'],
    ['rssi missing', ['A', 'R'], 'NumberExpected', 'Failed to convert a JavaScript Undefined value to a signed 32-bit integer'],
    ['id as number', [1, 'R', 0], 'StringExpected', 'Failed to convert the JavaScript value `1` to a UTF-8 string'],
    ['name as object', ['A', {}, 0], 'StringExpected', 'Failed to convert the JavaScript value `Object` to a UTF-8 string'],
    ['data as string', ['A', 'R', 0, '10ff'], 'InvalidArg', 'Failed to create reference from Buffer'],
    ['data as object', ['A', 'R', 0, {}], 'InvalidArg', 'Failed to get Buffer pointer and length'],
    ['bad id before bad rssi', [null, 'R', 99999], 'StringExpected', 'Failed to convert the JavaScript value `null` to a UTF-8 string'],
  ];
  for (const [what, args, code, message] of cases) expectThrows(() => ring.toScanDevice(...args), code, message, what);
});

test('every manufacturer-data function refuses what is not a Buffer', () => {
  const fns = ['parseChargerAdv', 'parseRingAdvMac', 'parseRingAdvStatus', 'parseRingAdvBattery',
    'isRingManufacturerData', 'isChargerManufacturerData'];
  for (const fn of fns) {
    expectThrows(() => ring[fn]('10ff665544332211'), 'InvalidArg', 'Failed to create reference from Buffer', fn);
    expectThrows(() => ring[fn](42), 'InvalidArg', 'Failed to create reference from Buffer', fn);
    expectThrows(() => ring[fn]([0x10, 0xff]), 'InvalidArg', 'Failed to get Buffer pointer and length', fn);
  }
});
