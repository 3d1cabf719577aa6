'use strict';
// NobleTransport over the virtual radio: frames written as they are (up to the 512-byte value
// limit), notifications handed over as they come, disconnect reports, cancellation and the
// callbacks' rules. One radio for the file, its scenario reset after each case; one transport per
// case.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile, centralIds, newCentral, noNewCentral, opsOf } = require('../../tests/js/virtual_radio');
const { collect } = require('../../tests/js/collect');
const { throwsCoded } = require('../../tests/js/assertions');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const BARE = '33333333-4444-5555-6666-777777777777';
const { RING_SERVICE: SERVICE, RING_RX: RX } = require('../../tests/js/ring_uuids');
const scenario = {
  adapters: [{ state: 'on' }],
  peripherals: [
    { id: RING, kind: 'ring', name: 'RING-A1B2', mac: '11:22:33:44:55:66', battery: 80, model: { kind: 'ring' } },
    // A ring whose service has no TX characteristic.
    { id: BARE, kind: 'ring', name: 'RING-BARE', mac: '66:55:44:33:22:11',
      gatt: [{ service: SERVICE,
        characteristics: [{ uuid: RX, properties: ['notify'] }] }] },
  ],
};
const WAIT_MS = 20000;
const BATTERY_QUERY = Buffer.from([0x00, 0x07, 0x12, 0x00]);
const CANCELLED = 'GATT connection attempt was cancelled';

let radio;
let ringlink;
radioForFile(scenario, (r, m) => {
  radio = r;
  ringlink = m;
}, { resetAfterEach: true });

const fast = () => new ringlink.NobleTransport({ discoverDelayMs: 0 });

test('the class: eleven members, refused without new', () => {
  const proto = Object.getOwnPropertyNames(ringlink.NobleTransport.prototype).sort();
  assert.deepEqual(proto, ['close', 'connect', 'constructor', 'disconnect', 'onDisconnect', 'onError', 'onNotify',
    'readRssi', 'scan', 'stopScan', 'writeCommand']);
  assert.throws(() => ringlink.NobleTransport(), (e) => e instanceof Error && typeof e.code === 'string');
});

test('round trip: a written battery query is answered through onNotify; drops are reported once', async () => {
  const t = fast();
  const notes = collect();
  // The arguments of each disconnect report.
  const disconnects = collect();
  t.onNotify(notes.push);
  t.onDisconnect((...args) => disconnects.push(args));
  assert.equal(await t.connect(RING), undefined);
  assert.equal(await t.writeCommand(BATTERY_QUERY), undefined);
  const [reply] = await notes.until((seen) => seen.length >= 1, 'the battery reply');
  assert.ok(Buffer.isBuffer(reply));
  assert.deepEqual([...reply], [0x00, 0x07, 0x12, 0x00, 80]);

  // The ring drops the link: one report (a second one would come before the reply over the next
  // link, which follows the drop on the wire).
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await radio.control.wait({ unlinked: RING }, WAIT_MS);
  await disconnects.until((seen) => seen.length >= 1, 'the report of the drop');

  // Our own disconnect, and a second connect to the same ring over a live link: no report.
  await t.connect(RING);
  await t.connect(RING);
  await t.writeCommand(BATTERY_QUERY);
  await notes.until((seen) => seen.length >= 2, 'a reply over the new link');
  assert.equal(disconnects.seen.length, 1);
  await t.disconnect();

  // A second connect to the same ring whose old link's release the radio confirms late: the late
  // event is no loss of the new link, and a real drop afterwards is still reported.
  await t.connect(RING);
  await radio.control.request({ op: 'fault', rule: { op: 'disconnect', action: 'lateEvent', ms: 600, times: 1 } });
  await t.connect(RING);
  // The next reply is held back as long as the late event and asked for after it, so it follows
  // that event on the wire; a write after it still finds the new link up.
  await radio.control.request({ op: 'fault', rule: { op: 'notification', action: 'delay', ms: 600, times: 1 } });
  await t.writeCommand(BATTERY_QUERY);
  await notes.until((seen) => seen.length >= 3, 'a reply after the late event');
  await t.writeCommand(BATTERY_QUERY);
  await notes.until((seen) => seen.length >= 4, 'a reply over the new link');
  assert.equal(disconnects.seen.length, 1);
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await disconnects.until((seen) => seen.length >= 2, 'the report of the real drop');
  assert.equal(disconnects.seen.length, 2);
  assert.ok(disconnects.seen.every((args) => args.length === 0), 'a report has no arguments');
  await t.close();
});

