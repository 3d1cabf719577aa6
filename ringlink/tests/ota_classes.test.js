'use strict';
// NordicDfuBackend and RingOtaController without a radio: constructors and their option errors,
// the two synchronous helpers, the argument errors of update, the updates that fail without
// Bluetooth, and a native Nordic update on a machine without an adapter. RING_VIRTUAL_RADIO is
// never set in this process, so the module sees no adapter.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('../../tests/js/module_path');

delete process.env.RING_VIRTUAL_RADIO;
const { NordicDfuBackend, RingOtaController } = load('ringlink');

const PLACEHOLDER_START = 'Nordic DFU flashing is not built in: this placeholder never writes firmware.';
const unsupported = (name, description) =>
  `OTA scheme "${name}" (${description}) is not supported on desktop: it depends on a vendor-closed flashing ` +
  'library, and no open-source desktop equivalent exists. Only the Nordic Secure DFU path is available on desktop. ' +
  'If this is a Nordic DFU zip, pass "NORDIC".';
const AMBIQ = 'Ambiq AMOTA (Apollo MCU private OTA, implemented via AmotaUtils)';
const unknown = (quoted) =>
  `OTA scheme selector ${quoted} is not recognised: it is not a device version or a firmware file name. Pass NORDIC ` +
  'for the Nordic Secure DFU path; AMBIQ and PHY are recognised selectors but their vendor-closed backends are not ' +
  'implemented here, so they always fail. Selectors are case-insensitive and trimmed. No DFU backend was selected.';

function throwsWith(fn, code, suffix, what) {
  assert.throws(fn, (e) => {
    assert.equal(e.code, code, `${what}: ${e.message}`);
    if (suffix) assert.ok(e.message.endsWith(suffix), `${what}: ${e.message}`);
    return true;
  }, what);
}

test('both classes refuse a call without new', () => {
  for (const [cls, name] of [[NordicDfuBackend, 'NordicDfuBackend'], [RingOtaController, 'RingOtaController']]) {
    throwsWith(() => cls({}), 'InvalidArg', `Class constructor ${name} cannot be invoked without 'new'`, name);
  }
});

test('NordicDfuBackend keeps its options and answers deviceId', () => {
  assert.equal(new NordicDfuBackend().deviceId(), null);
  assert.equal(new NordicDfuBackend(null).deviceId(), null);
  assert.equal(new NordicDfuBackend({}).deviceId(), null);
  assert.equal(new NordicDfuBackend({ deviceId: 'ring-1', scanTimeoutMs: 0 }).deviceId(), 'ring-1');
  const cases = [
    [{ deviceId: 5 }, 'StringExpected', ' on NativeNordicDfuBackendOptions.deviceId'],
    [{ deviceId: null }, 'StringExpected', ' on NativeNordicDfuBackendOptions.deviceId'],
    [{ scanTimeoutMs: 'x' }, 'NumberExpected', ' on NativeNordicDfuBackendOptions.scanTimeoutMs'],
    [{ bootloaderName: 1 }, 'StringExpected', ' on NativeNordicDfuBackendOptions.bootloaderName'],
    [{ gattOperationTimeoutMs: true }, 'NumberExpected', ' on NativeNordicDfuBackendOptions.gattOperationTimeoutMs'],
  ];
  for (const [options, code, suffix] of cases) {
    throwsWith(() => new NordicDfuBackend(options), code, suffix, JSON.stringify(options));
  }
  // The unwrap: a plain object, or an instance of the other class, is no NordicDfuBackend.
  const deviceId = NordicDfuBackend.prototype.deviceId;
  assert.throws(() => deviceId.call({}), /Failed to unwrap exclusive reference of `NativeNordicDfuBackend` type/);
  assert.throws(() => deviceId.call(new RingOtaController()), /NativeNordicDfuBackend/);
});

test('RingOtaController options: errors, precedence and the native flag', () => {
  const errors = [
    [{ nativeNordic: 1 }, 'BooleanExpected', ' on NativeRingOtaControllerOptions.nativeNordic'],
    [{ nativeNordic: null }, 'BooleanExpected', ' on NativeRingOtaControllerOptions.nativeNordic'],
    [{ nordicBackend: null }, 'ObjectExpected', ' on NativeRingOtaControllerOptions.nordicBackend'],
    [{ nordicBackend: 'x' }, 'ObjectExpected', ' on NativeRingOtaControllerOptions.nordicBackend'],
    [{ nordicBackend: { deviceId: 1 } }, 'StringExpected',
      ' on NativeNordicDfuBackendOptions.deviceId on NativeRingOtaControllerOptions.nordicBackend'],
    [{ nordicBackend: { discoverDelayMs: '0' } }, 'NumberExpected',
      ' on NativeNordicDfuBackendOptions.discoverDelayMs on NativeRingOtaControllerOptions.nordicBackend'],
    [{ deviceId: 7 }, 'StringExpected', ' on NativeRingOtaControllerOptions.deviceId'],
    [{ deviceId: null }, 'StringExpected', ' on NativeRingOtaControllerOptions.deviceId'],
    [{ buttonlessTimeoutMs: {} }, 'NumberExpected', ' on NativeRingOtaControllerOptions.buttonlessTimeoutMs'],
    // The keys are read in order: nativeNordic first, then nordicBackend, then the top level.
    [{ deviceId: 7, nordicBackend: { deviceId: 1 } }, 'StringExpected', ' on NativeRingOtaControllerOptions.nordicBackend'],
  ];
  for (const [options, code, suffix] of errors) {
    throwsWith(() => new RingOtaController(options), code, suffix, JSON.stringify(options));
  }

  // undefined keys are absent; the flag follows nativeNordic, else nordicBackend and the top-level ids.
  const flags = [
    [undefined, 'placeholder'],
    [null, 'placeholder'],
    [{}, 'placeholder'],
    [{ deviceId: undefined, nordicBackend: undefined, nativeNordic: undefined }, 'placeholder'],
    [{ deviceId: 'ring' }, 'native-nordic'],
    [{ bootloaderDeviceId: 'boot' }, 'native-nordic'],
    [{ bootloaderName: 'RingDFU', scanTimeoutMs: 100 }, 'placeholder'],
    [{ nordicBackend: {} }, 'native-nordic'],
    [{ nordicBackend: {}, nativeNordic: false }, 'placeholder'],
    [{ deviceId: 'ring', nativeNordic: false }, 'placeholder'],
    [{ nativeNordic: true }, 'native-nordic'],
  ];
  for (const [options, answer] of flags) {
    assert.equal(new RingOtaController(options).backendForScheme('nordic'), answer, JSON.stringify(options));
  }
});

