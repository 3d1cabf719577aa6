'use strict';
// mic-capture as the host runs it, against a private PulseAudio server that the tests start and
// stop: two sine sources, "mic" at 48 kHz (the server's default) and "mic44" at 44.1 kHz.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { helperPath } = require('../../tests/js/module_path.js');

const PROGRAM = helperPath('mic-capture');
// Limits that only a hung program or server reaches; no outcome depends on them.
const DEADLINE_MS = 20000;
const SINE_DESCRIPTION = 'Sine source at 440 Hz';

const HAVE_PULSEAUDIO = !spawnSync('pulseaudio', ['--version']).error;
const SKIP = HAVE_PULSEAUDIO ? false : 'the pulseaudio program is not installed';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mic-capture-'));
const socket = path.join(dir, 'native');
const serverEnv = {
  ...process.env,
  HOME: dir,
  PULSE_RUNTIME_PATH: path.join(dir, 'runtime'),
  PULSE_STATE_PATH: path.join(dir, 'state'),
  PULSE_SERVER: `unix:${socket}`,
};
let server = null;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function pactl(...args) {
  const r = spawnSync('pactl', args, { env: serverEnv, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`pactl ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

async function startServer() {
  server = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes',
    '--use-pid-file=no', '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    '-L', 'module-sine-source source_name=mic rate=48000',
    '-L', 'module-sine-source source_name=mic44 rate=44100'], { env: serverEnv, stdio: 'ignore' });
  server.exited = new Promise((resolve) => server.on('exit', resolve));
  const until = Date.now() + DEADLINE_MS;
  while (Date.now() < until) {
    if (fs.existsSync(socket) && spawnSync('pactl', ['info'], { env: serverEnv }).status === 0) return;
    await sleep(50);
  }
  throw new Error('the PulseAudio server did not come up');
}

async function stopServer() {
  if (server === null) return;
  server.kill('SIGTERM');
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, DEADLINE_MS, 'late'); });
  if (await Promise.race([server.exited, late]) === 'late') server.kill('SIGKILL');
  clearTimeout(timer);
  server = null;
}

test.before(async () => { if (HAVE_PULSEAUDIO) await startServer(); });
test.after(async () => {
  await stopServer();
  fs.rmSync(dir, { recursive: true, force: true });
});

function withDeadline(promise, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${DEADLINE_MS} ms`)), DEADLINE_MS);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// The program as a child: command lines in, event lines out.
class Recorder {
  constructor(args = [], env = serverEnv) {
    this.child = spawn(PROGRAM, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
    this.pending = Buffer.alloc(0);
    this.stderr = '';
    this.child.stdin.on('error', () => {});
    this.child.stdout.on('data', (chunk) => {
      this.pending = Buffer.concat([this.pending, chunk]);
      for (let at; (at = this.pending.indexOf(0x0a)) >= 0;) {
        const line = this.pending.subarray(0, at).toString('utf8');
        this.pending = this.pending.subarray(at + 1);
        this.lines.push(JSON.parse(line));
        for (const w of this.waiters.splice(0)) w();
      }
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => { this.stderr += text; });
    this.closed = new Promise((resolve) => {
      this.child.on('close', (code, signal) => resolve({ code, signal }));
    });
  }

  send(command) {
    this.child.stdin.write(`${JSON.stringify(command)}\n`);
  }

  // Resolves with the lines once `predicate(lines)` holds.
  until(predicate, what) {
    const check = (resolve) => {
      if (predicate(this.lines)) resolve(this.lines);
      else this.waiters.push(() => check(resolve));
    };
    return withDeadline(new Promise(check), what);
  }

  async end() {
    const result = await withDeadline(this.closed, 'exit');
    return { ...result, stderr: this.stderr, lines: this.lines };
  }
}

const countType = (type) => (lines) => lines.filter((l) => l.type === type).length;

// Records until `chunks` audio chunks have come, then shuts the program down.
async function record(setup, chunks) {
  const r = new Recorder();
  await r.until((lines) => lines.length >= 1, 'ready');
  for (const command of setup) r.send(command);
  r.send({ type: 'start' });
  await r.until((lines) => countType('audio_chunk')(lines) >= chunks, `${chunks} chunks`);
  r.send({ type: 'shutdown' });
  return r.end();
}

// The frequency of a tone from its zero crossings.
function toneFrequency(samples, rate) {
  let crossings = 0;
  for (let i = 1; i < samples.length; i++) crossings += (samples[i - 1] < 0) !== (samples[i] < 0);
  return crossings / 2 / (samples.length / rate);
}

test('device list: each sine source, the default one listed first as "default"', { skip: SKIP }, async () => {
  const r = new Recorder(['--list-devices', 'ignored']);
  const { code, stderr, lines } = await r.end();
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
  assert.equal(lines.length, 1);
  const [line] = lines;
  assert.equal(line.type, 'device_list');
  assert.ok(Number.isInteger(line.ts));
  const entry = (deviceId, label, groupId) =>
    ({ deviceId, label, groupId, kind: 'audioinput', isContinuity: null });
  const defaultSource = pactl('get-default-source').trim();
  assert.deepEqual(line.devices, [
    entry('default', `Default - ${SINE_DESCRIPTION}`, defaultSource),
    entry('mic', SINE_DESCRIPTION, 'mic'),
    entry('mic44', SINE_DESCRIPTION, 'mic44'),
  ]);
});

test('capture clock: one line with the monotonic clock in microseconds', async () => {
  const before = process.hrtime.bigint() / 1000n;
  const r = new Recorder(['--capture-clock']);
  const { code, stderr, lines } = await r.end();
  const after = process.hrtime.bigint() / 1000n;
  assert.deepEqual({ code, stderr, keys: Object.keys(lines[0]).sort(), n: lines.length },
    { code: 0, stderr: '', keys: ['clock', 'timestampUs', 'type'], n: 1 });
  assert.equal(lines[0].type, 'capture_clock');
  assert.equal(lines[0].clock, 'mac-absolute');
  const us = BigInt(lines[0].timestampUs);
  assert.ok(us >= before && us <= after, `${us} not in [${before}, ${after}]`);
});

test('each source recorded: chunks decode to a 440 Hz tone at 16 kHz within the capacity', { skip: SKIP }, async (t) => {
  const cases = [
    { source: 'mic', capacity: 1366, setup: [{ type: 'set_device', name: SINE_DESCRIPTION }], deviceSet: SINE_DESCRIPTION },
    { source: 'mic44', capacity: 1487, setup: [{ type: 'set_device' }], deviceSet: 'default' },
  ];
  for (const c of cases) {
    await t.test(c.source, async () => {
      // The recorder without a chosen device records from the server's default source.
      pactl('set-default-source', c.source);
      try {
        const { code, signal, stderr, lines } = await record(c.setup, 12);
        assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '' });
        const types = lines.map((l) => l.type);
        assert.deepEqual(types.filter((x) => x !== 'audio_chunk'),
          ['status', 'device_set', 'recording_started', 'recording_stopped', 'status']);
        assert.equal(lines[1].name, c.deviceSet);
        assert.equal(types.indexOf('audio_chunk'), 3);
        assert.equal(types.lastIndexOf('audio_chunk'), types.length - 3);
        const pcm = [];
        for (const line of lines.filter((l) => l.type === 'audio_chunk')) {
          assert.match(line.data, /^[A-Za-z0-9+/]+={0,2}$/);
          const bytes = Buffer.from(line.data, 'base64');
          assert.equal(bytes.toString('base64'), line.data);
          assert.ok(bytes.length > 0 && bytes.length <= c.capacity * 2, `${bytes.length} bytes`);
          assert.equal(bytes.length % 2, 0);
          for (let i = 0; i < bytes.length; i += 2) pcm.push(bytes.readInt16LE(i));
        }
        const steady = pcm.slice(200);
        assert.ok(Math.abs(toneFrequency(steady, 16000) - 440) < 3, `${toneFrequency(steady, 16000)} Hz`);
        const peak = steady.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
        assert.ok(peak > 1000, `peak ${peak}`);
      } finally {
        pactl('set-default-source', 'mic');
      }
    });
  }
});