test('a write over 512 bytes is refused before it is sent; the link stays up (both transport classes)', async () => {
  const limitText = (n) => `GATT write of ${n} bytes refused: a characteristic value holds at most 512 bytes`;
  const classes = [
    ['NobleTransport', () => fast()],
    ['ReconnectingTransport', () => new ringlink.ReconnectingTransport({ backoffMs: 50 })],
  ];
  for (const [name, make] of classes) {
    const t = make();
    const notes = collect();
    const disconnects = collect();
    t.onNotify(notes.push);
    t.onDisconnect(() => disconnects.push(true));
    await t.connect(RING);
    let replies = 0;
    for (const bytes of [512, 513, 600, 16 * 1024 * 1024]) {
      const frame = Buffer.alloc(bytes);
      frame[2] = 0x7E; // a command the ring does not answer
      if (bytes <= 512) {
        assert.equal(await t.writeCommand(frame), undefined, `${name}: ${bytes} bytes`);
      } else {
        await assert.rejects(t.writeCommand(frame), { code: 'GenericFailure', message: limitText(bytes) },
          `${name}: ${bytes} bytes`);
      }
      // The link is up: a battery query is answered over it.
      await t.writeCommand(BATTERY_QUERY);
      replies += 1;
      await notes.until((seen) => seen.length >= replies, `${name}: a reply after ${bytes} bytes`);
    }
    assert.equal(disconnects.seen.length, 0, `${name}: no link was lost`);
    const log = await radio.control.request({ op: 'log', clear: true });
    const written = log.clients.flatMap((c) => c.log).filter((e) => e.op === 'write').map((e) => e.value.length / 2);
    assert.deepEqual(written, [512, 4, 4, 4, 4], `${name}: only what fits went to the radio`);
    await t.close();
  }
});

test('connect refusals: a second connect, and disconnect during a held connect', async () => {
  await radio.control.request({ op: 'fault', rule: { op: 'connect', action: 'never', times: 1 } });
  const t = fast();
  const first = t.connect(RING);
  first.catch(() => {});
  await radio.control.wait({ log: { op: 'connect' } }, WAIT_MS);
  await assert.rejects(t.connect(RING), {
    code: 'InvalidArg',
    message: 'a NobleTransport connect attempt is already in progress',
  });
  assert.equal(await t.disconnect(), undefined);
  await assert.rejects(first, { code: 'GenericFailure', message: CANCELLED });
  await t.close();
});

test('a connect right after disconnect succeeds while the old clean-up is held back', async () => {
  // The cancelled connect's clean-up disconnect is answered late; the new connect waits for the
  // link and then runs undisturbed.
  await radio.control.request({ op: 'fault', rule: { op: 'connect', action: 'never', times: 1 } });
  await radio.control.request({ op: 'fault', rule: { op: 'disconnect', action: 'delay', ms: 800, times: 1 } });
  const t = fast();
  const first = t.connect(RING);
  first.catch(() => {});
  await radio.control.wait({ log: { op: 'connect' } }, WAIT_MS);
  const disconnecting = t.disconnect();
  // The disconnect has taken the signal out; the old connect's clean-up is still held back.
  await radio.control.wait({ log: { op: 'disconnect' } }, WAIT_MS);
  const second = t.connect(RING);
  await assert.rejects(first, { code: 'GenericFailure', message: CANCELLED });
  assert.equal(await second, undefined);
  await disconnecting;
  await radio.control.wait({ linked: RING }, WAIT_MS);
  const notes = collect();
  t.onNotify(notes.push);
  await t.writeCommand(BATTERY_QUERY);
  await notes.until((seen) => seen.length >= 1, 'a reply over the new link');
  await t.close();
});

