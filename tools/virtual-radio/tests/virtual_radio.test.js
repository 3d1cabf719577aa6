'use strict';
// The simulator's JavaScript launcher (tools/virtual-radio/launcher.js): spawn, control client, a
// central on the wire, stop.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const { once } = require('node:events');
const { spawnSync } = require('node:child_process');
const { startVirtualRadio, lines } = require('../launcher');
const { modulePath } = require('../../../tests/js/module_path');
const { collect } = require('../../../tests/js/collect');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const { RING_TX: TX, RING_RX: RX } = require('../../../tests/js/ring_uuids');

const scenario = {
  peripherals: [
    {
      id: RING, kind: 'ring', name: 'RING-A1B2', mac: '11:22:33:44:55:66', battery: 80, intervalMs: 50,
      model: { kind: 'responder', rules: [{ prefix: '50', reply: '4e00', echo: true }] },
    },
  ],
};

// A bare central on the wire: requests with ids, events collected.
async function central(socketPath) {
  const socket = net.createConnection(socketPath);
  await once(socket, 'connect');
  const events = collect(3000);
  const waiters = new Map();
  let nextId = 1;
  lines(socket, (line) => {
    const message = JSON.parse(line);
    const waiter = message.id !== undefined && waiters.get(message.id);
    if (waiter) {
      waiters.delete(message.id);
      waiter(message);
    } else {
      events.push(message);
    }
  });
  const request = (body) => new Promise((resolve) => {
    const id = nextId++;
    waiters.set(id, resolve);
    socket.write(`${JSON.stringify({ ...body, id })}\n`);
  });
  // Resolves once an event that `match` accepts has come.
  const until = (match) => events.until((seen) => seen.some(match), 'an event', 10000);
  const hello = await request({ op: 'hello', version: 1, role: 'central' });
  assert.equal(hello.ok, true);
  return { socket, events: events.seen, request, until, client: hello.client };
}

test('the fixture spawns the simulator, controls it and stops it cleanly', async () => {
  const radio = await startVirtualRadio(scenario);
  try {
    assert.equal(radio.env.RING_VIRTUAL_RADIO, radio.socketPath);
    assert.ok(fs.existsSync(radio.socketPath));
    assert.deepEqual((await radio.control.request({ op: 'clients' })).clients, []);

    const c = await central(radio.socketPath);
    assert.equal((await c.request({ op: 'startScan', adapter: 0, services: [] })).ok, true);
    await radio.control.wait({ scanning: 1 }, 2000);
    await c.until((e) => e.event === 'discovered' && e.peripheral === RING);
    const props = await c.request({ op: 'properties', adapter: 0, peripheral: RING });
    assert.deepEqual(props.properties.manufacturerData, { 65296: '66554433221150' });

    // Connect, subscribe, write: the responder answers on RX with byte 1 echoed.
    assert.equal((await c.request({ op: 'connect', adapter: 0, peripheral: RING })).ok, true);
    await radio.control.wait({ linked: RING }, 2000);
    assert.equal((await c.request({ op: 'subscribe', adapter: 0, peripheral: RING, char: RX })).ok, true);
    c.socket.write(`${JSON.stringify({ op: 'write', adapter: 0, peripheral: RING, char: TX, value: '5007', response: false })}\n`);
    await c.until((e) => e.event === 'notification' && e.value === '4e07');
    await radio.control.wait({ log: { op: 'write', value: '5007' } }, 2000);

    // Run-time faults: a failed subscribe, then a drop.
    await radio.control.request({ op: 'fault', rule: { op: 'unsubscribe', action: 'fail', error: { kind: 'TimedOut', text: 'slow' } } });
    const refused = await c.request({ op: 'unsubscribe', adapter: 0, peripheral: RING, char: RX });
    assert.deepEqual(refused.error, { kind: 'TimedOut', text: 'slow' });
    await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
    await c.until((e) => e.event === 'disconnected' && e.peripheral === RING);
    await radio.control.wait({ unlinked: RING }, 2000);

    await radio.control.request({ op: 'inject', event: 'adapter', adapter: 0, state: 'off' });
    await c.until((e) => e.event === 'state' && e.state === 'off');

    // A wait that cannot be met ends with its deadline.
    await assert.rejects(radio.control.wait({ linked: RING }, 50), /condition not met in time/);
    const log = await radio.control.log(c.client);
    assert.deepEqual(log.clients[0].log.map((e) => e.op).slice(0, 3), ['startScan', 'properties', 'connect']);
    c.socket.destroy();
  } finally {
    const { code, signal } = await radio.stop();
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.equal(radio.stderr(), '');
    assert.ok(!fs.existsSync(radio.socketPath));
  }
});

