'use strict';
// Construction of the voice classes: a call without `new` is refused with a coded error and
// leaves its receiver as it was; the native memory of many instances and outputs is visible to
// the garbage collector, so that a loop of constructions does not pile it up.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('../../tests/js/module_path');
const { throwsCoded } = require('../../tests/js/assertions');

const { StreamingVoiceEnhancer, GestureRecordingSession } = load('ringvoice');

const unwrapText = (type) => `Failed to unwrap exclusive reference of \`${type}\` type from napi value`;
const refusal = (name) => `Class constructor ${name} cannot be invoked without 'new'`;

const classes = [
  {
    cls: StreamingVoiceEnhancer,
    name: 'StreamingVoiceEnhancer',
    native: 'NativeStreamingVoiceEnhancer',
    args: [16000, 1],
    use: (self) => StreamingVoiceEnhancer.prototype.flush.call(self),
  },
  {
    cls: GestureRecordingSession,
    name: 'GestureRecordingSession',
    native: 'NativeGestureRecordingSession',
    args: [],
    use: (self) => GestureRecordingSession.prototype.poll.call(self, 0),
  },
];

for (const { cls, name, native, args, use } of classes) {
  test(`${name} called without new throws and leaves the receiver untouched`, () => {
    const plain = { kept: 1 };
    const receivers = [
      ['a plain call (the global object)', undefined, globalThis],
      ['a plain object', plain, plain],
      ['the prototype', cls.prototype, cls.prototype],
    ];
    for (const [label, thisArg, receiver] of receivers) {
      const keysBefore = Reflect.ownKeys(receiver);
      throwsCoded(() => cls.apply(thisArg, args), 'InvalidArg', refusal(name), label);
      assert.deepEqual(Reflect.ownKeys(receiver), keysBefore, `${label}: own keys`);
      // Not wrapped: the class's own methods still refuse it.
      throwsCoded(() => use(receiver), 'InvalidArg', unwrapText(native), `${label}: unwrap`);
    }
    assert.deepEqual(plain, { kept: 1 });
    throwsCoded(() => Reflect.apply(cls, {}, args), 'InvalidArg', refusal(name), 'Reflect.apply');
    // With new, and through a subclass, construction still works.
    assert.ok(new cls(...args) instanceof cls);
    class Sub extends cls {}
    assert.ok(new Sub(...args) instanceof cls);
    assert.ok(Reflect.construct(cls, args) instanceof cls);
  });
}

const MiB = 1024 * 1024;

test('a loop of constructions and pushes stays within a generous memory bound', async () => {
  // Half a second of stereo speech-like audio per enhancer: within the warm-up, so every
  // enhancer keeps it buffered natively until it is collected.
  const chunk = new Int16Array(2 * 8000);
  for (let i = 0; i < chunk.length; i++) chunk[i] = Math.round(8000 * Math.sin(i / 7));
  const before = process.memoryUsage().rss;
  let peak = before;
  for (let i = 0; i < 5000; i++) {
    const enhancer = new StreamingVoiceEnhancer(16000, 2, { fftSize: 512 });
    assert.ok(enhancer.push(chunk) instanceof Int16Array);
    if (i % 50 === 49) {
      // Give the host a turn now and then, as an application would: finalisers run there.
      await new Promise((resolve) => setImmediate(resolve));
      peak = Math.max(peak, process.memoryUsage().rss);
    }
  }
  const grown = (peak - before) / MiB;
  // Reported to the garbage collector, the native memory stays below 100 MiB here; unreported,
  // this loop grows by more than half a GiB.
  assert.ok(grown < 250, `RSS grew by ${grown.toFixed(0)} MiB`);
});