test('a cancelled connect whose clean-up fails reports both', async () => {
  await radio.control.request({ op: 'fault', rule: { op: 'discover', action: 'never', times: 1 } });
  await radio.control.request({
    op: 'fault', rule: { op: 'disconnect', action: 'fail', error: { kind: 'Other', text: 'radio says no' }, times: 0 },
  });
  const t = fast();
  const connecting = t.connect(RING);
  connecting.catch(() => {});
  await radio.control.wait({ log: { op: 'discover' } }, WAIT_MS);
  const disconnecting = t.disconnect();
  disconnecting.catch(() => {});
  await assert.rejects(connecting, (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.match(e.message, /^GATT connection attempt was cancelled; GATT connect cleanup failed: .*radio says no/);
    return true;
  });
  await radio.control.request({ op: 'clearFaults' });
  await t.close();
});

test('fault table: each failure with its exact display', async (t) => {
  const cases = [
    {
      name: 'adapter off',
      scenario: { ...scenario, adapters: [{ state: 'off' }] },
      options: { discoverDelayMs: 0 },
      device: RING,
      message: 'RadioOff: Bluetooth is off (state=poweredOff); turn it on in system settings',
    },
    {
      name: 'refused connect',
      fault: { op: 'connect', action: 'fail', error: { kind: 'Other', text: 'link refused' }, times: 0 },
      options: { discoverDelayMs: 0 },
      device: RING,
      message: 'link refused',
    },
    {
      name: 'connect time-out',
      fault: { op: 'connect', action: 'never', times: 0 },
      options: { discoverDelayMs: 0, connectTimeoutMs: 300 },
      device: RING,
      message: `timed out connecting to BLE device (300ms): ${RING}`,
    },
    {
      name: 'ring without TX',
      options: { discoverDelayMs: 0 },
      device: BARE,
      message: 'TX write characteristic not found',
    },
    {
      name: 'drop during subscribe',
      fault: { op: 'subscribe', action: 'drop', times: 1 },
      options: { discoverDelayMs: 0 },
      device: RING,
      message: 'SessionInvalid: peripheral dropped the link',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await radio.control.request({ op: 'reset' });
      if (c.scenario) await radio.control.request({ op: 'load', scenario: c.scenario });
      if (c.fault) await radio.control.request({ op: 'fault', rule: c.fault });
      const transport = new ringlink.NobleTransport(c.options);
      await assert.rejects(transport.connect(c.device), (e) => {
        assert.equal(e.code, 'GenericFailure');
        if (c.message instanceof RegExp) assert.match(e.message, c.message);
        else assert.equal(e.message, c.message);
        return true;
      });
      await transport.close();
    });
  }
});

test('scan hands ScanDevice objects over; a second scan is refused; stopScan as first call', async () => {
  const before = await centralIds(radio);
  const t = fast();
  assert.equal(await t.stopScan(), undefined);
  const client = await newCentral(radio, before);
  const devices = collect();
  await t.scan(devices.push);
  await assert.rejects(t.scan(() => {}), {
    code: 'GenericFailure',
    message: 'scan already started; call stopScan() first',
  });
  const seen = await devices.until((s) => s.some((d) => d.id === RING), 'the ring');
  const ring = seen.find((d) => d.id === RING);
  assert.deepEqual(ring, ringlink.toScanDevice(ring.id, ring.name, ring.rssi, ring.manufacturerData));
  assert.equal(ring.isRing, true);
  await t.stopScan();
  const ops = await opsOf(radio, client);
  assert.equal(ops.filter((op) => op === 'startScan').length, 1);
  assert.ok(ops.includes('stopScan'));
  await t.close();
});

