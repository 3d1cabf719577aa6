'use strict';
// RingClient's recording methods through the virtual radio: the simulated rings stream a short
// tone made here as their microphone's sound; the `audio` events carry it decoded (an Int16Array
// and the channel count), equal to the ring's own reconstruction; a stop delivers the frames held
// behind a gap, or behind many; pause and resume switch the stream; setLocalRecording passes its values on; the
// argument rows and a closed client.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile, FAST_CONNECT } = require('../../tests/js/virtual_radio');
const { wavBytes } = require('../../tools/virtual-radio/wav');
const { collect } = require('../../tests/js/collect');

// A 16-bit PCM WAV at 8000 Hz: a 440 Hz tone (the right channel of a stereo one at 660 Hz).
function toneWav(seconds, channels) {
  const rate = 8000;
  const frames = Math.round(seconds * rate);
  const pcm = new Int16Array(frames * channels);
  for (let i = 0; i < frames; i += 1) {
    for (let c = 0; c < channels; c += 1) {
      const hz = c === 0 ? 440 : 660;
      pcm[i * channels + c] = Math.round(12000 * Math.sin((2 * Math.PI * hz * i) / rate));
    }
  }
  return wavBytes(rate, channels, pcm).toString('hex');
}

const MONO = '7a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f1';
const STEREO = '7a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f2';
const LOOPING = '7a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f3';
const GAP_ONE = '7a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f4';
const GAP_FIVE = '7a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f5';
const ring = (id, mac, audio, faults) =>
  ({ id, kind: 'ring', name: 'RING-T1', mac, battery: 80, model: { kind: 'ring', audio, faults } });
const dropAt2 = (count) => [{ kind: 'audioDrop', at: 2, count }];
// Every other frame lost from frame 2 on: `gaps` gaps in a recording of 2 * gaps + 2 frames
// (20 ms each).
const everyOther = (gaps) => Array.from({ length: gaps }, (_, i) => ({ kind: 'audioDrop', at: 2 + 2 * i }));
const MANY_GAPS = [1, 8, 9, 12, 20, 74].map((gaps, i) => ({
  id: `7a1b2c3d-4e5f-6071-8293-a4b5c6d7e9${String(i).padStart(2, '0')}`,
  gaps,
  // 74 gaps (a 3-second recording) are more frames than the default buffer of 64 holds.
  options: gaps > 60 ? { audioMaxBuffered: 1000 } : {},
}));
const scenario = {
  peripherals: [
    ring(MONO, '11:22:33:44:56:01', { wavHex: toneWav(0.4, 1), intervalMs: 10 }),
    ring(STEREO, '11:22:33:44:56:02', { wavHex: toneWav(0.2, 2), intervalMs: 10 }),
    ring(LOOPING, '11:22:33:44:56:03', { wavHex: toneWav(0.1, 1), intervalMs: 10, loop: true }),
    ring(GAP_ONE, '11:22:33:44:56:04', { wavHex: toneWav(0.4, 1), intervalMs: 10 }, dropAt2(1)),
    ring(GAP_FIVE, '11:22:33:44:56:05', { wavHex: toneWav(0.4, 1), intervalMs: 10 }, dropAt2(5)),
    ...MANY_GAPS.map(({ id, gaps }, i) =>
      ring(id, `11:22:33:44:57:${String(i + 1).padStart(2, '0')}`,
        { wavHex: toneWav(0.02 * (2 * gaps + 2), 1), intervalMs: 10 }, everyOther(gaps))),
  ],
};

let radio;
let ringlink;
radioForFile(scenario, (r, module) => {
  radio = r;
  ringlink = module;
});

async function connected(id, options = {}) {
  const client = new ringlink.RingClient({ ...FAST_CONNECT, ...options });
  await client.connect(id);
  return client;
}

async function model(id, request) {
  const answer = await radio.control.request({ op: 'model', peripheral: id, request });
  return answer.reply;
}

// Whether the ring streams, once it has read what `client` wrote so far: the answer to a command
// written afterwards comes once it has.
async function streaming(client, id) {
  await client.getBattery();
  return (await model(id, { op: 'state' })).streaming;
}

