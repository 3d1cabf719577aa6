'use strict';
// GestureRecordingSession from JavaScript: option errors, argument errors, and scripts of calls
// with the answer expected from each.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('../../tests/js/module_path');
const { throwsCoded } = require('../../tests/js/assertions');

const { GestureRecordingSession } = load('ringvoice');

const suffix = (field) => new RegExp(` on JsGestureRecordingSessionOptions\\.${field}$`);
const INVALID = 'ERR_GESTURE_RECORDING_INVALID_OPTIONS';

test('constructor option errors, in the order the checks run', () => {
  const cases = [
    ['mode null', { mode: null }, 'StringExpected', suffix('mode')],
    ['mode a number', { mode: 1 }, 'StringExpected', suffix('mode')],
    ['startKeyCode a string', { startKeyCode: '2' }, 'NumberExpected', suffix('startKeyCode')],
    ['startKeyCode null', { startKeyCode: null }, 'NumberExpected', suffix('startKeyCode')],
    ['startTimeoutMs null', { startTimeoutMs: null }, 'NumberExpected', suffix('startTimeoutMs')],
    ['doubleTapDedupMs a boolean', { doubleTapDedupMs: true }, 'NumberExpected', suffix('doubleTapDedupMs')],
    ['finishTailMs null', { finishTailMs: null }, 'NumberExpected', suffix('finishTailMs')],
    ['idleTimeoutMs a BigInt', { idleTimeoutMs: 1n }, 'NumberExpected', suffix('idleTimeoutMs')],
    ['conversions before the mode check', { mode: 'bogus', idleTimeoutMs: null }, 'NumberExpected',
      suffix('idleTimeoutMs')],
    ['first conversion wins', { mode: null, startTimeoutMs: null }, 'StringExpected', suffix('mode')],
    ['unknown mode', { mode: 'hold' }, 'GenericFailure', 'unknown gesture recording mode: hold'],
    ['mode in another case', { mode: 'Toggle' }, 'GenericFailure', 'unknown gesture recording mode: Toggle'],
    ['mode with spaces', { mode: ' toggle ' }, 'GenericFailure', 'unknown gesture recording mode:  toggle '],
    ['mode before durations', { mode: 'x', startTimeoutMs: -1 }, 'GenericFailure', 'unknown gesture recording mode: x'],
    ['negative start timeout', { startTimeoutMs: -1 }, INVALID, 'startTimeoutMs must be a finite non-negative number'],
    ['NaN dedup', { doubleTapDedupMs: NaN }, INVALID, 'doubleTapDedupMs must be a finite non-negative number'],
    ['infinite idle', { idleTimeoutMs: Infinity }, INVALID, 'idleTimeoutMs must be a finite non-negative number'],
    ['durations in order', { idleTimeoutMs: -1, finishTailMs: NaN }, INVALID,
      'finishTailMs must be a finite non-negative number'],
    ['tail above idle', { finishTailMs: 3000.001 }, INVALID, 'finishTailMs must not exceed idleTimeoutMs'],
    ['tail above a short idle', { idleTimeoutMs: 400 }, INVALID, 'finishTailMs must not exceed idleTimeoutMs'],
  ];
  for (const [label, options, code, message] of cases) {
    throwsCoded(() => new GestureRecordingSession(options), code, message, label);
  }
  for (const options of [undefined, null, {}, { mode: undefined }, { finishTailMs: 3000 }, { startTimeoutMs: -0 },
    { mode: 'press-to-start', startKeyCode: -1, startTimeoutMs: 0, doubleTapDedupMs: 0, finishTailMs: 0,
      idleTimeoutMs: 0 }]) {
    assert.doesNotThrow(() => new GestureRecordingSession(options), JSON.stringify(options));
  }
});

test('method argument errors leave the session unchanged', () => {
  const s = new GestureRecordingSession();
  s.arm();
  const cases = [
    ['onKey key code a string', () => s.onKey('2', 0)],
    ['onKey time a string', () => s.onKey(2, '0')],
    ['onKey time missing', () => s.onKey(2)],
    ['onKey key code a BigInt', () => s.onKey(2n, 0)],
    ['onAudio no time', () => s.onAudio()],
    ['onAudio null', () => s.onAudio(null)],
    ['onTouchAudioFinish an object', () => s.onTouchAudioFinish({})],
    ['poll a string', () => s.poll('5000')],
  ];
  for (const [label, call] of cases) throwsCoded(call, 'NumberExpected', /./, label);
  assert.equal(s.isRecording, false);
  assert.equal(s.lastAudioAt, null);
  assert.equal(s.onKey(2, 0), 'accepted', 'no earlier key was taken');
});

