'use strict';
// The transport classes at the end of their host: a child process holding a live link exits on
// its own, and a worker thread terminated while notifications flow leaves the main thread
// running and its link released. One radio for the file.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { radioForFile } = require('../../tests/js/virtual_radio');
const { modulePath } = require('../../tests/js/module_path');
const { runScript } = require('../../tests/js/child');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const { RING_RX: RX } = require('../../tests/js/ring_uuids');
const scenario = {
  adapters: [{ state: 'on' }],
  peripherals: [{ id: RING, kind: 'ring', name: 'RING-A1B2', mac: '11:22:33:44:55:66', model: { kind: 'ring' } }],
};
const WAIT_MS = 20000;

let radio;
let ringlink;
radioForFile(scenario, (r, m) => {
  radio = r;
  ringlink = m;
});

for (const cls of ['NobleTransport', 'ReconnectingTransport']) {
  test(`a child process holding a live ${cls} link exits on its own`, async () => {
    const script = `
      const ringlink = require(${JSON.stringify(modulePath('ringlink'))});
      const t = new ringlink.${cls}(${cls === 'NobleTransport' ? '{ discoverDelayMs: 0 }' : ''});
      t.onNotify(() => {});
      t.onDisconnect(() => {});
      t.onError(() => {});
      t.connect(${JSON.stringify(RING)}).then(() => console.log('linked'), (e) => console.log('failed ' + e.message));
    `;
    const { code, signal, out, err } = await runScript(script, { env: radio.env, limitMs: WAIT_MS });
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, err);
    assert.match(out, /linked/);
    assert.equal(err, '');
  });
}

test('a worker terminated while notifications flow leaves the main thread running', async () => {
  const worker = new Worker(
    `
    const { parentPort } = require('node:worker_threads');
    const ringlink = require(${JSON.stringify(modulePath('ringlink'))});
    const t = new ringlink.NobleTransport({ discoverDelayMs: 0 });
    let first = true;
    t.onNotify(() => {
      if (first) parentPort.postMessage('notified');
      first = false;
    });
    t.connect(${JSON.stringify(RING)}).then(() => parentPort.postMessage('linked'));
    setInterval(() => {}, 1000);
  `,
    { eval: true, env: { ...process.env, ...radio.env } },
  );
  const messages = [];
  const next = () => new Promise((resolve, reject) => {
    worker.once('message', (m) => { messages.push(m); resolve(m); });
    worker.once('error', reject);
  });
  assert.equal(await next(), 'linked');
  const notified = next();
  // A steady stream of notifications while the worker goes away.
  let flowing = true;
  const flow = (async () => {
    while (flowing) {
      await radio.control.request({ op: 'inject', event: 'notify', peripheral: RING, char: RX, value: '0001020304' });
    }
  })();
  assert.equal(await notified, 'notified');
  await worker.terminate();
  flowing = false;
  await flow;
  await radio.control.wait({ unlinked: RING }, WAIT_MS);
  // The main thread's own module instance still works.
  const t = new ringlink.NobleTransport({ discoverDelayMs: 0 });
  await t.connect(RING);
  await t.close();
});