// Records every `audio` call: its argument count, its PCM and its channel count.
function audioRecorder(client) {
  const received = collect();
  const calls = received.seen;
  client.on('audio', (...args) => received.push(args));
  const samples = () => calls.reduce((n, [pcm]) => n + pcm.length, 0);
  return {
    calls,
    samples,
    joined: () => calls.flatMap(([pcm]) => Array.from(pcm)),
    // Resolves once the calls have brought at least `n` samples.
    untilSamples: (n, what) => received.until(() => samples() >= n, what),
    untilCalls: (n, what) => received.until(() => calls.length >= n, what),
  };
}

test('a recording streams the ring audio as audio events, equal to what the ring encoded', async () => {
  const rows = [
    { id: MONO, channels: 1, samples: 3200 },
    { id: STEREO, channels: 2, samples: 3200 }, // 1600 frames of two channels, interleaved
  ];
  for (const row of rows) {
    const client = await connected(row.id);
    const errors = [];
    client.on('error', (e) => errors.push(e.message));
    const audio = audioRecorder(client);
    assert.equal(await client.startRecording(), undefined);
    await audio.untilSamples(row.samples, `${row.samples} samples from ${row.id}`);
    await radio.control.wait({ log: { note: 'audio source ended' }, peripheral: row.id }, 20000);

    for (const args of audio.calls) {
      assert.equal(args.length, 2);
      const [pcm, channels] = args;
      assert.ok(pcm instanceof Int16Array);
      assert.equal(channels, row.channels);
      assert.equal(pcm.length % row.channels, 0);
    }
    const reconstruction = await model(row.id, { op: 'audioReconstruction' });
    assert.equal(reconstruction.channels, row.channels);
    assert.equal(audio.samples(), row.samples);
    assert.deepEqual(audio.joined(), reconstruction.samples);

    assert.equal(await client.stopRecording(), undefined);
    assert.deepEqual(errors, []);
    await client.close();
  }
});

// A recording of ring `id` whose first gap comes after frame 1, stopped once every frame the ring
// sent has arrived and only the two frames before the gap were heard. What the stop released is
// still to come when this returns.
async function recordAndStopBehindAGap(id, options = {}) {
  const client = await connected(id, options);
  const errors = [];
  client.on('error', (e) => errors.push(e.message));
  const gaps = collect();
  client.on('audioDiscontinuity', gaps.push);
  const audio = audioRecorder(client);
  await client.startRecording();
  await radio.control.wait({ log: { note: 'audio source ended' }, peripheral: id }, 20000);
  // The answer to a command comes after every frame the ring sent before it: all of them are in.
  await client.getBattery();
  const sent = await model(id, { op: 'audioReconstruction' });
  const perFrame = sent.samples.length / sent.frames;
  // Far fewer frames than the buffer holds: everything after the gap waits behind it.
  await audio.untilSamples(2 * perFrame, 'the two frames before the gap');
  assert.equal(audio.samples(), 2 * perFrame, `${id}: nothing after the gap yet`);
  assert.equal(gaps.seen.length, 0);
  assert.equal(await client.stopRecording(), undefined);
  return { client, errors, gaps, audio, sent, perFrame };
}

test('a stop soon after a gap delivers the frames held behind it, with the gap reported', async () => {
  const rows = [
    { id: GAP_ONE, dropped: 1 },
    { id: GAP_FIVE, dropped: 5 },
  ];
  for (const row of rows) {
    const { client, errors, gaps, audio, sent, perFrame } = await recordAndStopBehindAGap(row.id);
    const heard = (sent.frames - row.dropped) * perFrame;
    await audio.untilSamples(heard, `every frame the ring sent (${heard} samples)`);
    await gaps.until((seen) => seen.length >= 1, 'the gap report');
    assert.equal(audio.samples(), heard);
    assert.deepEqual(audio.joined().slice(0, 2 * perFrame), sent.samples.slice(0, 2 * perFrame));
    assert.equal(gaps.seen.length, 1);
    const [gap] = gaps.seen;
    assert.equal(gap.reason, 'bufferedGapSkip');
    assert.equal(gap.skippedPacketCount, row.dropped);
    assert.equal(gap.observedSeq - gap.expectedSeq, row.dropped);
    // The report carries the frame the stream went on from: type 1, then its sequence number.
    assert.ok(Buffer.isBuffer(gap.raw) || gap.raw instanceof Uint8Array);
    assert.equal(gap.raw[0], 1);
    assert.equal(Buffer.from(gap.raw).readUInt32LE(3), gap.observedSeq);
    assert.deepEqual(errors, []);
    await client.close();
  }
});

