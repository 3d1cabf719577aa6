'use strict';
// textsel-monitor as the host sees it: a child process that reads command lines, writes event
// lines, stops on "shutdown" or SIGTERM and reports its end through the exit status.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { helperPath } = require('../../tests/js/module_path.js');
const { LineProgram, readEntries, untilEntries } = require('./line_program.js');

const PROGRAM = helperPath('textsel-monitor');
const fixtureDir = fs.mkdtempSync(path.join(os.tmpdir(), 'textsel-monitor-'));
let fixtureCount = 0;
test.after(() => fs.rmSync(fixtureDir, { recursive: true, force: true }));

class Monitor extends LineProgram {
  // fixture: an object written as the desktop fixture, a string written as is, or undefined.
  constructor({ fixture, env = {} } = {}) {
    const childEnv = { ...process.env };
    delete childEnv.RING_DESKTOP_FIXTURE;
    delete childEnv.VANTREL_SELECTION_DEBUG;
    Object.assign(childEnv, env);
    if (fixture !== undefined) {
      const file = path.join(fixtureDir, `desktop-${++fixtureCount}.json`);
      fs.writeFileSync(file, typeof fixture === 'string' ? fixture : JSON.stringify(fixture));
      childEnv.RING_DESKTOP_FIXTURE = file;
    }
    super(PROGRAM, { env: childEnv });
  }

  waitForLines(count) {
    return this.waitFor((lines) => lines.length >= count, `${count} lines`);
  }

  waitForAnswer(requestId) {
    return this.waitFor((lines) => lines.some((l) => l.type === 'selection_content' && l.requestId === requestId),
      `the answer to ${requestId}`);
  }

  write(data) {
    this.child.stdin.write(data);
  }

  // Whole doubles such as bounds are written with ".0", which JavaScript drops.
  ended() {
    return super.ended((line) => line.replace(/(?<=[:[,]-?\d+)\.0(?=[,}\]])/g, ''));
  }

}

const status = (state) => ({ type: 'status', state });
const permissionError = {
  accessibility: { type: 'permission_error', kind: 'accessibility',
    message: 'Accessibility permission is required to watch text selection.' },
  input_monitoring: { type: 'permission_error', kind: 'input_monitoring',
    message: 'Input Monitoring permission is required to observe selection gestures.' },
  event_tap: { type: 'permission_error', kind: 'event_tap',
    message: 'Unable to create event tap. Restart the app to retry.' },
};
const request = (requestId) => JSON.stringify({ type: 'get_selection_content', requestId });
const answeredIds = (lines) => lines.filter((l) => l.type === 'selection_content').map((l) => l.requestId);

