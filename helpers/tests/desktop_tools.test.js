'use strict';
// key-injector and access-probe as the host runs them: one-shot processes over a scripted desktop.
// Posted keystrokes appear in the fixture's effects log.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { helperPath } = require('../../tests/js/module_path.js');

// Only a hung program reaches this; no outcome depends on it.
const DEADLINE_MS = 15000;

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-tools-'));
let count = 0;
test.after(() => fs.rmSync(workDir, { recursive: true, force: true }));

// Runs a program to its end: { status, stdout, stderr, ms, fixtureFile }. `fixture`: an object
// written as the desktop fixture, a string written as it stands, or undefined for none.
function run(program, args, fixture) {
  const env = { ...process.env };
  delete env.RING_DESKTOP_FIXTURE;
  // Without a fixture key-injector posts to the X display: none unless a test names one.
  delete env.DISPLAY;
  if (fixture !== undefined && fixture.DISPLAY !== undefined) {
    env.DISPLAY = fixture.DISPLAY;
    fixture = undefined;
  }
  if (fixture !== undefined) {
    const file = path.join(workDir, `desktop-${++count}.json`);
    fs.writeFileSync(file, typeof fixture === 'string' ? fixture : JSON.stringify(fixture));
    env.RING_DESKTOP_FIXTURE = file;
  }
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(helperPath(program), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (t) => { stdout += t; });
    child.stderr.setEncoding('utf8').on('data', (t) => { stderr += t; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${program} hung`)); }, DEADLINE_MS);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      resolve({ status, signal, stdout, stderr, ms, fixtureFile: env.RING_DESKTOP_FIXTURE });
    });
  });
}

test('key-injector failures: one error line on standard error, status 1', async () => {
  const rows = [
    { args: [], fixture: {}, code: 'missing-subcommand' },
    { args: ['PASTE'], fixture: {}, code: 'unknown-subcommand' },
    { args: ['x'], fixture: {}, code: 'unknown-subcommand' },
    { args: ['paste'], fixture: { postEventAccess: false }, code: 'not-trusted' },
    { args: ['return'], fixture: { keyboardEvents: false }, code: 'event-unavailable' },
    // Without a desktop nothing may post keystrokes.
    { args: ['return'], fixture: undefined, code: 'not-trusted' },
  ];
  for (const row of rows) {
    const r = await run('key-injector', row.args, row.fixture);
    assert.deepEqual({ status: r.status, stdout: r.stdout, stderr: r.stderr },
      { status: 1, stdout: '', stderr: `{"error":"${row.code}"}\n` }, JSON.stringify(row));
  }
});

test('key-injector posts the stroke into the desktop', async () => {
  const rows = [
    { args: ['return'], posted: [{ posted: 'keyDown', keyCode: 36, flags: 0 }, { posted: 'keyUp', keyCode: 36, flags: 0 }] },
    { args: ['paste', 'ignored'], posted: [{ posted: 'keyDown', keyCode: 9, flags: 0x100000 }, { posted: 'keyUp', keyCode: 9, flags: 0x100000 }] },
  ];
  for (const row of rows) {
    const effects = path.join(workDir, `effects-${++count}.log`);
    const r = await run('key-injector', row.args, { effectsLog: effects });
    assert.deepEqual({ status: r.status, stdout: r.stdout, stderr: r.stderr }, { status: 0, stdout: '', stderr: '' });
    const lines = fs.readFileSync(effects, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(lines, row.posted);
  }
});

test('key-injector: a key press the desktop never counts ends with status 0 after the 0.1 s budget', async () => {
  const effects = path.join(workDir, `effects-${++count}.log`);
  const r = await run('key-injector', ['return'], { effectsLog: effects, keyDownCounted: false });
  assert.deepEqual({ status: r.status, stdout: r.stdout, stderr: r.stderr }, { status: 0, stdout: '', stderr: '' });
  assert.ok(r.ms >= 100, `ended after ${r.ms} ms`);
  assert.equal(fs.readFileSync(effects, 'utf8').trim().split('\n').length, 2);
});

test('access-probe readings', async () => {
  const line = (a, i, b) => `{"accessibility":"${a}","inputMonitoring":"${i}","bluetooth":"${b}"}\n`;
  const rows = [
    { fixture: undefined, out: line('not-determined', 'denied', 'not-determined') },
    { fixture: { accessibilityTrusted: true, inputMonitoring: 'granted', bluetoothAuthorization: 3 }, out: line('granted', 'granted', 'granted') },
    { fixture: { inputMonitoring: 'unknown', bluetoothAuthorization: 2 }, out: line('not-determined', 'not-determined', 'denied') },
    { fixture: { listenEventAccess: 1, bluetoothAuthorization: 1 }, out: line('not-determined', 'denied', 'restricted') },
    { fixture: { listenEventAccess: 0, bluetoothAuthorization: 0 }, out: line('not-determined', 'granted', 'not-determined') },
    { fixture: { listenEventAccess: 9, bluetoothAuthorization: 4 }, out: line('not-determined', 'not-determined', 'unreadable') },
    { fixture: { bluetoothAuthorization: -1 }, out: line('not-determined', 'denied', 'unreadable') },
  ];
  for (const row of rows) {
    for (const args of [['read'], ['read', 'extra', '--x']]) {
      const r = await run('access-probe', args, row.fixture);
      assert.deepEqual({ status: r.status, stdout: r.stdout, stderr: r.stderr },
        { status: 0, stdout: row.out, stderr: '' }, JSON.stringify({ args, row }));
    }
  }
});

// Fixtures that no program can use, and how the fixture reader names what is wrong with them.
const unreadableFixtures = [
  { text: '{not json', error: 'not valid JSON' },
  { text: '[]', error: 'expected a JSON object' },
  { text: '{"accessibilityTrusted":"yes"}', error: 'fixture.accessibilityTrusted: expected true or false' },
];
const int64Range = 'expected an integer from -9223372036854775808 to 9223372036854775807';

test('access-probe reports a fixture it cannot use on standard error; it grants nothing', async () => {
  const nothing = '{"accessibility":"not-determined","inputMonitoring":"denied","bluetooth":"not-determined"}\n';
  const rows = [
    ...unreadableFixtures,
    // Its own keys: 64-bit integers, never narrowed.
    { text: '{"accessibilityTrusted":true,"bluetoothAuthorization":"3"}', error: `bluetoothAuthorization: ${int64Range}` },
    { text: '{"listenEventAccess":9223372036854775808}', error: `listenEventAccess: ${int64Range}` },
  ];
  for (const row of rows) {
    const r = await run('access-probe', ['read'], row.text);
    assert.deepEqual({ status: r.status, stdout: r.stdout, stderr: r.stderr },
      { status: 0, stdout: nothing, stderr: `[access-probe] desktop fixture ${r.fixtureFile}: ${row.error}\n` }, row.text);
  }
});

test('key-injector: a fixture it cannot use grants nothing; its answer stays the only line on standard error', async () => {
  for (const row of [...unreadableFixtures, { text: '{"postEventAccess":"yes"}' }]) {
    const r = await run('key-injector', ['paste'], row.text);
    assert.deepEqual({ status: r.status, stdout: r.stdout, stderr: r.stderr },
      { status: 1, stdout: '', stderr: '{"error":"not-trusted"}\n' }, row.text);
  }
});

test('access-probe subcommand errors: the error line on standard output, status 2', async () => {
  for (const [args, code] of [[[], 'missing-subcommand'], [['READ'], 'unknown-subcommand'], [['x', 'read'], 'unknown-subcommand']]) {
    const r = await run('access-probe', args, {});
    assert.deepEqual({ status: r.status, stdout: r.stdout, stderr: r.stderr },
      { status: 2, stdout: `{"error":"${code}"}\n`, stderr: '' });
  }
});

// Starts Xvfb on a display number of its own choosing; resolves to { display, stop } or null when
// Xvfb is not installed.
function startXvfb(extra = []) {
  if (!fs.existsSync('/usr/bin/Xvfb')) return Promise.resolve(null);
  return new Promise((resolve, reject) => {
    const server = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '320x240x24', ...extra],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    const timer = setTimeout(() => { server.kill('SIGKILL'); reject(new Error('Xvfb did not start')); }, DEADLINE_MS);
    server.stdio[3].setEncoding('utf8').on('data', (t) => {
      text += t;
      if (!text.includes('\n')) return;
      clearTimeout(timer);
      const stop = () => new Promise((r) => { server.once('exit', r); server.kill('SIGTERM'); });
      resolve({ display: `:${text.trim()}`, stop });
    });
    server.on('error', reject);
  });
}

test('key-injector without a fixture posts to the X display through XTEST', async (t) => {
  const server = await startXvfb();
  if (server === null) return t.skip('Xvfb is not installed');
  try {
    for (const args of [['paste'], ['return']]) {
      const r = await run('key-injector', args, { DISPLAY: server.display });
      assert.deepEqual({ status: r.status, stdout: r.stdout, stderr: r.stderr }, { status: 0, stdout: '', stderr: '' });
    }
    const r = await run('key-injector', ['PASTE'], { DISPLAY: server.display });
    assert.deepEqual({ status: r.status, stderr: r.stderr }, { status: 1, stderr: '{"error":"unknown-subcommand"}\n' });
  } finally {
    await server.stop();
  }
});

test('key-injector: a display without XTEST, or none that can be opened, is not trusted', async (t) => {
  const server = await startXvfb(['-extension', 'XTEST']);
  if (server === null) return t.skip('Xvfb is not installed');
  try {
    for (const display of [server.display, ':4095']) {
      const r = await run('key-injector', ['paste'], { DISPLAY: display });
      assert.deepEqual({ status: r.status, stdout: r.stdout, stderr: r.stderr },
        { status: 1, stdout: '', stderr: '{"error":"not-trusted"}\n' }, display);
    }
  } finally {
    await server.stop();
  }
});
