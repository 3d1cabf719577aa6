'use strict';
// The virtual radio in the JavaScript tests: the tool's launcher (tools/virtual-radio/launcher.js:
// spawn with a scenario, control client, kill, restart, stop), one radio per test file with
// ringlink loaded against it, quick-connect options, and the questions the tests ask the radio
// about its central clients.
//
//   let radio;
//   let ringlink;
//   radioForFile(scenario, (r, m) => { radio = r; ringlink = m; }, { resetAfterEach: true });
//   const before = await centralIds(radio);
//   await scanner.scan(() => {});
//   const client = await newCentral(radio, before);    // the one central client added since
//   assert.ok((await opsOf(radio, client)).includes('startScan'));
const assert = require('node:assert/strict');
const test = require('node:test');
const { startVirtualRadio, ControlClient, simulatorPath } = require('../../tools/virtual-radio/launcher');
const { load } = require('./module_path');

// One radio for a whole test file, with ringlink loaded against it (the module reads the socket
// variable when it is loaded): started before the first case, stopped after the last. `ready`
// receives the radio and the module once both are up. With `resetAfterEach` the scenario is
// loaded afresh after every case.
function radioForFile(scenario, ready, { resetAfterEach = false } = {}) {
  let radio;
  test.before(async () => {
    radio = await startVirtualRadio(scenario);
    radio.useInThisProcess();
    ready(radio, load('ringlink'));
  });
  test.after(async () => {
    if (radio) await radio.stop();
  });
  if (resetAfterEach) {
    test.afterEach(async () => {
      await radio.control.request({ op: 'reset' });
    });
  }
}

// RingClient options for a quick connect to a simulated ring: a short discovery, one attempt.
const FAST_CONNECT = Object.freeze({ discoverDelayMs: 100, connectTimeoutMs: 3000, connectMaxAttempts: 1 });

// The ids of the radio's central clients (every link the module builds is one).
async function centralIds(radio) {
  const reply = await radio.control.request({ op: 'clients' });
  return new Set(reply.clients.filter((c) => c.role === 'central').map((c) => c.client));
}

// The id of the one central client added since `before` (a set from centralIds).
async function newCentral(radio, before) {
  const fresh = [...(await centralIds(radio))].filter((id) => !before.has(id));
  assert.equal(fresh.length, 1, `one new central client expected, got ${fresh}`);
  return fresh[0];
}

// Fails when a central client was added since `before`.
async function noNewCentral(radio, before) {
  const fresh = [...(await centralIds(radio))].filter((id) => !before.has(id));
  assert.deepEqual(fresh, [], 'no link was built');
}

// The operations a central client asked the radio for, in order.
async function opsOf(radio, client) {
  const reply = await radio.control.log(client);
  return reply.clients[0].log.map((e) => e.op);
}

// Writes `frame` through a ReconnectingTransport once its reconnect attempt has ended; call it once
// the radio's log shows the attempt subscribed again. The transport refuses writes while the
// attempt runs and announces nothing when it ends, so a refused write is tried again after a
// round trip to the radio, until one goes through (or `limitMs` has passed).
async function writeOnceRelinked(radio, transport, frame, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      return await transport.writeCommand(frame);
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await radio.control.request({ op: 'clients' });
    }
  }
}

module.exports = {
  startVirtualRadio,
  radioForFile,
  ControlClient,
  simulatorPath,
  FAST_CONNECT,
  centralIds,
  newCentral,
  noNewCentral,
  opsOf,
  writeOnceRelinked,
};