// The stream-off frames the ring has read.
async function streamOffs(id) {
  const { peripherals } = await radio.control.request({ op: 'log' });
  return (peripherals[id] || []).filter((e) => e.dir === 'rx' && e.hex.slice(4, 10) === '710100').length;
}

test('a stop releases every frame held behind many gaps, with no listener queue overflowing', async () => {
  for (const row of MANY_GAPS) {
    const what = `${row.gaps} gaps`;
    const { client, errors, gaps, audio, sent, perFrame } = await recordAndStopBehindAGap(row.id, row.options);
    assert.equal(sent.frames, 2 * row.gaps + 2, what);
    const heard = (sent.frames - row.gaps) * perFrame;
    const skipped = (seen) => seen.reduce((n, gap) => n + gap.skippedPacketCount, 0);
    await audio.untilSamples(heard, `${what}: every frame the ring sent (${heard} samples)`);
    await gaps.until((seen) => skipped(seen) >= row.gaps, `${what}: the gap reports`);
    // A command answered after the stop: what the stop released has been handed over by now.
    await client.getBattery();
    assert.equal(audio.samples(), heard, what);
    assert.deepEqual(audio.joined().slice(0, 2 * perFrame), sent.samples.slice(0, 2 * perFrame));
    assert.equal(skipped(gaps.seen), row.gaps, what);
    for (const gap of gaps.seen) assert.equal(gap.reason, 'bufferedGapSkip');
    assert.deepEqual(errors, [], what);
    assert.equal(await streamOffs(row.id), 1, `${what}: one stream-off frame, the stop's`);
    await client.close();
  }
});

test('pause and resume switch the stream; stop ends it', async () => {
  const client = await connected(LOOPING);
  const audio = audioRecorder(client);
  await client.startRecording();
  await audio.untilCalls(3, 'three audio events');

  assert.equal(await client.pauseRecording(), undefined);
  assert.equal(await streaming(client, LOOPING), false, 'the stream pauses');
  // The frames sent before the pause arrive, and nothing after them: what arrived is what the
  // ring had sent.
  const sent = (await model(LOOPING, { op: 'audioReconstruction' })).samples.length;
  await audio.untilSamples(sent, 'the frames sent before the pause');
  const paused = audio.calls.length;
  assert.equal(audio.samples(), sent);

  assert.equal(await client.resumeRecording(), undefined);
  assert.equal(await streaming(client, LOOPING), true, 'the stream resumes');
  await audio.untilCalls(paused + 3, 'audio after the resume');

  assert.equal(await client.stopRecording(), undefined);
  assert.equal(await streaming(client, LOOPING), false, 'the stream stops');
  // A stop of a stopped recording is fine too.
  assert.equal(await client.stopRecording(), undefined);
  await client.close();
});

test('setLocalRecording passes its flag and the low 32 bits of both numbers', async () => {
  const client = await connected(MONO);
  assert.equal(await client.setLocalRecording(true, 4294967297, -1), true);
  assert.deepEqual((await model(MONO, { op: 'state' })).localRecording, { on: true, a: 1, b: 4294967295 });
  assert.equal(await client.setLocalRecording(false, NaN, 2.9), true);
  assert.deepEqual((await model(MONO, { op: 'state' })).localRecording, { on: false, a: 0, b: 2 });
  await client.close();
});

test('arguments are checked before anything starts; a closed client refuses', async () => {
  const client = new ringlink.RingClient(FAST_CONNECT);
  const rows = [
    [[true], 'NumberExpected'],
    [[true, 1], 'NumberExpected'],
    [[1, 2, 3], 'BooleanExpected'],
    [[true, '1', 2], 'NumberExpected'],
  ];
  for (const [args, code] of rows) {
    assert.throws(() => client.setLocalRecording(...args), { code });
  }
  assert.throws(() => client.startRecording.call({}), /NativeRingClientApi/);

  await client.close();
  for (const method of ['startRecording', 'pauseRecording', 'resumeRecording', 'stopRecording']) {
    await assert.rejects(client[method](), { code: 'ERR_RING_CANCELLED', message: 'RingClient is closed' });
  }
  await assert.rejects(client.setLocalRecording(true, 1, 2), { code: 'ERR_RING_CANCELLED' });
});
