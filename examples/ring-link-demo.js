#!/usr/bin/env node
'use strict';
// Ring link demo: starts the virtual radio with one simulated ring, then drives ringlink's
// NobleTransport through it: scan until the ring is seen, connect, write a battery query frame,
// print the ring's reply bytes and disconnect.
//
//   node examples/ring-link-demo.js        (module from build/Release, or $RING_BUILD_DIR)

const path = require('node:path');
const { startVirtualRadio } = require('../tools/virtual-radio/launcher');

const buildDir = process.env.RING_BUILD_DIR || path.join(__dirname, '..', 'build', 'Release');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const scenario = {
  adapters: [{ state: 'on' }],
  peripherals: [
    { id: RING, kind: 'ring', name: 'DEMO-RING', mac: '11:22:33:44:55:66', battery: 76, model: { kind: 'ring' } },
  ],
};
// 0x00, sequence, command 0x12 (battery), sub-command 0x00 (percent).
const BATTERY_QUERY = Buffer.from([0x00, 0x05, 0x12, 0x00]);
const hex = (bytes) => Buffer.from(bytes).toString('hex').replace(/(..)(?!$)/g, '$1 ');

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function main() {
  console.log('== link: ringlink\'s NobleTransport reads the battery of a ring on the virtual radio');
  const radio = await startVirtualRadio(scenario);
  radio.useInThisProcess();
  const ringlink = require(path.join(buildDir, 'ringlink.node'));
  const transport = new ringlink.NobleTransport({ discoverDelayMs: 200 });
  try {
    transport.onError((e) => console.error(`transport error: ${e.message}`));

    let found;
    const seen = new Promise((resolve) => {
      found = resolve;
    });
    await transport.scan((device) => {
      if (device.isRing) found(device);
    });
    const ring = await withTimeout(seen, 10000, 'scan');
    await transport.stopScan();
    console.log(`found ring ${ring.name} (${ring.id}), rssi ${ring.rssi} dBm`);

    let replied;
    const reply = new Promise((resolve) => {
      replied = resolve;
    });
    transport.onNotify((bytes) => replied(bytes));
    await withTimeout(transport.connect(ring.id), 20000, 'connect');
    console.log('connected');
    console.log(`write  ${hex(BATTERY_QUERY)}  (battery query)`);
    await transport.writeCommand(BATTERY_QUERY);
    const bytes = await withTimeout(reply, 10000, 'battery reply');
    console.log(`notify ${hex(bytes)}  (battery ${bytes[4]}%)`);
    await transport.disconnect();
    console.log('disconnected');
  } finally {
    await transport.close();
    await radio.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
