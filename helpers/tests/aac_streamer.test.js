'use strict';
// aac-streamer as the host runs it: arguments, raw PCM on standard input, an M4A file, an exit
// status and, on failure only, one line on standard error.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { helperPath } = require('../../tests/js/module_path.js');
const { runProgram, ffmpeg, ffprobeStreams, decodedFrames } = require('./media_helpers_common.js');

const PROGRAM = helperPath('aac-streamer');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'aac-streamer-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// 2 s of a 440 Hz sine at 16 kHz, mono, 16-bit little-endian.
const sine = ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=16000:duration=2', '-f', 's16le', '-ac', '1', '-');
// The encoder adds up to a frame of priming and pads the last frame.
const ENCODER_SLACK = 2048;

test('PCM on standard input becomes an AAC file at the asked rate', async (t) => {
  for (const rate of [16000, 44100]) {
    await t.test(`${rate} Hz`, async () => {
      const out = path.join(dir, `sine-${rate}.m4a`);
      const r = await runProgram(PROGRAM, [out, '16000', String(rate), '1', '64000'], { stdin: sine });
      assert.deepEqual({ code: r.code, signal: r.signal, stdout: r.stdout, stderr: r.stderr },
        { code: 0, signal: null, stdout: '', stderr: '' });
      const [stream, ...rest] = ffprobeStreams(out);
      assert.equal(rest.length, 0);
      assert.equal(stream.codec_name, 'aac');
      assert.equal(Number(stream.sample_rate), rate);
      assert.equal(stream.channels, 1);
      const expected = 2 * rate;
      const frames = decodedFrames(out, 1);
      assert.ok(Math.abs(frames - expected) <= ENCODER_SLACK, `${frames} frames for ${expected}`);
    });
  }
});

test('stereo input in odd pieces, and an existing file replaced', async () => {
  const out = path.join(dir, 'stereo.m4a');
  fs.writeFileSync(out, 'not audio');
  const stereo = ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=300:sample_rate=48000:duration=1', '-ac', '2', '-f', 's16le', '-');
  const r = await runProgram(PROGRAM, [out, '48000', '48000', '2', '128000'], { stdin: stereo });
  assert.equal(r.code, 0, r.stderr);
  const [stream] = ffprobeStreams(out);
  assert.equal(stream.channels, 2);
  assert.ok(Math.abs(decodedFrames(out, 2) - 48000) <= ENCODER_SLACK);
});

test('empty input gives a valid file without audio', async () => {
  const out = path.join(dir, 'empty.m4a');
  const r = await runProgram(PROGRAM, [out, '16000', '16000', '1', '64000'], { stdin: '' });
  assert.deepEqual([r.code, r.stderr], [0, '']);
  assert.deepEqual(ffprobeStreams(out), []);
});

test('failures: one line on standard error, status 1', async (t) => {
  const cases = [
    { name: 'four arguments', args: (o) => [o, '16000', '16000', '1'], line: /^Error Domain=aac-streamer Code=2 "usage: aac-streamer <output> <input-rate> <output-rate> <channels> <bit-rate>"\n$/, file: false },
    { name: 'channels 0', args: (o) => [o, '16000', '16000', '0', '64000'], line: /^Error Domain=aac-streamer Code=2 "invalid sample rate, channels, or bit rate"\n$/, file: false },
    { name: 'nine channels', args: (o) => [o, '16000', '16000', '9', '64000'], line: /^invalid sample rate, channels, or bit rate\n$/, file: false },
    { name: 'rate inf', args: (o) => [o, 'inf', '16000', '1', '64000'], line: /^invalid sample rate, channels, or bit rate\n$/, file: false },
    { name: 'output rate the encoder does not take', args: (o) => [o, '16000', '16001', '1', '64000'], line: /^AudioFormatGetProperty\(kAudioFormatProperty_FormatInfo\) failed with OSStatus -22\n$/, file: false },
    { name: 'input ends inside a frame', args: (o) => [o, '16000', '16000', '1', '64000'], stdin: Buffer.alloc(7), line: /^PCM stream ended with 1 incomplete bytes\n$/, file: true },
    { name: 'output in a missing directory', args: () => [path.join(dir, 'missing', 'x.m4a'), '16000', '16000', '1', '64000'], line: /^ExtAudioFileCreateWithURL failed with OSStatus -2\n$/, file: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const out = path.join(dir, `fail-${c.name.replace(/\W+/g, '-')}.m4a`);
      const r = await runProgram(PROGRAM, c.args(out), { stdin: c.stdin || sine });
      assert.equal(r.code, 1);
      assert.match(r.stderr, c.line);
      assert.equal(r.stdout, '');
      assert.equal(fs.existsSync(out), c.file);
    });
  }
});

test('standard input that cannot be read fails instead of finishing a short file', async () => {
  const out = path.join(dir, 'from-directory.m4a');
  const fd = fs.openSync(dir, 'r');
  try {
    const r = await runProgram(PROGRAM, [out, '16000', '16000', '1', '64000'], { stdin: fd });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'read(standard input) failed with OSStatus 21\n');
    assert.ok(fs.existsSync(out), 'the file is closed, not deleted');
  } finally {
    fs.closeSync(fd);
  }
});

test('a full disk fails with the encoder status', async () => {
  const out = path.join(dir, 'full.m4a');
  fs.symlinkSync('/dev/full', out);
  const r = await runProgram(PROGRAM, [out, '16000', '16000', '1', '64000'], { stdin: sine });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^(ExtAudioFileWrite|ExtAudioFileDispose) failed with OSStatus -28\n$/);
});
