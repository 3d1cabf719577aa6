'use strict';
// speech-scribe as the host runs it: a "ready" line first, one command line in, at most one answer
// line out, exit status 0, nothing on standard error. The speech is made by espeak-ng at test time.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { helperPath } = require('../../tests/js/module_path.js');
const { ffmpeg, runWithEndlessLine } = require('./media_helpers_common.js');

const PROGRAM = helperPath('speech-scribe');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'speech-scribe-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const file = (name) => path.join(dir, name);

const SENTENCE = 'the weather is nice today and we will go for a walk in the park';
const speak = spawnSync('espeak-ng', ['-w', file('sentence.wav'), SENTENCE]);
if (speak.status !== 0) throw new Error(`espeak-ng: ${speak.stderr}`);
// The same speech at another rate and channel count, in another container.
ffmpeg('-i', file('sentence.wav'), '-ar', '44100', '-ac', '2', '-c:a', 'flac', file('sentence-stereo.flac'));
ffmpeg('-f', 'lavfi', '-i', 'anullsrc=sample_rate=16000:channel_layout=mono', '-t', '2', '-c:a', 'pcm_s16le',
  file('silence.wav'));
fs.writeFileSync(file('notes.wav'), 'this is not audio\n'.repeat(100));

function environment(extra = {}) {
  const env = { ...process.env, LANG: 'en_US.UTF-8', ...extra };
  delete env.LC_ALL;
  delete env.LC_MESSAGES;
  for (const [k, v] of Object.entries(extra)) if (v === undefined) delete env[k];
  return env;
}

// Runs the program to its end with `input` written on standard input and closed.
function run(input, env, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(PROGRAM, [], { stdio: ['pipe', 'pipe', 'pipe'], env, cwd });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    // Only a hung program reaches this; no outcome depends on it.
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('speech-scribe did not end')); }, 60000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout: Buffer.concat(out).toString('utf8'), stderr: Buffer.concat(err).toString('utf8') });
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// Runs one session with `input` on standard input; checks the invariants of every run and returns
// the lines after the ready line.
async function session(input, { env = environment(), cwd } = {}) {
  const r = await run(input, env, cwd);
  assert.equal(r.stderr, '');
  assert.equal(r.signal, null);
  assert.equal(r.code, 0);
  assert.ok(r.stdout.endsWith('\n'), r.stdout);
  const lines = r.stdout.split('\n').slice(0, -1).map((l) => JSON.parse(l));
  assert.equal(lines[0].type, 'status');
  assert.equal(lines[0].state, 'ready');
  for (const l of lines) assert.ok(Number.isInteger(l.ts), JSON.stringify(l));
  const answers = lines.slice(1).map(({ ts, ...rest }) => rest);
  assert.ok(answers.length <= 1, r.stdout);
  return answers;
}
const command = (c) => `${JSON.stringify(c)}\n`;
const transcribe = (p) => command({ type: 'transcribe', path: p });
const error = (code, message) => ({ type: 'error', code, message });

