'use strict';
// hotkey-tap as the host sees it: a child process over a scripted desktop. Key events reach it
// through the fixture's control pipe; the verdicts of its tap appear in the effects log.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { helperPath } = require('../../tests/js/module_path.js');
const { withDeadline, LineProgram, untilEntries } = require('./line_program.js');

const PROGRAM = helperPath('hotkey-tap');
const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'hotkey-tap-'));
let count = 0;
test.after(() => fs.rmSync(workDir, { recursive: true, force: true }));

const TEXT_EDIT = { pid: 501, bundleId: 'com.apple.TextEdit', name: 'TextEdit' };

class HotkeyTap extends LineProgram {
  // fixture: an object (controlPipe and effectsLog are added), a string written as is, or undefined.
  constructor({ fixture, env = {} } = {}) {
    const id = ++count;
    const pipe = path.join(workDir, `control-${id}`);
    const effects = path.join(workDir, `effects-${id}.log`);
    const childEnv = { ...process.env };
    delete childEnv.RING_DESKTOP_FIXTURE;
    Object.assign(childEnv, env);
    if (fixture !== undefined) {
      const file = path.join(workDir, `desktop-${id}.json`);
      const text = typeof fixture === 'string' ? fixture
        : JSON.stringify({ controlPipe: pipe, effectsLog: effects, ...fixture });
      fs.writeFileSync(file, text);
      childEnv.RING_DESKTOP_FIXTURE = file;
    }
    super(PROGRAM, { env: childEnv });
    this.pipe = pipe;
    this.effects = effects;
  }

  waitForType(type, n = 1) {
    return this.waitFor((lines) => lines.filter((l) => l.type === type).length >= n, `${n} ${type}`);
  }

  ready() {
    return this.waitFor((lines) => lines.some((l) => l.state === 'ready'), 'ready');
  }

  write(line) {
    this.child.stdin.write(`${line}\n`);
  }

  // Plays happenings through the control pipe (the program holds it open).
  play(...happenings) {
    const fd = fs.openSync(this.pipe, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    try {
      fs.writeSync(fd, happenings.map((h) => `${JSON.stringify(h)}\n`).join(''));
    } finally {
      fs.closeSync(fd);
    }
  }

  // Waits until the effects log holds `n` entries and returns them.
  effectsLog(n) {
    return untilEntries(this.effects, (entries) => entries.length >= n, `${n} effects`);
  }

}

const status = (state) => ({ type: 'status', state });
const permissionError = {
  input_monitoring: { type: 'permission_error', kind: 'input_monitoring',
    message: 'Input Monitoring permission is required to capture the global activation shortcut.' },
  accessibility: { type: 'permission_error', kind: 'accessibility',
    message: 'Accessibility permission is required to capture the activation shortcut globally.' },
  event_tap: { type: 'permission_error', kind: 'event_tap',
    message: 'Unable to create event tap. Grant Accessibility permission and restart the app.' },
};
const FN = { event: 'flagsChanged', keyCode: 63 };
const desktop = { applications: [TEXT_EDIT], frontmost: 501 };

test('start-up per permission case', async (t) => {
  const cases = [
    { name: 'Input Monitoring denied, tap refused', fixture: { inputMonitoring: 'denied', eventTap: false },
      lines: [status('starting'), permissionError.input_monitoring], exit: 4 },
    { name: 'Input Monitoring denied and not trusted, tap refused',
      fixture: { inputMonitoring: 'denied', accessibilityTrusted: false, eventTap: false },
      lines: [status('starting'), permissionError.input_monitoring], exit: 4 },
    { name: 'not trusted, tap refused', fixture: { accessibilityTrusted: false, eventTap: false },
      lines: [status('starting'), permissionError.accessibility], exit: 2 },
    { name: 'granted and trusted, tap refused', fixture: { eventTap: false },
      lines: [status('starting'), permissionError.event_tap], exit: 3 },
    { name: 'Input Monitoring granted on request, not trusted, tap refused',
      fixture: { inputMonitoring: 'unknown', inputMonitoringAfterRequest: 'granted', accessibilityTrusted: false,
        eventTap: false },
      lines: [status('starting'), permissionError.accessibility], exit: 2 },
    { name: 'defaults: running, stopped by SIGTERM', fixture: {}, stop: 'SIGTERM' },
    { name: 'no fixture: running, stopped by shutdown', fixture: undefined, stop: 'shutdown' },
    { name: 'shutdown before ready', fixture: {}, early: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = new HotkeyTap({ fixture: c.fixture });
      try {
        if (c.early) h.write('{"type":"shutdown"}');
        if (c.exit !== undefined) {
          const exit = await h.ended();
          assert.deepEqual(h.lines, c.lines);
          assert.deepEqual(exit, { code: c.exit, signal: null });
        } else {
          await h.ready();
          if (c.stop === 'SIGTERM') h.child.kill('SIGTERM');
          if (c.stop === 'shutdown') h.write('{"type":"shutdown"}');
          const exit = await h.ended();
          assert.deepEqual(h.lines, [status('starting'), status('ready'), status('stopped')]);
          assert.deepEqual(exit, { code: 0, signal: null });
        }
        assert.equal(h.stderr, '');
      } finally {
        h.kill();
      }
    });
  }
});

