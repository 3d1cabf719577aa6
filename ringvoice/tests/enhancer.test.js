'use strict';
// StreamingVoiceEnhancer from JavaScript: argument and option errors, the stream round trip,
// the flush, the statistics object and the Int16Array in and out.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('../../tests/js/module_path');
const { throwsCoded } = require('../../tests/js/assertions');

const { StreamingVoiceEnhancer, GestureRecordingSession } = load('ringvoice');

// A deterministic test signal: a tone with a little pseudo-random noise.
function signal(length, channels = 1, amplitude = 6000) {
  const out = new Int16Array(length * channels);
  let seed = 12345;
  for (let i = 0; i < length; i++) {
    for (let ch = 0; ch < channels; ch++) {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      const noise = (seed / 0x7fffffff - 0.5) * 400;
      out[i * channels + ch] = Math.round(amplitude * Math.sin((i * (ch + 1)) / 9) + noise);
    }
  }
  return out;
}

// Pushes the chunks and flushes; returns every output sample and the flush result.
function run(enhancer, chunks) {
  const parts = chunks.map((c) => enhancer.push(c));
  const flushed = enhancer.flush();
  const all = new Int16Array(parts.reduce((n, p) => n + p.length, 0) + flushed.pcm.length);
  let at = 0;
  for (const p of [...parts, flushed.pcm]) {
    all.set(p, at);
    at += p.length;
  }
  return { parts, flushed, all };
}

const suffix = (field) => ` on JsStreamingVoiceEnhancerOptions.${field}`;

test('constructor argument and option errors', () => {
  const cases = [
    ['sampleRate a string', ['48000', 1], 'NumberExpected', /String/],
    ['sampleRate undefined', [], 'NumberExpected', /Undefined/],
    ['sampleRate checked before channels', [null, 'x'], 'NumberExpected', /Null value to a 64-bit float/],
    ['channels a string', [48000, '1'], 'NumberExpected', /String value to an unsigned 32-bit integer/],
    ['channels missing', [48000], 'NumberExpected', /Undefined/],
    ['channels a BigInt', [48000, 1n], 'NumberExpected', /unsigned 32-bit/],
    ['fftSize null', [48000, 1, { fftSize: null }], 'NumberExpected', new RegExp(`${suffix('fftSize')}$`)],
    ['warmupMs a string', [48000, 1, { warmupMs: '5' }], 'NumberExpected', new RegExp(`${suffix('warmupMs')}$`)],
    ['limiterLookaheadMs null', [48000, 1, { limiterLookaheadMs: null }], 'NumberExpected',
      new RegExp(`${suffix('limiterLookaheadMs')}$`)],
    ['peakCeiling an object', [48000, 1, { peakCeiling: {} }], 'NumberExpected',
      new RegExp(`Object value to a 64-bit float${suffix('peakCeiling')}$`)],
    ['first bad field wins', [48000, 1, { overSubtract: null, gainFloor: 'x' }], 'NumberExpected',
      new RegExp(`${suffix('overSubtract')}$`)],
    ['invalid sample rate', [NaN, 1], 'GenericFailure', 'Invalid sampleRate: NaN'],
    ['sample rate above 192000', [192000.5, 1], 'GenericFailure', 'Invalid sampleRate: 192000.5'],
    ['no channels', [48000, 0], 'GenericFailure', 'Invalid channels: 0'],
    ['nine channels', [48000, 9], 'GenericFailure', 'Invalid channels: 9'],
    ['fftSize not a power of two', [48000, 1, { fftSize: 384 }], 'GenericFailure',
      'fftSize must be a power-of-two integer >= 2: 384'],
    ['fftSize too large', [48000, 1, { fftSize: 65536 }], 'GenericFailure',
      'Invalid fftSize: 65536; expected a power-of-two integer <= 32768'],
    ['targetRms zero', [48000, 1, { targetRms: 0 }], 'GenericFailure',
      'Invalid targetRms: 0; expected a finite number within 0..=1 excluding 0'],
    ['highpass not below lowpass', [400, 1], 'GenericFailure',
      'highpassHz must be lower than lowpassHz: highpass=180, lowpass=180'],
  ];
  for (const [label, args, code, message] of cases) {
    throwsCoded(() => new StreamingVoiceEnhancer(...args), code, message, label);
  }
});