test('start-up and teardown', async (t) => {
  const cases = [
    { name: 'no fixture: neither Accessibility nor an event tap', fixture: undefined,
      lines: [status('starting'), permissionError.accessibility, permissionError.input_monitoring], exit: 2 },
    { name: 'Input Monitoring granted but no tap', fixture: { inputMonitoring: 'granted', eventTap: false },
      lines: [status('starting'), permissionError.accessibility, permissionError.event_tap], exit: 2 },
    { name: 'Input Monitoring granted on request but no tap',
      fixture: { inputMonitoringAfterRequest: 'granted', eventTap: false },
      lines: [status('starting'), permissionError.accessibility, permissionError.event_tap], exit: 2 },
    { name: 'trusted without tap, stopped by shutdown', fixture: { accessibilityTrusted: true },
      lines: [status('starting'), permissionError.input_monitoring, status('ready')], stop: 'shutdown' },
    { name: 'tap without trust, stopped by SIGTERM', fixture: { inputMonitoring: 'granted' },
      lines: [status('starting'), permissionError.accessibility, status('ready')], stop: 'SIGTERM' },
    { name: 'trusted and tap, stopped by shutdown',
      fixture: { accessibilityTrusted: true, inputMonitoring: 'granted' },
      lines: [status('starting'), status('ready')], stop: 'shutdown' },
    { name: 'trusted and tap, stopped by SIGTERM',
      fixture: { accessibilityTrusted: true, inputMonitoring: 'granted' },
      lines: [status('starting'), status('ready')], stop: 'SIGTERM' },
    { name: 'shutdown sent before the program is ready',
      fixture: { accessibilityTrusted: true, inputMonitoring: 'granted' },
      early: '{"type":"shutdown"}\n', lines: [status('starting'), status('ready')], stop: 'none' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const m = new Monitor({ fixture: c.fixture });
      try {
        if (c.early) m.write(c.early);
        if (c.exit !== undefined) {
          const exit = await m.ended();
          assert.deepEqual(m.lines, c.lines);
          assert.deepEqual(exit, { code: c.exit, signal: null });
          return;
        }
        await m.waitFor((lines) => lines.some((l) => l.state === 'ready'), 'ready');
        if (c.stop === 'shutdown') m.write('{"type":"shutdown"}\n');
        if (c.stop === 'SIGTERM') m.child.kill('SIGTERM');
        const exit = await m.ended();
        assert.deepEqual(m.lines, [...c.lines, status('stopped')]);
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.equal(m.stderr, '');
      } finally {
        m.kill();
      }
    });
  }
});

test('an unreadable fixture is reported and grants nothing', async () => {
  const m = new Monitor({ fixture: '{"accessibilityTrusted": tru' });
  const exit = await m.ended();
  assert.deepEqual(exit, { code: 2, signal: null });
  assert.deepEqual(m.lines, [status('starting'), permissionError.accessibility, permissionError.input_monitoring]);
  assert.match(m.stderr, /^\[textsel-monitor\] desktop fixture .*: not valid JSON\n$/);
});

test('an endless fixture file is refused at its size limit', async () => {
  const m = new Monitor({ env: { RING_DESKTOP_FIXTURE: '/dev/zero' } });
  const exit = await m.ended();
  assert.deepEqual(exit, { code: 2, signal: null });
  assert.deepEqual(m.lines, [status('starting'), permissionError.accessibility, permissionError.input_monitoring]);
  assert.equal(m.stderr, '[textsel-monitor] desktop fixture /dev/zero: larger than 1048576 bytes\n');
});

test('a process id out of range is refused, not narrowed', async () => {
  // 4294967797 narrowed to 32 bits is 501, the frontmost application.
  const m = new Monitor({ fixture: '{"accessibilityTrusted":true,"inputMonitoring":"granted",' +
    '"applications":[{"pid":501},{"pid":4294967797}],"frontmost":501}' });
  const exit = await m.ended();
  assert.deepEqual(exit, { code: 2, signal: null });
  assert.match(m.stderr, /^\[textsel-monitor\] desktop fixture .*: applications\[1\]\.pid: expected a process id/);
});