test('Fn press and release through the control pipe', async () => {
  const h = new HotkeyTap({ fixture: desktop });
  try {
    await h.ready();
    h.play(FN);
    await h.waitForType('fn_down');
    h.play(FN);
    await h.waitForType('fn_up');
    const [down, up] = h.lines.slice(2);
    assert.equal(down.type, 'fn_down');
    assert.equal(down.appName, 'TextEdit');
    assert.equal(down.bundleId, 'com.apple.TextEdit');
    assert.ok(Number.isInteger(down.ts) && down.ts > 1.6e12, `ts ${down.ts}`);
    assert.deepEqual(Object.keys(up).sort(), ['ts', 'type']);
    assert.deepEqual(await h.effectsLog(2), [
      { tap: 'flagsChanged', keyCode: 63, verdict: 'pass' },
      { tap: 'flagsChanged', keyCode: 63, verdict: 'pass' },
    ]);
    h.child.kill('SIGTERM');
    assert.deepEqual(await h.ended(), { code: 0, signal: null });
    assert.deepEqual(h.lines.at(-1), status('stopped'));
    assert.equal(h.lines.length, 5);
    assert.equal(h.stderr, '');
  } finally {
    h.kill();
  }
});

test('Fn + Space: space_down once, Space withheld, Fn passes', async () => {
  const h = new HotkeyTap({ fixture: desktop });
  try {
    await h.ready();
    h.play(FN, { event: 'keyDown', keyCode: 49 }, { event: 'keyDown', keyCode: 49, autorepeat: 1 },
      { event: 'keyUp', keyCode: 49 }, FN);
    await h.waitForType('fn_up');
    assert.deepEqual(h.lines.slice(2).map((l) => l.type), ['fn_down', 'space_down', 'fn_up']);
    assert.deepEqual((await h.effectsLog(5)).map((e) => e.verdict), ['pass', 'withhold', 'withhold', 'withhold', 'pass']);
  } finally {
    h.kill();
  }
});

test('after fn_down, set_activation_shortcut writes fn_up', async () => {
  const h = new HotkeyTap({ fixture: desktop });
  try {
    await h.ready();
    h.play(FN);
    await h.waitForType('fn_down');
    h.write('{"type":"set_activation_shortcut","keys":["left_option","left_command"]}');
    await h.waitForType('fn_up');
    // The new shortcut activates after its hold delay (the reset forgot the held Fn).
    h.play({ event: 'flagsChanged', keyCode: 58 }, { event: 'flagsChanged', keyCode: 55 });
    await h.waitForType('fn_down', 2);
    assert.deepEqual(h.lines.slice(2).map((l) => l.type), ['fn_down', 'fn_up', 'fn_down']);
    h.write('{"type":"shutdown"}');
    assert.deepEqual(await h.ended(), { code: 0, signal: null });
    assert.equal(h.stderr, '');
  } finally {
    h.kill();
  }
});

test('a disabled tap writes one status line and stays off', async () => {
  const h = new HotkeyTap({ fixture: desktop });
  try {
    await h.ready();
    h.play({ event: 'tapDisabledByTimeout' }, FN, FN);
    await h.waitForType('status', 3);
    h.write('{"type":"set_activation_shortcut","keys":["fn"]}');  // a reset: nothing is held
    h.write('{"type":"shutdown"}');
    assert.deepEqual(await h.ended(), { code: 0, signal: null });
    assert.deepEqual(h.lines, [status('starting'), status('ready'), status('tap_disabled'), status('stopped')]);
    assert.deepEqual(await h.effectsLog(1), [{ tap: 'tapDisabledByTimeout', verdict: 'pass' }]);
  } finally {
    h.kill();
  }
});

test('the host closing standard output does not kill the program', async (t) => {
  for (const stop of ['shutdown', 'SIGTERM']) {
    await t.test(stop, async () => {
      const h = new HotkeyTap({ fixture: desktop });
      try {
        await h.ready();
        h.child.stdout.destroy();
        if (stop === 'shutdown') h.write('{"type":"shutdown"}');
        else h.child.kill('SIGTERM');
        assert.deepEqual(await withDeadline(h.closed, 'exit'), { code: 0, signal: null });
      } finally {
        h.kill();
      }
    });
  }
});

test('an unreadable fixture is reported and grants nothing', async (t) => {
  const cases = [
    { name: 'not JSON', fixture: '{"eventTap": tru', error: /desktop fixture .*: not valid JSON\n$/ },
    { name: 'an endless file', env: { RING_DESKTOP_FIXTURE: '/dev/zero' },
      error: /desktop fixture \/dev\/zero: larger than 1048576 bytes\n$/ },
    { name: 'a process id out of range', fixture: '{"applications":[{"pid":4294967797}]}',
      error: /applications\[0\]\.pid: expected a process id/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = new HotkeyTap({ fixture: c.fixture, env: c.env });
      const exit = await h.ended();
      assert.deepEqual(exit, { code: 4, signal: null });
      assert.deepEqual(h.lines, [status('starting'), permissionError.input_monitoring]);
      assert.match(h.stderr, /^\[hotkey-tap\] /);
      assert.match(h.stderr, c.error);
    });
  }
});

test('a control line that is no happening is reported on standard error', async () => {
  const h = new HotkeyTap({ fixture: desktop });
  try {
    await h.ready();
    h.play({ event: 'keyDown', keyCode: 70000 }, FN);
    await h.waitForType('fn_down');
    await h.waitForStderr('the diagnostic');
    assert.equal(h.stderr, '[hotkey-tap] control pipe: keyCode: expected an integer from 0 to 65535\n');
  } finally {
    h.kill();
  }
});
