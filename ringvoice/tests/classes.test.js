'use strict';
// The two classes of ringvoice as the host sees them: exports, prototype members in order with
// their attributes, and the type-tagged resolution of `this`.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('../../tests/js/module_path');

const voice = load('ringvoice');
const { StreamingVoiceEnhancer, GestureRecordingSession } = voice;

const classes = [
  {
    cls: StreamingVoiceEnhancer,
    name: 'StreamingVoiceEnhancer',
    members: [
      ['flush', 'method'],
      ['push', 'method'],
      ['stats', 'getter'],
    ],
  },
  {
    cls: GestureRecordingSession,
    name: 'GestureRecordingSession',
    members: [
      ['arm', 'method'],
      ['disarm', 'method'],
      ['isArmed', 'getter'],
      ['isRecording', 'getter'],
      ['lastAudioAt', 'getter'],
      ['onAudio', 'method'],
      ['onKey', 'method'],
      ['onTouchAudioFinish', 'method'],
      ['poll', 'method'],
      ['resetRecording', 'method'],
    ],
  },
];

test('the module exports exactly the two classes', () => {
  assert.deepEqual(Object.keys(voice).sort(), ['GestureRecordingSession', 'StreamingVoiceEnhancer']);
  for (const { cls, name } of classes) {
    assert.equal(typeof cls, 'function');
    assert.equal(cls.name, name);
  }
});

for (const { cls, name, members } of classes) {
  test(`${name}: prototype members, order and attributes`, () => {
    const proto = cls.prototype;
    assert.deepEqual(Object.getOwnPropertyNames(proto), ['constructor', ...members.map(([m]) => m)]);
    assert.equal(proto.constructor, cls);
    for (const [member, kind] of members) {
      const d = Object.getOwnPropertyDescriptor(proto, member);
      assert.equal(d.enumerable, true, member);
      assert.equal(d.configurable, true, member);
      if (kind === 'method') {
        assert.equal(typeof d.value, 'function', member);
        assert.equal(d.writable, true, member);
        assert.equal(d.value.name, member);
        assert.equal(d.get, undefined);
      } else {
        assert.equal(typeof d.get, 'function', member);
        assert.equal(d.set, undefined, `${member} has no setter`);
        assert.ok(!('value' in d), member);
      }
    }
  });
}

const unwrapText = (type) => `Failed to unwrap exclusive reference of \`${type}\` type from napi value`;

test('a member called on anything but its own instance fails with the unwrap error', () => {
  const enhancer = new StreamingVoiceEnhancer(16000, 1);
  const session = new GestureRecordingSession();
  const eProto = StreamingVoiceEnhancer.prototype;
  const gProto = GestureRecordingSession.prototype;
  const get = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
  const strangers = [
    ['the other class', session, enhancer],
    ['a plain object', {}, {}],
    ['an object made from the prototype', Object.create(eProto), Object.create(gProto)],
    ['undefined', undefined, undefined],
  ];
  const cases = [];
  for (const [label, notEnhancer, notSession] of strangers) {
    cases.push(
      [`push on ${label}`, () => eProto.push.call(notEnhancer, new Int16Array(2)), 'NativeStreamingVoiceEnhancer'],
      [`flush on ${label}`, () => eProto.flush.call(notEnhancer), 'NativeStreamingVoiceEnhancer'],
      [`stats on ${label}`, () => get(eProto, 'stats').call(notEnhancer), 'NativeStreamingVoiceEnhancer'],
      [`arm on ${label}`, () => gProto.arm.call(notSession), 'NativeGestureRecordingSession'],
      [`onKey on ${label}`, () => gProto.onKey.call(notSession, 2, 0), 'NativeGestureRecordingSession'],
      [`poll on ${label}`, () => gProto.poll.call(notSession, 0), 'NativeGestureRecordingSession'],
      [`isArmed on ${label}`, () => get(gProto, 'isArmed').call(notSession), 'NativeGestureRecordingSession'],
      [`lastAudioAt on ${label}`, () => get(gProto, 'lastAudioAt').call(notSession), 'NativeGestureRecordingSession'],
    );
  }
  for (const [label, call, type] of cases) {
    assert.throws(call, (err) => {
      assert.ok(err instanceof Error, label);
      assert.equal(err.code, 'InvalidArg', label);
      assert.equal(err.message, unwrapText(type), label);
      return true;
    });
  }
  // Nothing was touched: both instances still work from scratch.
  assert.equal(enhancer.stats.inputSamples, 0);
  assert.equal(session.isArmed, false);
});

test('a subclass instance is its base class instance', () => {
  class Tuned extends StreamingVoiceEnhancer {
    constructor() {
      super(8000, 1, { warmupMs: 0 });
    }
  }
  const tuned = new Tuned();
  assert.ok(tuned instanceof StreamingVoiceEnhancer);
  assert.equal(tuned.push(new Int16Array(10)).length, 0);
  assert.equal(tuned.stats.inputSamples, 10);
});
