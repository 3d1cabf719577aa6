'use strict';
// The demos, run as the README runs them (each in its own process, output in a temporary
// directory), with a time limit: each must exit 0, open with its heading, print its steps and
// write well-formed WAV files of the expected lengths. The frame demo is the C++ program
// build/Release/bin/ring-demo.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const { helperPath } = require('../../tests/js/module_path');

const root = path.join(__dirname, '..', '..');
const LIMIT_MS = 120000;

function runProgram(file, args, env = {}) {
  return new Promise((resolve) => {
    execFile(file, args,
      { cwd: root, env: { ...process.env, ...env }, timeout: LIMIT_MS, killSignal: 'SIGKILL' },
      (error, stdout, stderr) => resolve({ status: error ? (error.code ?? error.signal) : 0, stdout, stderr }));
  });
}

function runDemo(script, env = {}) {
  return runProgram(process.execPath, [path.join(root, 'examples', script)], env);
}

const hex = (bytes) => Buffer.from(bytes).toString('hex').replace(/(..)(?!$)/g, '$1 ');

// The header fields of a 16-bit PCM WAV file written by the demos (a 44-byte header), checked
// against the file's own size.
function wavInfo(file) {
  const bytes = fs.readFileSync(file);
  assert.ok(bytes.length >= 44, `${file} is shorter than a WAV header`);
  assert.equal(bytes.toString('ascii', 0, 4), 'RIFF');
  assert.equal(bytes.readUInt32LE(4), bytes.length - 8, 'RIFF size');
  assert.equal(bytes.toString('ascii', 8, 16), 'WAVEfmt ');
  assert.equal(bytes.readUInt32LE(16), 16, 'fmt chunk size');
  assert.equal(bytes.readUInt16LE(20), 1, 'PCM');
  const channels = bytes.readUInt16LE(22);
  const sampleRate = bytes.readUInt32LE(24);
  assert.equal(bytes.readUInt32LE(28), sampleRate * channels * 2, 'byte rate');
  assert.equal(bytes.readUInt16LE(32), channels * 2, 'block align');
  assert.equal(bytes.readUInt16LE(34), 16, 'bits per sample');
  assert.equal(bytes.toString('ascii', 36, 40), 'data');
  const data = bytes.readUInt32LE(40);
  assert.equal(data, bytes.length - 44, 'data size');
  let peak = 0;
  for (let at = 44; at + 1 < bytes.length; at += 2) peak = Math.max(peak, Math.abs(bytes.readInt16LE(at)));
  return { channels, sampleRate, frames: data / 2 / channels, seconds: data / 2 / channels / sampleRate, peak };
}

function outDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'demo-out-'));
}