test('options: undefined and null mean defaults, undefined fields are absent, reading stops at the first bad field', () => {
  const input = signal(3000);
  const reference = run(new StreamingVoiceEnhancer(8000, 1), [input]).all;
  for (const options of [undefined, null, {}, { fftSize: undefined, warmupMs: undefined }, 7]) {
    assert.deepEqual(run(new StreamingVoiceEnhancer(8000, 1, options), [input]).all, reference, String(options));
  }
  assert.notDeepEqual(run(new StreamingVoiceEnhancer(8000, 1, { maxGain: 1 }), [input]).all, reference);

  const read = [];
  const options = {};
  for (const field of ['warmupMs', 'fftSize', 'highpassHz', 'lowpassHz', 'overSubtract']) {
    Object.defineProperty(options, field, {
      get() {
        read.push(field);
        return field === 'lowpassHz' ? null : undefined;
      },
    });
  }
  throwsCoded(() => new StreamingVoiceEnhancer(8000, 1, options), 'NumberExpected', /lowpassHz$/, 'null lowpassHz');
  assert.deepEqual(read, ['warmupMs', 'fftSize', 'highpassHz', 'lowpassHz']);
});

test('an exception thrown while options are read propagates unchanged', () => {
  const boom = new RangeError('boom');
  const options = {
    get gainFloor() {
      throw boom;
    },
  };
  assert.throws(() => new StreamingVoiceEnhancer(8000, 1, options), (err) => err === boom);
});

test('push argument errors', () => {
  const enhancer = new StreamingVoiceEnhancer(16000, 1);
  const cases = [
    ['a number', 5, 'InvalidArg', 'Failed to create reference from TypedArray'],
    ['undefined', undefined, 'InvalidArg', 'Failed to create reference from TypedArray'],
    ['a plain object', {}, 'InvalidArg', 'Get TypedArray info failed'],
    ['an array', [1, 2], 'InvalidArg', 'Get TypedArray info failed'],
    ['an ArrayBuffer', new ArrayBuffer(4), 'InvalidArg', 'Get TypedArray info failed'],
    ['a DataView', new DataView(new ArrayBuffer(4)), 'InvalidArg', 'Get TypedArray info failed'],
    ['Int8Array', new Int8Array(2), 'InvalidArg', 'Expected Int16Array, got Int8Array'],
    ['Uint8Array', new Uint8Array(2), 'InvalidArg', 'Expected Int16Array, got Uint8Array'],
    ['a Buffer', Buffer.alloc(4), 'InvalidArg', 'Expected Int16Array, got Uint8Array'],
    ['Uint8ClampedArray', new Uint8ClampedArray(2), 'InvalidArg', 'Expected Int16Array, got Uint8ClampedArray'],
    ['Uint16Array', new Uint16Array(2), 'InvalidArg', 'Expected Int16Array, got Uint16Array'],
    ['Int32Array', new Int32Array(2), 'InvalidArg', 'Expected Int16Array, got Int32Array'],
    ['Uint32Array', new Uint32Array(2), 'InvalidArg', 'Expected Int16Array, got Uint32Array'],
    ['Float32Array', new Float32Array(2), 'InvalidArg', 'Expected Int16Array, got Float32Array'],
    ['Float64Array', new Float64Array(2), 'InvalidArg', 'Expected Int16Array, got Float64Array'],
    ['BigInt64Array', new BigInt64Array(2), 'InvalidArg', 'Expected Int16Array, got UnknownArray'],
    ['BigUint64Array', new BigUint64Array(2), 'InvalidArg', 'Expected Int16Array, got UnknownArray'],
  ];
  for (const [label, arg, code, message] of cases) {
    throwsCoded(() => enhancer.push(arg), code, message, label);
  }
  // The argument is checked before `this` is resolved.
  throwsCoded(() => StreamingVoiceEnhancer.prototype.push.call(new GestureRecordingSession(), new Float32Array(1)),
    'InvalidArg', 'Expected Int16Array, got Float32Array', 'argument before this');
  assert.equal(enhancer.stats.inputSamples, 0);
});

