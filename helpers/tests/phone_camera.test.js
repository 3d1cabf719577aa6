'use strict';
// phone-camera as the host runs it: one request line on standard input, one answer line, status 0.
// The device chooser is the scripted desktop named by RING_DESKTOP_FIXTURE.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { helperPath } = require('../../tests/js/module_path.js');
const { untilEntries } = require('./line_program.js');

// Only a hung program reaches this; no outcome depends on it.
const DEADLINE_MS = 15000;

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-camera-'));
let count = 0;
test.after(() => fs.rmSync(workDir, { recursive: true, force: true }));

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
// An 8-bit RGBA PNG of width x height whose pixel i is (i, 2i, 3i, 255) modulo 256.
function smallPng(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 4);
    for (let x = 0; x < width; x++) {
      const i = y * width + x;
      row.set([i & 0xff, (2 * i) & 0xff, (3 * i) & 0xff, 255], 1 + x * 4);
    }
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

function request(output, extra = {}) {
  return JSON.stringify({
    output,
    labels: { title: 'Take a photo', instruction: 'Use your phone', chooseDevice: 'Choose a device', cancel: 'Cancel' },
    ...extra,
  });
}

// Starts the program: { child, done } where done resolves to { status, stdout, stderr }.
function start(fixture) {
  const env = { ...process.env };
  delete env.RING_DESKTOP_FIXTURE;
  if (fixture !== undefined) {
    const file = path.join(workDir, `desktop-${++count}.json`);
    fs.writeFileSync(file, JSON.stringify(fixture));
    env.RING_DESKTOP_FIXTURE = file;
  }
  const child = spawn(helperPath('phone-camera'), [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdin.on('error', () => {});  // the program may exit before it has read everything
  const done = new Promise((resolve, reject) => {
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (t) => { stdout += t; });
    child.stderr.setEncoding('utf8').on('data', (t) => { stderr += t; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('phone-camera hung')); }, DEADLINE_MS);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
  return { child, done };
}

const answer = (kind) => ({ status: 0, signal: null, stdout: `{"kind":"${kind}"}\n`, stderr: '' });

test('a photo chosen on the device is written as PNG: complete', async () => {
  const photo = path.join(workDir, 'delivered.png');
  fs.writeFileSync(photo, smallPng(5, 3));
  const output = path.join(workDir, 'photo.png');
  const effects = path.join(workDir, 'effects-complete.log');
  const { child, done } = start({
    effectsLog: effects,
    camera: { items: ['iPhone'], choose: 0, then: 'image', image: photo, delayMs: 20 },
  });
  child.stdin.write(`${request(output)}\n`);  // standard input stays open, as the host keeps it
  assert.deepEqual(await done, answer('complete'));
  const png = fs.readFileSync(output);
  assert.deepEqual(png.subarray(0, 8), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [5, 3]);
  // Only the photo is left in the directory: no temporary file.
  assert.deepEqual(fs.readdirSync(workDir).filter((n) => n.startsWith('.')), []);
  const lines = fs.readFileSync(effects, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines, [{ panel: 'Take a photo' }, { menu: 'Choose a device', items: ['Choose a device', 'iPhone'] }]);
});

test('without a desktop no device is offered: unavailable', async () => {
  const { child, done } = start(undefined);
  child.stdin.write(`${request(path.join(workDir, 'none.png'))}\n`);
  assert.deepEqual(await done, answer('unavailable'));
  assert.equal(fs.existsSync(path.join(workDir, 'none.png')), false);
});

test('standard input closing while the program waits for the photo: cancelled', async () => {
  const effects = path.join(workDir, 'effects-wait.log');
  const { child, done } = start({ effectsLog: effects, camera: { items: ['iPhone'], choose: 0, then: 'wait' } });
  child.stdin.write(`${request(path.join(workDir, 'waited.png'))}\n`);
  // Once the menu has closed with the choice, the program waits; more input is dropped.
  await untilEntries(effects, (entries) => entries.some((e) => 'menu' in e), 'the menu');
  child.stdin.write('anything\n');
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(child.exitCode, null);
  child.stdin.end();
  assert.deepEqual(await done, answer('cancelled'));
});

test('outcomes of the scripted chooser and invalid requests: one line, status 0', async () => {
  const photo = path.join(workDir, 'delivered-2.png');
  fs.writeFileSync(photo, smallPng(2, 2));
  const out = path.join(workDir, 'table.png');
  const rows = [
    { fixture: { camera: { items: ['iPad'] } }, input: `${request(out)}\n`, kind: 'cancelled' },
    { fixture: { camera: { items: ['iPad'], choose: 0, then: 'sheetEnded' } }, input: `${request(out)}\n`, kind: 'cancelled' },
    { fixture: { camera: { items: ['iPad'], choose: 0, then: 'cancel' } }, input: `${request(out)}\n`, kind: 'cancelled' },
    { fixture: { camera: { menu: false } }, input: `${request(out)}\n`, kind: 'failed' },
    { fixture: { camera: { items: ['iPad'], choose: 0, then: 'image', image: path.join(workDir, 'no.png') } }, input: `${request(out)}\n`, kind: 'failed' },
    { fixture: { camera: { items: ['iPad'], choose: 0, then: 'image', image: photo } }, input: `${request('relative.png')}\n`, kind: 'failed' },
    { fixture: {}, input: '{"output":"/tmp/x.png","labels":null}\n', kind: 'failed' },
    { fixture: {}, input: '', kind: 'failed' },
    { fixture: {}, input: `${request(out, { pad: 'x'.repeat(4096) })}\n`, kind: 'failed' },
  ];
  for (const row of rows) {
    const { child, done } = start(row.fixture);
    // Standard input stays open, as the host keeps it (its end would race the outcome); only the
    // empty request needs the end.
    if (row.input === '') child.stdin.end();
    else child.stdin.write(row.input);
    assert.deepEqual(await done, answer(row.kind), JSON.stringify(row).slice(0, 200));
    assert.equal(fs.existsSync(out), false);
  }
});

test('an endless request line is refused without waiting for its end', async () => {
  const { child, done } = start({});
  child.stdin.write('{"output":"/tmp/x.png","labels":"' + 'x'.repeat(1 << 20));
  // Standard input stays open: the answer comes once 4096 bytes have been read.
  assert.deepEqual(await done, answer('failed'));
  child.stdin.destroy();
});