test('a lateEvent fault answers a disconnect at once and reports the release later', async () => {
  const radio = await startVirtualRadio(scenario);
  try {
    const c = await central(radio.socketPath);
    assert.equal((await c.request({ op: 'connect', adapter: 0, peripheral: RING })).ok, true);
    await radio.control.request({ op: 'fault', rule: { op: 'disconnect', action: 'lateEvent', ms: 300 } });
    const asked = Date.now();
    assert.equal((await c.request({ op: 'disconnect', adapter: 0, peripheral: RING })).ok, true);
    assert.ok(!c.events.some((e) => e.event === 'disconnected'), 'no event before the answer');
    await radio.control.wait({ unlinked: RING }, 2000);
    await c.until((e) => e.event === 'disconnected' && e.peripheral === RING);
    assert.ok(Date.now() - asked >= 250, 'the event comes late');
    assert.equal(c.events.filter((e) => e.event === 'disconnected').length, 1);
    // Without a link the rule does not apply: NotConnected as always.
    await radio.control.request({ op: 'fault', rule: { op: 'disconnect', action: 'lateEvent' } });
    assert.equal((await c.request({ op: 'disconnect', adapter: 0, peripheral: RING })).error.kind, 'NotConnected');
    c.socket.destroy();
  } finally {
    await radio.stop();
  }
});

test("a wait on a peripheral's log: the lines of its model, not a client's requests", async () => {
  const radio = await startVirtualRadio({
    peripherals: [{ id: RING, kind: 'ring', name: 'RING-T1', mac: '11:22:33:44:55:66', model: { kind: 'ring' } }],
  });
  try {
    const c = await central(radio.socketPath);
    const read = radio.control.wait({ log: { dir: 'rx', hex: '00051200' }, peripheral: RING }, 10000);
    assert.equal((await c.request({ op: 'connect', adapter: 0, peripheral: RING })).ok, true);
    c.socket.write(`${JSON.stringify({ op: 'write', adapter: 0, peripheral: RING, char: TX, value: '00051200', response: false })}\n`);
    assert.equal((await read).ok, true);
    await assert.rejects(radio.control.wait({ log: { dir: 'rx' } }, 50), /condition not met in time/);
    c.socket.destroy();
  } finally {
    await radio.stop();
  }
});

test('a scenario the simulator cannot use fails the start with its reason', async () => {
  await assert.rejects(startVirtualRadio({ peripherals: [{ id: 'not-a-uuid' }] }), /invalid scenario/);
});

test('ringlink loads unmodified with the variable set before it loads', { skip: !fs.existsSync(modulePath('ringlink')) }, async () => {
  const radio = await startVirtualRadio(scenario);
  try {
    const script = `const m = require(${JSON.stringify(modulePath('ringlink'))}); process.stdout.write(JSON.stringify(Object.keys(m).sort()));`;
    const withRadio = spawnSync(process.execPath, ['-e', script], { env: { ...process.env, ...radio.env }, encoding: 'utf8' });
    const without = spawnSync(process.execPath, ['-e', script], {
      env: Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'RING_VIRTUAL_RADIO')),
      encoding: 'utf8',
    });
    assert.equal(withRadio.status, 0, withRadio.stderr);
    assert.equal(without.status, 0, without.stderr);
    assert.deepEqual(JSON.parse(withRadio.stdout), JSON.parse(without.stdout));
  } finally {
    await radio.stop();
  }
});