test('close, disconnect and readRssi as first calls; refusals after close', async () => {
  const before = await centralIds(radio);
  const a = fast();
  assert.equal(await a.disconnect(), undefined);
  assert.equal(await a.close(), undefined);
  assert.equal(await a.close(), undefined);
  assert.equal(await a.disconnect(), undefined);
  for (const call of [() => a.scan(() => {}), () => a.stopScan(), () => a.connect(RING),
    () => a.writeCommand(BATTERY_QUERY)]) {
    await assert.rejects(call(), { code: 'Closing', message: 'NobleTransport is closed' });
  }
  await assert.rejects(a.readRssi(), {
    code: 'Unsupported',
    message: 'underlying transport does not support live RSSI; use the last advertised RSSI',
  });
  // The setters still work after close.
  assert.equal(a.onError(() => {}), undefined);
  await noNewCentral(radio, before);
});

test('argument conversions throw at once', () => {
  const t = fast();
  throwsCoded(() => t.connect(42), 'StringExpected', /./, 'connect(42)');
  throwsCoded(() => t.writeCommand('00'), 'InvalidArg', /./, 'writeCommand(string)');
  throwsCoded(() => t.scan(5), 'FunctionExpected', /./, 'scan(5)');
  throwsCoded(() => t.onNotify('x'), 'FunctionExpected', /./, 'onNotify(x)');
  const other = new ringlink.RingScanner();
  throwsCoded(() => t.readRssi.call(other), 'InvalidArg',
    'Failed to unwrap exclusive reference of `NativeNobleTransport` type from napi value', 'readRssi on a RingScanner');
});

test('callbacks: the 65th pending notification goes to onError; a throwing callback changes nothing', async () => {
  const t = fast();
  // Each notification delivered ({ bytes }) or reported as dropped ({ error }), in arrival order.
  const outcomes = collect();
  t.onError((error) => outcomes.push({ error }));
  t.onNotify((bytes) => {
    outcomes.push({ bytes });
    throw new Error('listener failure');
  });
  const calls = () => outcomes.seen.filter((o) => o.bytes).length;
  const errors = () => outcomes.seen.filter((o) => o.error).map((o) => o.error);
  await t.connect(RING);
  // The requests leave now; the JavaScript thread then stays busy while the notifications arrive.
  const requests = [];
  for (let i = 0; i < 70; i += 1) {
    requests.push(radio.control.request({ op: 'inject', event: 'notify', peripheral: RING, char: RX, value: '00071200' }));
  }
  const end = Date.now() + 1500;
  while (Date.now() < end) {
    // busy: no callback runs
  }
  await Promise.all(requests);
  // Every notification is either delivered or reported as dropped.
  await outcomes.until((s) => s.length >= 70, 'every notification delivered or reported');
  assert.ok(errors()[0] instanceof Error);
  assert.equal(errors()[0].message, 'notify callback queue full');
  assert.ok(calls() <= 64, `calls: ${calls()}`);
  assert.equal(calls() + errors().length, 70);
  assert.ok(errors().every((e) => e.message === 'notify callback queue full'));
  // The throwing callback did not stop deliveries: the reply comes next, and nothing before it.
  const before = calls();
  await t.writeCommand(BATTERY_QUERY);
  await outcomes.until((s) => s.some((o) => o.bytes && o.bytes.length === 5), 'the battery reply');
  assert.equal(calls(), before + 1);
  await t.close();
});

test('only the latest onNotify callback is called; after close notify and disconnect are not', async () => {
  const t = fast();
  let old = 0;
  const notes = collect();
  let disconnects = 0;
  const errors = [];
  t.onNotify(() => { old += 1; });
  t.onNotify(notes.push);
  t.onDisconnect(() => { disconnects += 1; });
  t.onError((e) => errors.push(e));
  await t.connect(RING);
  await t.writeCommand(BATTERY_QUERY);
  await notes.until((s) => s.length >= 1, 'a reply');
  assert.equal(old, 0);
  // A second transport on the same ring witnesses the drop after the close.
  const witness = fast();
  const witnessed = collect();
  witness.onDisconnect(() => witnessed.push(true));
  await witness.connect(RING);
  await t.close();
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await witnessed.until((s) => s.length >= 1, 'the drop, reported to the witness');
  assert.equal(notes.seen.length, 1);
  assert.equal(disconnects, 0);
  assert.deepEqual(errors, []);
  await witness.close();
});
