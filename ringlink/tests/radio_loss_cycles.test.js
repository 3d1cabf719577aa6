'use strict';
// Fifty kills and restarts of the virtual radio in one process, with a RingClient and a
// NobleTransport linked each time: what each loss leaves behind (threads, file descriptors) is
// gone again. One radio for the file, on one socket.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startVirtualRadio, FAST_CONNECT } = require('../../tests/js/virtual_radio');
const { load } = require('../../tests/js/module_path');
const { collect } = require('../../tests/js/collect');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const scenario = {
  peripherals: [{ id: RING, kind: 'ring', name: 'RING-T1', mac: '11:22:33:44:55:66', battery: 80, model: { kind: 'ring' } }],
};
const CYCLES = 50;
const WAIT_MS = 20000;

const threads = () => fs.readdirSync('/proc/self/task').length;
const descriptors = () => fs.readdirSync('/proc/self/fd').length;

// Resolves once `read()` is back at `start` (or below); rejects with the last reading when it is
// not within WAIT_MS.
async function backTo(read, start, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const now = read();
    if (now <= start) return;
    if (Date.now() > deadline) throw new Error(`${what}: ${now}, started with ${start}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

test(`${CYCLES} kill and restart cycles leave no thread and no file descriptor behind`, async () => {
  const radio = await startVirtualRadio(scenario);
  radio.useInThisProcess();
  const ringlink = load('ringlink');
  const client = new ringlink.RingClient(FAST_CONNECT);
  const transport = new ringlink.NobleTransport({ discoverDelayMs: 0 });
  const states = collect(WAIT_MS);
  const lost = collect(WAIT_MS);
  client.on('stateChange', states.push);
  transport.onDisconnect(() => lost.push(true));

  // One cycle: both linked and used, then the radio killed and both told.
  const cycle = async (i) => {
    await client.connect(RING);
    assert.equal(await client.getBattery(), 80);
    await transport.connect(RING);
    await radio.kill();
    await states.until((s) => s.filter((x) => x === 'disconnected').length >= i, `cycle ${i}: disconnected`);
    await lost.until((s) => s.length >= i, `cycle ${i}: the transport's disconnect report`);
    await radio.restart();
  };

  // The first cycle brings up what stays for the life of the process (runtime, listeners).
  await cycle(1);
  const startThreads = threads();
  const startDescriptors = descriptors();
  for (let i = 2; i <= CYCLES; i++) await cycle(i);
  await backTo(threads, startThreads, 'threads');
  await backTo(descriptors, startDescriptors, 'file descriptors');
  assert.equal(lost.seen.length, CYCLES);
  assert.equal(states.seen.filter((x) => x === 'disconnected').length, CYCLES);

  // Still usable after all that.
  await client.connect(RING);
  assert.equal(await client.getBattery(), 80);
  assert.equal(await client.close(), undefined);
  assert.equal(await transport.close(), undefined);
  await radio.stop();
});