test('the ready line comes before the command is read, the answer after it', async () => {
  const child = spawn(PROGRAM, [], { stdio: ['pipe', 'pipe', 'pipe'], env: environment() });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (t) => { err += t; });
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  const lineCount = (n) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no line ${n} within 30 s: ${out}`)), 30000);
    const check = () => {
      if (out.split('\n').length > n) { clearTimeout(timer); child.stdout.off('data', onData); resolve(); }
    };
    const onData = (t) => { out += t; check(); };
    child.stdout.on('data', onData);
    check();
  });
  await lineCount(1);
  assert.equal(JSON.parse(out.split('\n')[0]).state, 'ready');
  // A second command in the same write is never looked at.
  child.stdin.write(command({ type: 'check_availability' }) + command({ type: 'check_availability' }));
  await lineCount(2);
  assert.deepEqual(await exited, { code: 0, signal: null });
  const lines = out.split('\n').slice(0, -1).map((l) => JSON.parse(l));
  assert.equal(lines.length, 2);
  assert.equal(lines[1].type, 'availability');
  assert.equal(err, '');
});

test('end of input after the ready line: nothing more, status 0', async () => {
  assert.deepEqual(await session(''), []);
});

test('commands', async (t) => {
  const missingPath = error('file_error', "Missing 'path' in transcribe command.");
  const cases = [
    { name: 'availability', input: command({ type: 'check_availability' }),
      answers: [{ type: 'availability', available: true, locales: ['en_US'] }] },
    { name: 'no path', input: command({ type: 'transcribe' }), answers: [missingPath] },
    { name: 'number path', input: command({ type: 'transcribe', path: 5 }), answers: [missingPath] },
    { name: 'unknown type', input: command({ type: 'transcribe_now', path: file('sentence.wav') }), answers: [] },
    { name: 'type not a string', input: command({ type: ['transcribe'] }), answers: [] },
    { name: 'not JSON', input: 'transcribe sentence.wav\n', answers: [] },
    { name: 'not an object', input: '["check_availability"]\n', answers: [] },
    { name: 'no line end', input: JSON.stringify({ type: 'check_availability' }),
      answers: [{ type: 'availability', available: true, locales: ['en_US'] }] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => assert.deepEqual(await session(c.input), c.answers));
  }
});

test('speech is transcribed with the installed locale', async (t) => {
  const cases = [
    { name: '16 kHz mono WAV', input: transcribe(file('sentence.wav')) },
    { name: '44.1 kHz stereo FLAC', input: transcribe(file('sentence-stereo.flac')) },
    { name: 'a path relative to the working directory', input: transcribe('sentence.wav'), cwd: dir },
    { name: 'a current locale of another language', input: transcribe(file('sentence.wav')),
      env: environment({ LANG: 'de_DE.UTF-8' }) },
    { name: 'the C locale', input: transcribe(file('sentence.wav')), env: environment({ LANG: 'C' }) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const [answer] = await session(c.input, c);
      assert.equal(answer.type, 'transcription', JSON.stringify(answer));
      assert.equal(answer.locale, 'en_US');
      assert.ok(answer.text.length > 0);
      assert.equal(answer.text, answer.text.trim());
      assert.ok(!answer.text.includes('  '), answer.text);
    });
  }
});

test('files without speech or without audio', async (t) => {
  await t.test('digital silence', async () => {
    assert.deepEqual(await session(transcribe(file('silence.wav'))), [error('empty', 'No speech detected.')]);
  });
  for (const name of ['missing.wav', 'notes.wav']) {
    await t.test(name, async () => {
      const [answer] = await session(transcribe(file(name)));
      assert.equal(answer.type, 'error');
      assert.equal(answer.code, 'file_error');
      assert.match(answer.message, /^Cannot read audio file: ./);
    });
  }
  await t.test('a directory', async () => {
    const [answer] = await session(transcribe(dir));
    assert.equal(answer.code, 'file_error');
    assert.match(answer.message, /^Cannot read audio file: ./);
  });
});

test('a path holding U+0000 is refused, not cut', async () => {
  // The system would take the path only up to U+0000, which names a file that holds speech.
  const [answer] = await session(transcribe(`${file('sentence.wav')}\u0000.missing`));
  assert.equal(answer.type, 'error');
  assert.equal(answer.code, 'file_error');
  assert.match(answer.message, /^Cannot read audio file: ./);
});

test('an endless command line ends the program once it passes 1 MiB', async () => {
  const r = await runWithEndlessLine(PROGRAM, { prefix: '{"type":"transcribe","path":"', env: environment() });
  assert.equal(r.stderr, '');
  assert.deepEqual([r.code, r.signal], [0, null]);
  // No command: only the ready line.
  const lines = r.stdout.split('\n').slice(0, -1).map((l) => JSON.parse(l));
  assert.deepEqual(lines.map((l) => [l.type, l.state]), [['status', 'ready']]);
  // The program stopped reading at the limit, and kept nothing of what it read.
  assert.ok(r.written < 8 * 1024 * 1024, `${r.written} bytes written`);
  assert.ok(r.maxResident < 64 * 1024 * 1024, `${r.maxResident} bytes resident`);
});