test('round trip: lengths, flush once, statistics keys and order', () => {
  const channels = 2;
  const input = signal(24000, channels);
  const sizes = [0, 2, 4800, 1000, 14, 0, 9000, input.length];
  const chunks = [];
  let at = 0;
  for (const size of sizes) {
    const end = Math.min(input.length, at + size);
    chunks.push(input.subarray(at, end));
    at = end;
  }
  const enhancer = new StreamingVoiceEnhancer(16000, channels, { warmupMs: 100 });
  const before = enhancer.stats;
  assert.deepEqual(Object.keys(before), ['inputSamples', 'outputSamples', 'repairedClippedSamples', 'warmupMs',
    'gainDb', 'limiterDb']);
  assert.ok(!('noiseFloorDb' in before), 'no noise floor before any audio');
  assert.deepEqual(before, { inputSamples: 0, outputSamples: 0, repairedClippedSamples: 0, warmupMs: 100,
    gainDb: 0, limiterDb: 0 });

  const { parts, flushed, all } = run(enhancer, chunks);
  for (const p of parts) {
    assert.ok(p instanceof Int16Array);
    assert.equal(p.length % channels, 0);
  }
  assert.equal(parts[0].length, 0, 'an empty chunk gives an empty array');
  assert.ok(parts.some((p) => p.length > 0), 'output arrives before the flush');
  assert.deepEqual(Object.keys(flushed), ['pcm', 'stats']);
  for (const key of ['pcm', 'stats']) {
    const d = Object.getOwnPropertyDescriptor(flushed, key);
    assert.ok(d.writable && d.enumerable && d.configurable, key);
  }
  assert.ok(flushed.pcm instanceof Int16Array);
  assert.equal(all.length, input.length);

  const stats = flushed.stats;
  assert.deepEqual(Object.keys(stats), ['inputSamples', 'outputSamples', 'repairedClippedSamples', 'warmupMs',
    'gainDb', 'limiterDb', 'noiseFloorDb']);
  assert.equal(stats.inputSamples, input.length);
  assert.equal(stats.outputSamples, input.length);
  assert.equal(stats.warmupMs, 100);
  assert.ok(stats.gainDb >= 0 && stats.limiterDb <= 0);
  assert.equal(typeof stats.noiseFloorDb, 'number');
  assert.ok(Number.isFinite(stats.noiseFloorDb));

  throwsCoded(() => enhancer.flush(), 'GenericFailure', 'StreamingVoiceEnhancer.flush() may only be called once',
    'second flush');
  throwsCoded(() => enhancer.push(new Int16Array(2)), 'GenericFailure',
    'StreamingVoiceEnhancer has already been flushed', 'push after flush');
  assert.deepEqual(enhancer.stats, stats, 'the getter still answers with the final statistics');
});

test('the output buffers are independent and survive collection of the enhancer', () => {
  let enhancer = new StreamingVoiceEnhancer(8000, 1, { warmupMs: 0 });
  const first = enhancer.push(signal(2000));
  const copy = Int16Array.from(first);
  const second = enhancer.push(signal(2000));
  assert.notEqual(first.buffer, second.buffer);
  second.fill(0);
  const tail = enhancer.flush().pcm;
  enhancer = null;
  if (global.gc) global.gc();
  assert.deepEqual(first, copy);
  assert.ok(tail.length > 0);
});

test('a chunk that is not whole frames throws and changes nothing', () => {
  const input = signal(4000, 2);
  const enhancer = new StreamingVoiceEnhancer(8000, 2, { warmupMs: 0 });
  const out1 = enhancer.push(input.subarray(0, 2000));
  throwsCoded(() => enhancer.push(new Int16Array(3)), 'GenericFailure',
    'PCM sample count 3 is not divisible by channels 2', 'odd chunk');
  assert.equal(enhancer.stats.inputSamples, 2000);
  const out2 = enhancer.push(input.subarray(2000));
  const tail = enhancer.flush().pcm;

  const clean = new StreamingVoiceEnhancer(8000, 2, { warmupMs: 0 });
  const ref = run(clean, [input.subarray(0, 2000), input.subarray(2000)]);
  assert.deepEqual([...out1, ...out2, ...tail], [...ref.all]);
});

test('an Int16Array over the middle of a larger buffer is read from its own first element', () => {
  const input = signal(3000);
  const backing = new ArrayBuffer((input.length + 101) * 2 + 6);
  const whole = new Int16Array(backing);
  whole.fill(-20000);
  const view = new Int16Array(backing, 202, input.length);
  view.set(input);
  const viewed = run(new StreamingVoiceEnhancer(8000, 1, { warmupMs: 0 }), [view]);
  const direct = run(new StreamingVoiceEnhancer(8000, 1, { warmupMs: 0 }), [Int16Array.from(input)]);
  assert.deepEqual(viewed.all, direct.all);
  assert.equal(viewed.flushed.stats.inputSamples, input.length);
});

test('an Int16Array over a detached buffer counts as no samples', () => {
  const enhancer = new StreamingVoiceEnhancer(8000, 1);
  const buffer = new ArrayBuffer(8);
  const view = new Int16Array(buffer);
  structuredClone(buffer, { transfer: [buffer] });
  assert.equal(enhancer.push(view).length, 0);
  assert.equal(enhancer.stats.inputSamples, 0);
});

test('short clipped runs are repaired and counted', () => {
  const enhancer = new StreamingVoiceEnhancer(8000, 1);
  enhancer.push(Int16Array.from([1000, 32767, 32767, 32767, 2000]));
  assert.equal(enhancer.stats.repairedClippedSamples, 3);
  enhancer.push(Int16Array.from([-32768, 5, 32760, 32759, -32759]));
  assert.equal(enhancer.stats.repairedClippedSamples, 5);
  assert.equal(enhancer.flush().stats.outputSamples, 10);
});