test('the control pipe and effects log of the shared fixture', async () => {
  const pipe = path.join(fixtureDir, 'control');
  const effects = path.join(fixtureDir, 'effects.log');
  const m = new Monitor({ fixture: { accessibilityTrusted: true, inputMonitoring: 'granted', controlPipe: pipe,
    effectsLog: effects, applications: [{ pid: 501 }, { pid: 502 }], frontmost: 501 } });
  try {
    await m.waitForLines(2);
    const fd = fs.openSync(pipe, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    fs.writeSync(fd, '{"event":"leftMouseDown","x":1,"y":2}\n{"event":"activate","pid":502}\n{"event":"bogus"}\n');
    fs.closeSync(fd);
    await m.waitForStderr('the diagnostic');
    // 501 was observed: its deactivation reports no selection, against the application frontmost
    // by then (502, which has neither bundle id nor name).
    const deactivated = { type: 'selection_detected', hasSelection: false, isEditable: false, appName: '', bundleId: '' };
    await m.waitForLines(3);
    m.write('{"type":"shutdown"}\n');
    assert.deepEqual(await m.ended(), { code: 0, signal: null });
    assert.ok(typeof m.lines[2].ts === 'number');
    delete m.lines[2].ts;
    assert.deepEqual(m.lines, [status('starting'), status('ready'), deactivated, status('stopped')]);
    assert.equal(m.stderr, '[textsel-monitor] control pipe: event: unknown happening "bogus"\n');
    // A listen-only tap decides nothing: the log stays empty.
    assert.equal(fs.readFileSync(effects, 'utf8'), '');
  } finally {
    m.kill();
  }
});

test('end of input leaves the program running', async () => {
  const m = new Monitor({ fixture: { accessibilityTrusted: true, inputMonitoring: 'granted' } });
  try {
    await m.waitForLines(2);
    // The last command has no line break: the end of input completes it.
    m.child.stdin.end(request('after-end'));
    await m.waitForAnswer('after-end');
    assert.equal(m.exit, null, 'still running after the end of its input');
    m.child.kill('SIGTERM');
    const exit = await m.ended();
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(m.lines.at(-1), status('stopped'));
  } finally {
    m.kill();
  }
});

test('reader: how command lines are cut and accepted', async (t) => {
  const INVALID = Buffer.from([0xff]);
  const cases = [
    { name: 'several commands in one chunk', writes: [`${request('a')}\n${request('b')}\n${request('c')}\n`],
      ids: ['a', 'b', 'c'] },
    { name: 'CR LF, CR, VT, FF, NEL, U+2028 and U+2029 each end a line',
      writes: [`${request('a')}\r\n${request('b')}\r${request('c')}\v${request('d')}\f${request('e')}\u0085` +
        `${request('f')}\u2028${request('g')}\u2029`],
      ids: ['a', 'b', 'c', 'd', 'e', 'f', 'g'] },
    { name: 'empty lines are skipped', writes: [`\n\n\r\n\r\r${request('a')}\n\n\n${request('b')}\r\n\r\n`],
      ids: ['a', 'b'] },
    { name: 'a command split across two writes is handled once, whole',
      writes: [`${request('a')}\n{"type":"get_sel`, { waitFor: 'a' }, `ection_content","requestId":"b"}\n`],
      ids: ['a', 'b'] },
    { name: 'a character split across two writes',
      writes: [Buffer.concat([Buffer.from(`${request('a')}\n{"type":"get_selection_content","requestId":"`),
        Buffer.from([0xc3])]), { waitFor: 'a' }, Buffer.from([0xa9, 0x22, 0x7d, 0x0a])],
      ids: ['a', '\u00e9'] },
    { name: 'a line with invalid UTF-8 is dropped alone',
      writes: [Buffer.concat([Buffer.from(`${request('a')}\n{"type":"get_selection_content","requestId":"b`),
        INVALID, Buffer.from(`"}\n${request('c')}\n`)])],
      ids: ['a', 'c'] },
    { name: 'arrays, bare numbers, bare strings and non-string types are ignored',
      writes: [`[${request('x')}]\n42\n"get_selection_content"\n{"type":7,"requestId":"y"}\n` +
        `{"type":null}\n{"requestId":"z"}\n{"type":"get_selection_content","requestId":"t"\n${request('a')}\n`],
      ids: ['a'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const m = new Monitor({ fixture: { accessibilityTrusted: true, inputMonitoring: 'granted' } });
      try {
        await m.waitForLines(2);
        for (const w of c.writes) {
          if (w.waitFor) await m.waitForAnswer(w.waitFor);
          else m.write(w);
        }
        m.write(`${request('end')}\n`);
        await m.waitForAnswer('end');
        assert.deepEqual(answeredIds(m.lines), [...c.ids, 'end']);
        // Nothing but the answers follows the start-up lines.
        assert.deepEqual(m.lines.slice(0, 2), [status('starting'), status('ready')]);
        assert.equal(m.lines.length, 2 + c.ids.length + 1);
      } finally {
        m.kill();
      }
    });
  }
});

test('a content request is answered once, with its requestId only when it is a string', async () => {
  const m = new Monitor({ fixture: { accessibilityTrusted: true, inputMonitoring: 'granted' } });
  try {
    await m.waitForLines(2);
    m.write('{"type":"get_selection_content","requestId":5}\n{"type":"get_selection_content"}\n');
    m.write(`${request('r-1')}\n`);
    await m.waitForAnswer('r-1');
    const answers = m.lines.slice(2);
    assert.equal(answers.length, 3);
    for (const a of answers) {
      assert.equal(a.type, 'selection_content');
      assert.equal(a.hasContent, false);
      assert.equal(a.text, '');
      assert.ok(Number.isInteger(a.ts) && a.ts > 1.6e12, `ts ${a.ts}`);
      assert.ok(!('strategy' in a));
    }
    assert.ok(!('requestId' in answers[0]));
    assert.ok(!('requestId' in answers[1]));
    assert.equal(answers[2].requestId, 'r-1');
  } finally {
    m.kill();
  }
});

test('debug lines need VANTREL_SELECTION_DEBUG to be exactly "1"', async (t) => {
  const cases = [
    { value: '1', stderr: '[textsel-monitor] Context updated: watchEnabled=true, heuristic=true, browserProbe=false\n' },
    { value: '01', stderr: '' },
    { value: ' 1', stderr: '' },
    { value: '1 ', stderr: '' },
    { value: 'yes', stderr: '' },
    { value: '', stderr: '' },
    { value: undefined, stderr: '' },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.value ?? null), async () => {
      const env = c.value === undefined ? {} : { VANTREL_SELECTION_DEBUG: c.value };
      const m = new Monitor({ fixture: { accessibilityTrusted: true, inputMonitoring: 'granted' }, env });
      try {
        await m.waitForLines(2);
        // A string leaves watchEnabled as it was; the booleans are stored.
        m.write('{"type":"set_context","watchEnabled":"no","eventTapEnabled":true,"browserProbeEnabled":false}\n');
        m.write('{"type":"shutdown"}\n');
        const exit = await m.ended();
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.equal(m.stderr, c.stderr);
        assert.deepEqual(m.lines, [status('starting'), status('ready'), status('stopped')]);
      } finally {
        m.kill();
      }
    });
  }
});

