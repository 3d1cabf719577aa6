'use strict';
// RingScanner under pressure and at the end of its host: a burst of advertisements while the
// JavaScript thread is busy, a child process that never stops its scan, and a worker thread
// terminated mid-scan. One radio for the file; one scanner per case.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { radioForFile, centralIds, newCentral } = require('../../tests/js/virtual_radio');
const { modulePath } = require('../../tests/js/module_path');
const { runScript } = require('../../tests/js/child');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const scenario = {
  peripherals: [{ id: RING, kind: 'ring', name: 'RING-A1B2', mac: '11:22:33:44:55:66', rssi: -58, intervalMs: 1000 }],
};
const WAIT_MS = 20000;

let radio;
let ringlink;
radioForFile(scenario, (r, m) => {
  radio = r;
  ringlink = m;
});

test('a full scan queue reports the overflow, ends the scan, and a new scan starts', async () => {
  const before = await centralIds(radio);
  const scanner = new ringlink.RingScanner();
  const errors = [];
  let gotError;
  const errorSeen = new Promise((resolve) => {
    gotError = resolve;
  });
  scanner.onError((e) => {
    errors.push(e.message);
    gotError();
  });
  await scanner.scan(() => {});
  const client = await newCentral(radio, before);
  await radio.control.wait({ log: { op: 'startScan' }, client }, WAIT_MS);
  // The burst request leaves now; the JavaScript thread then stays busy while it arrives.
  const burst = radio.control.request({ op: 'inject', event: 'advertise', peripheral: RING, count: 400 });
  const until = Date.now() + 3000;
  while (Date.now() < until) {
    // busy: no callback runs
  }
  await burst;
  await errorSeen;
  assert.equal(errors[0], 'scan callback queue full');
  await radio.control.wait({ log: { op: 'stopScan' }, client }, WAIT_MS);
  let delivered;
  const next = new Promise((resolve) => {
    delivered = resolve;
  });
  await scanner.scan((d) => delivered(d));
  assert.equal((await next).id, RING);
  await scanner.close();
});

test('a child process that scans and never stops exits on its own', async () => {
  const script = `
    const ringlink = require(${JSON.stringify(modulePath('ringlink'))});
    const scanner = new ringlink.RingScanner();
    scanner.onError(() => {});
    scanner.scan(() => {}).then(() => console.log('scanning'));
  `;
  const { code, signal, out, err } = await runScript(script, { env: radio.env, limitMs: WAIT_MS });
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, err);
  assert.match(out, /scanning/);
  assert.equal(err, '');
});

test('a worker terminated mid-scan leaves the main thread running and its scan ends', async () => {
  const before = await centralIds(radio);
  const worker = new Worker(
    `
    const { parentPort } = require('node:worker_threads');
    const ringlink = require(${JSON.stringify(modulePath('ringlink'))});
    const scanner = new ringlink.RingScanner();
    scanner.onError(() => {});
    let first = true;
    scanner.scan(() => {
      if (first) parentPort.postMessage('device');
      first = false;
    });
    setInterval(() => {}, 1000);
  `,
    { eval: true, env: { ...process.env, ...radio.env } },
  );
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const client = await newCentral(radio, before);
  assert.deepEqual((await radio.control.request({ op: 'clients' })).clients.find((c) => c.client === client).scanning, [0]);
  await worker.terminate();
  await radio.control.wait({ scanning: 0 }, WAIT_MS);
  // The main thread's own module instance still works.
  const scanner = new ringlink.RingScanner();
  await scanner.stopScan();
  await scanner.close();
});