test('start and stop twice, SIGTERM while recording', { skip: SKIP }, async () => {
  const r = new Recorder();
  await r.until((lines) => lines.length >= 1, 'ready');
  r.send({ type: 'start' });
  r.send({ type: 'start' });
  await r.until((lines) => countType('audio_chunk')(lines) >= 2, 'chunks');
  r.send({ type: 'stop' });
  r.send({ type: 'stop' });
  await r.until(countType('recording_stopped'), 'recording_stopped');
  r.send({ type: 'start' });
  await r.until((lines) => countType('recording_started')(lines) === 2, 'second start');
  r.child.kill('SIGTERM');
  const { code, signal, stderr, lines } = await r.end();
  assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '' });
  const types = lines.map((l) => l.type).filter((x) => x !== 'audio_chunk');
  assert.deepEqual(types, ['status', 'recording_started', 'recording_stopped', 'recording_started',
    'recording_stopped', 'status']);
  assert.equal(lines.at(-1).state, 'stopped');
  assert.equal(lines.at(-2).type, 'recording_stopped');
});

test('no server: permission_error on start, an empty device list, nothing on standard error', async () => {
  const env = { ...serverEnv, PULSE_SERVER: `unix:${path.join(dir, 'no-such-socket')}` };
  const r = new Recorder([], env);
  await r.until((lines) => lines.length >= 1, 'ready');
  r.send({ type: 'start' });
  r.send({ type: 'stop' });
  r.send({ type: 'set_device', name: 'Nowhere' });
  await r.until(countType('device_set'), 'device_set');
  r.child.stdin.end();  // end of input does not stop the program
  await sleep(100);
  r.send({ type: 'shutdown' });
  r.child.kill('SIGTERM');
  const { code, stderr, lines } = await r.end();
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
  assert.deepEqual(lines.map(({ ts, ...rest }) => (assert.ok(Number.isInteger(ts)), rest)), [
    { type: 'status', state: 'ready' },
    { type: 'permission_error',
      message: 'Microphone input is unavailable. Verify microphone permission and audio input device.' },
    { type: 'device_set', name: 'Nowhere' },
    { type: 'status', state: 'stopped' },
  ]);

  const list = await new Recorder(['--list-devices'], env).end();
  assert.deepEqual({ code: list.code, stderr: list.stderr, n: list.lines.length }, { code: 0, stderr: '', n: 1 });
  assert.deepEqual(list.lines[0].devices, []);
});