test('selection detection over a fixture desktop', async () => {
  const pipe = path.join(fixtureDir, 'control-detection');
  const withSelection = (bounds) => ({ selectedRange: { location: 0, length: 5 }, selectedText: 'hello',
    boundsForRange: bounds });
  const m = new Monitor({
    env: { VANTREL_SELECTION_DEBUG: '1' },
    fixture: {
      accessibilityTrusted: true, inputMonitoring: 'granted', controlPipe: pipe, frontmost: 501,
      applications: [
        { pid: 501, bundleId: 'com.apple.TextEdit', name: 'TextEdit', focused: withSelection({ x: 10, y: 20, width: 30, height: 12 }) },
        { pid: 502, bundleId: 'com.apple.Notes', name: 'Notes', focused: withSelection({ x: 5, y: 100, width: 40, height: 10 }) },
        { pid: 503, bundleId: 'org.example.Canvas', name: 'Canvas' },
      ],
      screens: [{ x: 0, y: 0, width: 1440, height: 900 }],
      mouse: { x: 100, y: 300 },
    },
  });
  const detections = () => m.lines.filter((l) => l.type === 'selection_detected').map((l) => {
    assert.ok(Number.isInteger(l.ts), JSON.stringify(l));
    const { ts, ...rest } = l;
    return rest;
  });
  const play = (lines) => {
    const fd = fs.openSync(pipe, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    fs.writeSync(fd, lines.map((l) => JSON.stringify(l) + '\n').join(''));
    fs.closeSync(fd);
  };
  const selected = (bundleId, appName, bounds) => ({ type: 'selection_detected', hasSelection: true, isEditable: false,
    bounds, appName, bundleId });
  try {
    await m.waitFor((lines) => lines.some((l) => l.type === 'status' && l.state === 'ready'), 'ready');
    // The frontmost application's selection is reported at start-up (possibly before "ready").
    const textEdit = selected('com.apple.TextEdit', 'TextEdit', { x: 10, y: 868, width: 30, height: 12 });
    await m.waitFor(() => detections().length >= 1, 'the start-up detection');
    assert.deepEqual(detections(), [textEdit]);

    // Another application with a selection comes to the front: one event, bounds flipped.
    play([{ event: 'activate', pid: 502 }]);
    const notes = selected('com.apple.Notes', 'Notes', { x: 5, y: 790, width: 40, height: 10 });
    // TextEdit's deactivation comes first and is reported against Notes, frontmost by then.
    const notesLeft = { type: 'selection_detected', hasSelection: false, isEditable: false, appName: 'Notes',
      bundleId: 'com.apple.Notes' };
    await m.waitFor(() => detections().length >= 3, 'the activation');
    // A refresh of an unchanged state repeats nothing.
    m.write('{"type":"refresh_selection_context"}\n');
    m.write(request('after-refresh') + '\n');
    await m.waitForAnswer('after-refresh');
    assert.deepEqual(detections(), [textEdit, notesLeft, notes]);

    // With the heuristic on, a drag in an application that Accessibility cannot read (and no
    // browser) reports a selection at the mouse pointer.
    m.write('{"type":"set_context","eventTapEnabled":true}\n');
    await m.waitForStderr('the context debug line',
      (text) => text.includes('Context updated: watchEnabled=true, heuristic=true'));
    play([{ event: 'activate', pid: 503 },
      { event: 'leftMouseDown', x: 10, y: 10, clickState: 1 },
      { event: 'leftMouseUp', x: 60, y: 10, clickState: 1 }]);
    const dragged = selected('org.example.Canvas', 'Canvas', { x: 100, y: 599, width: 1, height: 1 });
    await m.waitFor(() => detections().some((d) => d.hasSelection && d.bundleId === 'org.example.Canvas'), 'the drag');
    // Notes' deactivation is reported against Canvas, frontmost by then.
    assert.deepEqual(detections(), [textEdit, notesLeft, notes,
      { type: 'selection_detected', hasSelection: false, isEditable: false, appName: 'Canvas', bundleId: 'org.example.Canvas' },
      dragged]);

    m.write('{"type":"shutdown"}\n');
    assert.deepEqual(await m.ended(), { code: 0, signal: null });
    // Standard error carries only debug lines.
    const errLines = m.stderr.split('\n').filter((l) => l !== '');
    assert.ok(errLines.length > 0);
    for (const line of errLines) assert.match(line, /^\[textsel-monitor\] /);
    assert.ok(errLines.includes('[textsel-monitor] Gesture signal: drag selection mouseUp'), m.stderr);
    assert.ok(errLines.includes('[textsel-monitor] Detection mouseDrag for org.example.Canvas: heuristic fallback -> true'),
      m.stderr);
  } finally {
    m.kill();
  }
});

test('focus and selection changes through the control pipe', async () => {
  const pipe = path.join(fixtureDir, 'control-changes');
  const m = new Monitor({
    fixture: {
      accessibilityTrusted: true, inputMonitoring: 'granted', controlPipe: pipe, frontmost: 501,
      applications: [{ pid: 501, bundleId: 'com.apple.TextEdit', name: 'TextEdit', focused: { valueSettable: true } }],
      screens: [{ x: 0, y: 0, width: 1440, height: 900 }],
    },
  });
  const detections = () => m.lines.filter((l) => l.type === 'selection_detected').map(({ ts, ...rest }) => rest);
  const play = (line) => {
    const fd = fs.openSync(pipe, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    fs.writeSync(fd, JSON.stringify(line) + '\n');
    fs.closeSync(fd);
  };
  const report = (hasSelection, isEditable, bounds) => ({ type: 'selection_detected', hasSelection, isEditable,
    ...(bounds ? { bounds } : {}), appName: 'TextEdit', bundleId: 'com.apple.TextEdit' });
  try {
    await m.waitFor(() => detections().length >= 1, 'the start-up detection');
    play({ event: 'selectionChanged', pid: 501, focused: { selectedRange: { location: 0, length: 4 },
      boundsForRange: { x: 1, y: 2, width: 3, height: 4 }, valueSettable: true } });
    await m.waitFor(() => detections().length >= 2, 'the selection change');
    play({ event: 'focusChanged', pid: 501, focused: null });  // no focused element: nothing reported
    play({ event: 'focusChanged', pid: 501, focused: { valueSettable: false } });
    await m.waitFor(() => detections().length >= 3, 'the focus change');
    play({ event: 'selectionChanged', pid: 501 });  // refused: no element
    await m.waitForStderr('the diagnostic');
    m.write('{"type":"shutdown"}\n');
    assert.deepEqual(await m.ended(), { code: 0, signal: null });
    assert.deepEqual(detections(), [report(false, true), report(true, true, { x: 1, y: 894, width: 3, height: 4 }),
      report(false, false)]);
    assert.equal(m.stderr, '[textsel-monitor] control pipe: focused: expected an object\n');
  } finally {
    m.kill();
  }
});

// Selection content over a fixture desktop: Accessibility text, a synthetic copy (the effects log
// shows the Command-C, the pasteboard put back and the alert volume set back), and a SIGTERM while
// a copy runs.
const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

function contentFixture(name, frontmost) {
  return {
    accessibilityTrusted: true, inputMonitoring: 'granted', frontmost,
    controlPipe: path.join(fixtureDir, `control-${name}`), effectsLog: path.join(fixtureDir, `effects-${name}.log`),
    applications: [
      { pid: 501, bundleId: 'com.apple.TextEdit', name: 'TextEdit',
        focused: { selectedRange: { location: 0, length: 5 }, selectedText: 'hello' } },
      { pid: 502, bundleId: 'org.example.Canvas', name: 'Canvas', copy: { text: 'copied words', delayMs: 20 } },
      { pid: 503, bundleId: 'org.example.Idle', name: 'Idle' },
    ],
    pasteboard: [[{ type: 'public.utf8-plain-text', text: 'saved words' }, { type: 'public.png', hex: '89504e47' }],
      [{ type: 'com.example.promised' }]],
    osascript: { alertVolume: '50\n' },
    screens: [{ x: 0, y: 0, width: 1440, height: 900 }],
  };
}

const copyEffects = [
  { tool: '/usr/bin/osascript', arguments: ['-e', 'alert volume of (get volume settings)'] },
  { tool: '/usr/bin/osascript', arguments: ['-e', 'set volume alert volume 0'] },
  { pasteboard: 'clear' },
  { posted: 'keyDown', keyCode: 8, flags: 1048576 },
  { posted: 'keyUp', keyCode: 8, flags: 1048576 },
  { pasteboard: 'clear' },
  { pasteboard: 'write', items: [[{ type: 'public.utf8-plain-text', hex: hex('saved words') },
    { type: 'public.png', hex: '89504e47' }], []] },
  { tool: '/usr/bin/osascript', arguments: ['-e', 'set volume alert volume 50'] },
];

test('get_selection_content from Accessibility and from a synthetic copy', async () => {
  const fixture = contentFixture('content', 501);
  const m = new Monitor({ fixture, env: { VANTREL_SELECTION_DEBUG: '1' } });
  const answer = (id) => {
    const { ts, ...rest } = m.lines.find((l) => l.type === 'selection_content' && l.requestId === id);
    assert.ok(Number.isInteger(ts) && ts > 1.6e12, `ts ${ts}`);
    return rest;
  };
  try {
    await m.waitFor((lines) => lines.some((l) => l.state === 'ready'), 'ready');
    m.write(`${request('ax-1')}\n`);
    await m.waitForAnswer('ax-1');
    assert.deepEqual(answer('ax-1'),
      { type: 'selection_content', hasContent: true, text: 'hello', strategy: 'ax', requestId: 'ax-1' });
    assert.deepEqual(readEntries(fixture.effectsLog), []);

    // Canvas comes to the front (TextEdit's deactivation is reported against it).
    const fd = fs.openSync(fixture.controlPipe, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    fs.writeSync(fd, '{"event":"activate","pid":502}\n');
    fs.closeSync(fd);
    await m.waitFor((lines) => lines.some((l) => l.type === 'selection_detected' && l.bundleId === 'org.example.Canvas'),
      'the activation');
    m.write('{"type":"get_selection_content","requestId":1}\n');
    m.write(`${request('copy-1')}\n`);
    await m.waitForAnswer('copy-1');
    const answers = m.lines.filter((l) => l.type === 'selection_content').map(({ ts, ...rest }) => rest);
    // The numeric requestId is answered without one; the copy is cached for Canvas.
    assert.deepEqual(answers.slice(1), [
      { type: 'selection_content', hasContent: true, text: 'copied words', strategy: 'clipboard' },
      { type: 'selection_content', hasContent: true, text: 'copied words', strategy: 'clipboard', requestId: 'copy-1' },
    ]);
    assert.deepEqual(readEntries(fixture.effectsLog), [...copyEffects, ...copyEffects]);

    m.write('{"type":"shutdown"}\n');
    assert.deepEqual(await m.ended(), { code: 0, signal: null });
    assert.deepEqual(m.lines.at(-1), status('stopped'));
    // Standard error carries only debug lines.
    const errLines = m.stderr.split('\n').filter((l) => l !== '');
    for (const line of errLines) assert.match(line, /^\[textsel-monitor\] /);
    assert.ok(errLines.includes('[textsel-monitor] Emit content: hasContent=true, strategy=ax, requestId=ax-1'), m.stderr);
    assert.ok(errLines.includes('[textsel-monitor] Emit content: hasContent=true, strategy=clipboard, requestId=copy-1'),
      m.stderr);
    // Teardown had no volume left to put back: no tool ran after the copies.
    assert.equal(readEntries(fixture.effectsLog).length, 2 * copyEffects.length);
  } finally {
    m.kill();
  }
});

test('SIGTERM while a synthetic copy runs leaves no volume saved', async () => {
  const fixture = contentFixture('sigterm', 503);  // Idle: Command-C copies nothing, the copy waits 100 ms
  const m = new Monitor({ fixture });
  try {
    await m.waitFor((lines) => lines.some((l) => l.state === 'ready'), 'ready');
    m.write(`${request('cut-short')}\n`);
    await untilEntries(fixture.effectsLog, (effects) => effects.some((e) => e.arguments?.[1] === 'set volume alert volume 0'),
      'the mute');
    m.child.kill('SIGTERM');
    assert.deepEqual(await m.ended(), { code: 0, signal: null });
    const tail = m.lines.slice(-2).map(({ ts, ...rest }) => rest);
    assert.deepEqual(tail, [{ type: 'selection_content', hasContent: false, text: '', requestId: 'cut-short' },
      status('stopped')]);
    const volumes = readEntries(fixture.effectsLog).filter((e) => e.tool).map((e) => e.arguments[1]);
    assert.deepEqual(volumes, ['alert volume of (get volume settings)', 'set volume alert volume 0',
      'set volume alert volume 50']);
    assert.deepEqual(readEntries(fixture.effectsLog).slice(-3, -1), copyEffects.slice(-3, -1));
    assert.equal(m.stderr, '');
  } finally {
    m.kill();
  }
});