// Script steps: [method, ...args, expected]; getters are written ['isRecording', expected].
const key = (now, expected, code = 2) => ['onKey', code, now, expected];
const audio = (now, expected) => ['onAudio', now, expected];
const finish = (now, expected) => ['onTouchAudioFinish', now, expected];
const poll = (now, expected) => ['poll', now, expected];
const arm = ['arm', undefined];
const disarm = ['disarm', undefined];
const reset = ['resetRecording', undefined];
const armed = (expected) => ['isArmed', expected];
const recording = (expected) => ['isRecording', expected];
const lastAudio = (expected) => ['lastAudioAt', expected];

const TOGGLE = undefined;
const PRESS = { mode: 'press-to-start' };

const scripts = [
  ['a new session is disarmed', TOGGLE, [
    armed(false), key(100, 'ignored'), audio(150, 'ignored'), finish(200, false), poll(10000, 'none'),
    lastAudio(null), recording(false)]],
  ['other key codes are untracked in every phase', TOGGLE, [
    key(0, 'untracked', 3), arm, key(10, 'untracked', 1), key(20, 'accepted'), key(30, 'untracked', 0),
    audio(40, 'started'), key(50, 'untracked', -2), key(3000, 'accepted'), key(3100, 'untracked', 2.5e9)]],
  ['toggle: a second key asks to finish, a quiet tail ends the recording', TOGGLE, [
    arm, armed(true), key(100, 'accepted'), audio(150, 'started'), recording(true), audio(1000, 'continued'),
    key(3000, 'accepted'), audio(3050, 'continued'), lastAudio(3050), poll(3549, 'none'),
    poll(3550, 'finishedBySignal'), poll(3551, 'finishedBySignal'), poll(1e9, 'finishedBySignal'), reset,
    poll(1e9 + 1, 'none'), recording(false), armed(true), lastAudio(null)]],
  ['toggle: audio for a whole tail after the signal cancels it', TOGGLE, [
    arm, key(100, 'accepted'), audio(150, 'started'), key(3000, 'accepted'), audio(3050, 'continued'),
    audio(3500, 'continued'), poll(3600, 'none'), poll(6499, 'none'), poll(6500, 'finishedByIdle')]],
  ['toggle: a later key keeps the first signal time', TOGGLE, [
    arm, key(0, 'accepted'), audio(10, 'started'), key(1000, 'accepted'), key(1400, 'duplicate'),
    key(1600, 'accepted'), poll(1499, 'none'), poll(1500, 'finishedBySignal')]],
  ['press-to-start: a key during the recording is a duplicate and sets no signal', PRESS, [
    arm, key(100, 'accepted'), audio(150, 'started'), audio(2000, 'continued'), key(2500, 'duplicate'),
    poll(2999, 'none'), poll(4999, 'none'), poll(5000, 'finishedByIdle')]],
  ['press-to-start: touch finish and a quiet tail end it', PRESS, [
    arm, key(100, 'accepted'), audio(150, 'started'), audio(1000, 'continued'), finish(1100, true),
    finish(1200, true), poll(1599, 'none'), poll(1600, 'finishedBySignal')]],
  ['press-to-start: audio a tail after the finish cancels it', PRESS, [
    arm, audio(0, 'started'), finish(100, true), audio(599, 'continued'), poll(1098, 'none'),
    poll(1099, 'finishedBySignal'), audio(600, 'continued'), poll(1099, 'none'), finish(700, true),
    poll(1199, 'none'), poll(1200, 'finishedBySignal')]],
  ['audio before the key: the key confirms, a further key asks to finish', TOGGLE, [
    arm, audio(1000, 'started'), key(1200, 'accepted'), poll(1300, 'none'), key(1800, 'accepted'),
    poll(2299, 'none'), poll(2300, 'finishedBySignal')]],
  ['audio before the key: a key a dedup window after the audio asks to finish', TOGGLE, [
    arm, audio(1000, 'started'), key(1500, 'accepted'), poll(1999, 'none'), poll(2000, 'finishedBySignal')]],
  ['audio before the key in press-to-start', PRESS, [
    arm, audio(1000, 'started'), key(1499.9, 'accepted'), key(2100, 'duplicate'), poll(3999.9, 'none'),
    poll(4000, 'finishedByIdle')]],
  ['double-tap suppression is strict', TOGGLE, [
    arm, key(100, 'accepted'), key(599.9, 'duplicate'), key(600, 'accepted'), key(1099, 'duplicate')]],
  ['start time-out is met at equality and reported once', TOGGLE, [
    arm, key(0, 'accepted'), poll(2499.9, 'none'), poll(2500, 'startTimeout'), poll(2501, 'none'),
    poll(9000, 'none')]],
  ['a renewed key restarts the start time-out', TOGGLE, [
    arm, key(0, 'accepted'), key(400, 'duplicate'), key(1000, 'accepted'), poll(2500, 'none'),
    poll(3500, 'startTimeout')]],
  ['idle time-out is met at equality', TOGGLE, [
    arm, audio(1000, 'started'), poll(3999, 'none'), poll(4000, 'finishedByIdle'), poll(4001, 'finishedByIdle')]],
  ['both rules true: the signal wins', TOGGLE, [
    arm, key(0, 'accepted'), audio(100, 'started'), finish(200, true), poll(5000, 'finishedBySignal')]],
  ['a second touch finish during the tail keeps the first signal', TOGGLE, [
    arm, audio(0, 'started'), finish(100, true), audio(300, 'continued'), finish(400, true), poll(799, 'none'),
    poll(800, 'finishedBySignal')]],
  ['touch finish outside a recording is false', TOGGLE, [
    finish(0, false), arm, finish(10, false), key(20, 'accepted'), finish(30, false), poll(40, 'none')]],
  ['resetRecording keeps the key suppression', TOGGLE, [
    arm, key(0, 'accepted'), audio(10, 'started'), key(1000, 'accepted'), reset, key(1300, 'duplicate'),
    key(1500, 'accepted'), recording(false), audio(1600, 'started'), poll(1700, 'none')]],
  ['resetRecording while key pending ends the pending key', TOGGLE, [
    arm, key(0, 'accepted'), reset, poll(5000, 'none'), audio(5001, 'started'), key(5002, 'accepted'),
    poll(5503, 'none')]],
  ['arm during a recording discards it and the suppression', TOGGLE, [
    arm, key(0, 'accepted'), audio(10, 'started'), lastAudio(10), arm, recording(false), armed(true),
    lastAudio(null), key(100, 'accepted'), poll(2599, 'none'), poll(2600, 'startTimeout')]],
  ['disarm stops everything until the next arm', TOGGLE, [
    arm, key(0, 'accepted'), audio(10, 'started'), disarm, armed(false), recording(false), lastAudio(null),
    audio(20, 'ignored'), key(2000, 'ignored'), finish(30, false), poll(9999, 'none'), reset, armed(false), arm,
    key(2010, 'accepted')]],
  ['NaN times suppress, time out and finish nothing', TOGGLE, [
    arm, key(0, 'accepted'), key(NaN, 'accepted'), poll(NaN, 'none'), poll(1e6, 'none'), audio(10, 'started'),
    poll(NaN, 'none'), key(NaN, 'accepted'), poll(NaN, 'none')]],
  ['a NaN audio time never finishes by idle; the signal rule ignores it', TOGGLE, [
    arm, audio(NaN, 'started'), lastAudio(NaN), poll(1e12, 'none'), finish(10, true), poll(509, 'none'),
    poll(510, 'finishedBySignal')]],
  ['custom start key and zero durations', { startKeyCode: 7, startTimeoutMs: 0, doubleTapDedupMs: 0,
    finishTailMs: 0, idleTimeoutMs: 0 }, [
    arm, key(5, 'untracked'), key(5, 'accepted', 7), key(5, 'accepted', 7), poll(5, 'startTimeout'),
    audio(6, 'started'), poll(6, 'finishedByIdle')]],
];

test('gesture scripts', async (t) => {
  for (const [name, options, steps] of scripts) {
    await t.test(name, () => {
      const s = new GestureRecordingSession(options);
      steps.forEach((step, i) => {
        const [member, ...rest] = step;
        const expected = rest.pop();
        const d = Object.getOwnPropertyDescriptor(GestureRecordingSession.prototype, member);
        const got = d.get ? s[member] : s[member](...rest);
        assert.deepEqual(got, expected, `step ${i}: ${member}(${rest.join(', ')})`);
      });
    });
  }
});
