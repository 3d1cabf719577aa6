'use strict';
// NobleTransport over the virtual radio: frames written as they are, notifications handed over
// as they come, disconnect reports, cancellation and the callbacks' rules. One radio for the
// file, its scenario reset after each case; one transport per case.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile } = require('../../tests/js/virtual_radio');
const { collect, sleep } = require('../../tests/js/collect');
const { throwsCoded } = require('../../tests/js/assertions');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const BARE = '33333333-4444-5555-6666-777777777777';
const SERVICE = '7a1e0001-5c3b-4d2f-9e61-2b8f4c0d9a17';
const RX = '7a1e0003-5c3b-4d2f-9e61-2b8f4c0d9a17';
const scenario = {
  adapters: [{ state: 'on' }],
  peripherals: [
    { id: RING, kind: 'ring', name: 'R02_A1B2', mac: '11:22:33:44:55:66', battery: 80, model: { kind: 'ring' } },
    // A ring whose service has no TX characteristic.
    { id: BARE, kind: 'ring', name: 'R02_BARE', mac: '66:55:44:33:22:11',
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

async function centralIds() {
  const reply = await radio.control.request({ op: 'clients' });
  return new Set(reply.clients.filter((c) => c.role === 'central').map((c) => c.client));
}
async function newCentral(before) {
  const fresh = [...(await centralIds())].filter((id) => !before.has(id));
  assert.equal(fresh.length, 1, `one new central client expected, got ${fresh}`);
  return fresh[0];
}
async function opsOf(client) {
  const reply = await radio.control.log(client);
  return reply.clients[0].log.map((e) => e.op);
}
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
  let disconnects = 0;
  t.onNotify(notes.push);
  t.onDisconnect((...args) => {
    assert.equal(args.length, 0);
    disconnects += 1;
  });
  assert.equal(await t.connect(RING), undefined);
  assert.equal(await t.writeCommand(BATTERY_QUERY), undefined);
  const [reply] = await notes.until((seen) => seen.length >= 1, 'the battery reply');
  assert.ok(Buffer.isBuffer(reply));
  assert.deepEqual([...reply], [0x00, 0x07, 0x12, 0x00, 80]);

  // The ring drops the link: one report.
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await radio.control.wait({ unlinked: RING }, WAIT_MS);
  const deadline = Date.now() + WAIT_MS;
  while (disconnects === 0 && Date.now() < deadline) await sleep(20);
  await sleep(200);
  assert.equal(disconnects, 1);

  // Our own disconnect, and a second connect to the same ring over a live link: no report.
  await t.connect(RING);
  await t.connect(RING);
  await t.writeCommand(BATTERY_QUERY);
  await notes.until((seen) => seen.length >= 2, 'a reply over the new link');
  await t.disconnect();
  await sleep(300);
  assert.equal(disconnects, 1);

  // A second connect to the same ring whose old link's release the radio confirms late: the late
  // event is no loss of the new link, and a real drop afterwards is still reported.
  await t.connect(RING);
  await radio.control.request({ op: 'fault', rule: { op: 'disconnect', action: 'lateEvent', ms: 600, times: 1 } });
  await t.connect(RING);
  await sleep(1200);
  assert.equal(disconnects, 1);
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  const again = Date.now() + WAIT_MS;
  while (disconnects === 1 && Date.now() < again) await sleep(20);
  assert.equal(disconnects, 2);
  await t.close();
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
  const before = await centralIds();
  const t = fast();
  assert.equal(await t.stopScan(), undefined);
  const client = await newCentral(before);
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
  const ops = await opsOf(client);
  assert.equal(ops.filter((op) => op === 'startScan').length, 1);
  assert.ok(ops.includes('stopScan'));
  await t.close();
});

test('close, disconnect and readRssi as first calls; refusals after close', async () => {
  const before = await centralIds();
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
  assert.deepEqual([...(await centralIds())].filter((id) => !before.has(id)), [], 'no link was built');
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
  const errors = collect();
  t.onError(errors.push);
  let calls = 0;
  t.onNotify(() => {
    calls += 1;
    throw new Error('listener failure');
  });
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
  const seen = await errors.until((s) => s.length >= 1, 'the queue-full report');
  assert.ok(seen[0] instanceof Error);
  assert.equal(seen[0].message, 'notify callback queue full');
  await sleep(300);
  // Every notification was either delivered or reported as dropped.
  assert.ok(calls <= 64, `calls: ${calls}`);
  assert.equal(calls + errors.seen.length, 70);
  assert.ok(errors.seen.every((e) => e.message === 'notify callback queue full'));
  // The throwing callback did not stop deliveries.
  const before = calls;
  await t.writeCommand(BATTERY_QUERY);
  const deadline = Date.now() + WAIT_MS;
  while (calls === before && Date.now() < deadline) await sleep(20);
  assert.equal(calls, before + 1);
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
  await t.close();
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await sleep(300);
  assert.equal(notes.seen.length, 1);
  assert.equal(disconnects, 0);
  assert.deepEqual(errors, []);
});