test('backendForScheme is exact; schemeForVersion trims and folds', () => {
  const native = new RingOtaController({ deviceId: 'ring' });
  const plain = new RingOtaController();
  for (const scheme of ['NORDIC', ' nordic', 'nordic ', 'Nordic', 'ambiq', 'phy', '', 'unknown']) {
    assert.equal(native.backendForScheme(scheme), 'unsupported', scheme);
    assert.equal(plain.backendForScheme(scheme), 'unsupported', scheme);
  }
  const versions = [
    [' NORDIC ', 'nordic'], ['nordic', 'nordic'], ['\tNoRdIc\n', 'nordic'], ['\u3000nordic\u3000', 'nordic'],
    ['AMBIQ', 'ambiq'], ['phy', 'phy'], ['', 'unknown'], ['nordic1', 'unknown'], ['n\u00f3rdic', 'unknown'],
    ['NORD\u0130C', 'unknown'], ['1.2.3', 'unknown'], ['app.zip', 'unknown'],
  ];
  for (const [version, scheme] of versions) assert.equal(plain.schemeForVersion(version), scheme, version);
  throwsWith(() => plain.schemeForVersion(3), 'StringExpected', null, 'number');
  throwsWith(() => plain.backendForScheme(), 'StringExpected', null, 'missing');
  assert.throws(() => RingOtaController.prototype.schemeForVersion.call({}, 'x'),
    /Failed to unwrap exclusive reference of `NativeRingOtaController` type/);
});

test('update: argument errors are thrown before any promise', () => {
  const c = new RingOtaController({ deviceId: 'ring' });
  const zip = Buffer.from([1, 2, 3]);
  throwsWith(() => c.update(1, zip), 'StringExpected', null, 'selector');
  throwsWith(() => c.update(undefined, zip), 'StringExpected', null, 'no selector');
  assert.throws(() => c.update('nordic', 'zip'), (e) => typeof e.code === 'string', 'firmware');
  assert.throws(() => c.update('nordic'), (e) => typeof e.code === 'string', 'no firmware');
  throwsWith(() => c.update('nordic', zip, 5), 'FunctionExpected', null, 'progress');
  throwsWith(() => c.update('nordic', zip, {}), 'FunctionExpected', null, 'progress object');
  assert.throws(() => RingOtaController.prototype.update.call({}, 'nordic', zip),
    /Failed to unwrap exclusive reference of `NativeRingOtaController` type/);
});

async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail('the update resolved');
}

test('updates that fail without Bluetooth report nothing', async () => {
  const zip = Buffer.from('not a package');
  let reports = 0;
  const progress = () => { reports += 1; };
  const native = new RingOtaController({ deviceId: 'ring' });
  const cases = [
    [new RingOtaController(), 'nordic', (m) => m.startsWith(PLACEHOLDER_START) && m.length === 444],
    [new RingOtaController({}), ' NORDIC ', (m) => m.startsWith(PLACEHOLDER_START)],
    [new RingOtaController({ nordicBackend: {}, nativeNordic: false }), 'nordic', (m) => m.startsWith(PLACEHOLDER_START)],
    [native, 'AMBIQ', (m) => m === unsupported('ambiq', AMBIQ)],
    [native, 'phy', (m) => {
      const description = /^OTA scheme "phy" \((Phy OTACore \(vendor-closed [^ ]{14}\))\) is not/.exec(m);
      return description !== null && description[1].length === 42 && m === unsupported('phy', description[1]);
    }],
    [native, ' nordic1\t', (m) => m === unknown('" nordic1\\t"')],
    [native, 'say "x"\\\u0301\u200b\u0378\u00e9', (m) => m === unknown('"say \\"x\\"\\\\\\u{301}\\u{200b}\\u{378}\u00e9"')],
    [native, '', (m) => m === unknown('""')],
  ];
  for (const [controller, selector, check] of cases) {
    const e = await rejection(controller.update(selector, zip, progress));
    assert.ok(e instanceof Error);
    assert.equal(e.code, 'GenericFailure', selector);
    assert.ok(check(e.message), `${JSON.stringify(selector)}: ${e.message}`);
  }
  await new Promise((r) => setImmediate(r));
  assert.equal(reports, 0);
});

test('a native Nordic update without an adapter', async () => {
  const c = new RingOtaController({ deviceId: 'ring', discoverDelayMs: 0 });
  const e = await rejection(c.update('nordic', Buffer.from('zip'), null));
  assert.equal(e.code, 'GenericFailure');
  assert.equal(e.message, 'no usable Bluetooth adapter found');
});