test('the ring demo records live audio, downloads, decodes and enhances a recording, and exits 0', async () => {
  const out = outDir();
  try {
    const run = await runDemo('ring-demo.js', { RING_DEMO_OUT: out });
    assert.equal(run.status, 0, `exit ${run.status}\n${run.stdout}\n${run.stderr}`);
    const lines = run.stdout.trim().split('\n');
    assert.match(lines[0], /^== ring: /);
    const stepNames = ['scan:', 'connect:', 'getBattery: 76 %', 'getVersion:', 'startRecording:', 'stopRecording:',
      'listFilesFull: MEMO0001_8.bin', 'downloadFileFull: MEMO0001_8.bin', 'decodeDownloadedAudio:',
      'StreamingVoiceEnhancer:', 'disconnect:', 'close: done'];
    let at = 0;
    for (const name of stepNames) {
      const found = lines.findIndex((line, i) => i >= at && line.startsWith(name));
      assert.ok(found >= 0, `step "${name}" missing or out of order in:\n${run.stdout}`);
      at = found + 1;
    }
    assert.match(run.stdout, /progress .*100%/, 'the download reports its completion');

    const live = wavInfo(path.join(out, 'ring-demo-live.wav'));
    assert.equal(live.sampleRate, 8000);
    assert.equal(live.channels, 1);
    assert.ok(live.seconds > 2 && live.seconds < 4.5, `about three seconds of live audio, got ${live.seconds}`);
    assert.ok(live.peak > 1000, 'the live audio holds speech, not silence');

    const decodedLine = lines.find((l) => l.startsWith('decodeDownloadedAudio:'));
    const decodedSamples = Number(/(\d+) samples/.exec(decodedLine)[1]);
    const enhanced = wavInfo(path.join(out, 'ring-demo-enhanced.wav'));
    assert.equal(enhanced.sampleRate, 8000);
    assert.equal(enhanced.channels, 1);
    assert.equal(enhanced.frames, decodedSamples, 'the enhancer keeps every sample of the recording');
    assert.ok(enhanced.seconds > 3, `the whole recording, got ${enhanced.seconds} s`);
    assert.ok(enhanced.peak > 1000, 'the enhanced recording holds speech');
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});

test('the frame-level link demo reads the battery through NobleTransport', async () => {
  const run = await runDemo('ring-link-demo.js');
  assert.equal(run.status, 0, `exit ${run.status}\n${run.stdout}\n${run.stderr}`);
  assert.match(run.stdout, /^== link: /);
  assert.match(run.stdout, /notify 00 05 12 00 4c {2}\(battery 76%\)/);
});

test('the voice demo cleans a noisy spoken sentence and keeps its length', async () => {
  const out = outDir();
  try {
    const run = await runDemo('voice-demo.js', { RING_DEMO_OUT: out });
    assert.equal(run.status, 0, `exit ${run.status}\n${run.stdout}\n${run.stderr}`);
    assert.match(run.stdout, /^== voice: /);
    const noisy = wavInfo(path.join(out, 'voice-demo-noisy.wav'));
    const enhanced = wavInfo(path.join(out, 'voice-demo-enhanced.wav'));
    assert.equal(enhanced.sampleRate, noisy.sampleRate);
    assert.equal(enhanced.frames, noisy.frames);
    const improvement = Number(/improvement of speech over the noise floor: (-?[\d.]+) dB/.exec(run.stdout)[1]);
    assert.ok(improvement > 6, `speech stands further above the noise floor, got ${improvement} dB`);
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});

test('the frame demo encodes commands into frames and turns reply frames into JSON records', async () => {
  const run = await runProgram(helperPath('ring-demo'), []);
  assert.equal(run.status, 0, `exit ${run.status}\n${run.stdout}\n${run.stderr}`);
  const lines = run.stdout.split('\n');
  assert.equal(lines[0], '== commands -> frames (fixed sequence 7, time 1700000000000, UTC+2)');
  assert.ok(lines.includes('== reply frames -> JSON'), run.stdout);
  // What the demo prints after an indented label (a command's name, or a reply frame's bytes).
  const after = (label) => {
    const line = lines.find((l) => l.startsWith(`  ${label} `));
    assert.ok(line, `no line for "${label}" in:\n${run.stdout}`);
    return line.slice(label.length + 2).trim();
  };

  // A command frame: 0x00, the sequence, the command and sub-command bytes, then the arguments.
  assert.equal(after('battery query'), '00 07 12 00');
  assert.equal(after('set Bluetooth name'), `00 07 37 03 ${hex([9])} ${hex(Buffer.from('desk ring'))}`);
  const millis = Buffer.alloc(8);
  millis.writeBigUInt64LE(1700000000000n);
  assert.equal(after('time sync'), `00 07 10 00 ${hex(millis)} 02`, 'milliseconds little-endian, then the UTC offset');
  assert.match(after('set BT name, too long'), /^error: value 256 does not fit/);

  const record = (frame) => JSON.parse(after(hex(frame)));
  assert.deepEqual(record([0x00, 0x07, 0x12, 0x00, 0x55]), { chargingState: null, kind: 'battery', percent: 0x55, type: 0 });
  assert.equal(record([0x00, 0x2a, 0x12, 0x00, 0x40]).percent, 0x40);
  const version = record([0x00, 0x09, 0x11, 0x00, ...Buffer.from('1.2.3')]);
  assert.equal(version.kind, 'version');
  assert.equal(version.text, '1.2.3');
  assert.deepEqual(record([0x00, 0x01, 0xee, 0x01, 0x02]), { cmd: 0xee, kind: 'unknown', raw: [0, 1, 0xee, 1, 2] });
});
