'use strict';
// clip-transcoder as the host runs it: one request line in, "kind" lines out, exit status 0 or 1,
// nothing on standard error. Input files are made by the ffmpeg command-line tool at test time.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { helperPath } = require('../../tests/js/module_path.js');
const { runProgram, runWithEndlessLine, ffmpeg, ffprobeStreams, decodedFrames } = require('./media_helpers_common.js');

const PROGRAM = helperPath('clip-transcoder');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'clip-transcoder-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const file = (name) => path.join(dir, name);

const sine = (rate, seconds) => ['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=${rate}:duration=${seconds}`];
const video = ['-f', 'lavfi', '-i', 'testsrc=size=32x32:rate=5:duration=1'];
ffmpeg(...sine(44100, 1), '-c:a', 'aac', file('aac-lc.m4a'));
ffmpeg(...video, ...sine(44100, 1), '-c:v', 'mpeg4', '-c:a', 'aac', file('video-audio.mp4'));
ffmpeg(...sine(44100, 1), ...sine(48000, 1), '-map', '0', '-map', '1', '-c:a', 'aac', file('two-audio.m4a'));
ffmpeg(...video, '-c:v', 'mpeg4', file('video-only.mp4'));
ffmpeg(...sine(22050, 1), '-c:a', 'libmp3lame', file('mp3-22050.mp3'));
ffmpeg(...sine(44100, 1), '-c:a', 'libmp3lame', file('mp3-44100.mp3'));
ffmpeg('-f', 'lavfi', '-i', 'color=c=red:size=16x16', '-frames:v', '1', file('cover.png'));
ffmpeg('-i', file('mp3-44100.mp3'), '-i', file('cover.png'), '-map', '0', '-map', '1', '-c', 'copy',
  '-disposition:v', 'attached_pic', file('mp3-cover.mp3'));
ffmpeg(...sine(48000, 1), '-ac', '2', '-c:a', 'ac3', file('ac3.mp4'));
ffmpeg(...sine(44100, 3), '-ac', '2', '-c:a', 'flac', file('stereo.flac'));
ffmpeg(...sine(16000, 1), '-c:a', 'pcm_s16le', file('mono.wav'));
ffmpeg(...sine(44100, 1), '-ac', '2', '-c:a', 'pcm_s16le', file('stereo.wav'));
// Noise does not compress, so cutting the file in half cuts the audio.
ffmpeg('-f', 'lavfi', '-i', 'anoisesrc=sample_rate=44100:duration=2:amplitude=0.5', '-c:a', 'flac', file('noise.flac'));
const noise = fs.readFileSync(file('noise.flac'));
fs.writeFileSync(file('truncated.flac'), noise.subarray(0, noise.length >> 1));
fs.writeFileSync(file('text.m4a'), 'this is not audio\n'.repeat(100));
fs.symlinkSync('/dev/full', file('full.mp4'));
// Five seconds of AAC in a file whose name transcode takes as an output.
ffmpeg(...sine(44100, 5), '-c:a', 'aac', file('own.mp4'));
// An MPEG-TS stream twice over: its timestamps go back halfway, so a copy fails there, after the
// first half has gone into the output.
ffmpeg(...sine(44100, 1), '-c:a', 'aac', file('once.ts'));
fs.writeFileSync(file('back.ts'), Buffer.concat([fs.readFileSync(file('once.ts')), fs.readFileSync(file('once.ts'))]));
// Whether this FFmpeg puts FLAC into MPEG-4 (older ones refuse it as experimental when the header
// is written, after the output has been opened).
const flacInMp4 = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', file('stereo.flac'), '-c:a', 'copy',
  '-f', 'mp4', file('flac-check.mp4')]).status === 0;

// Runs one request; checks the invariants of every run and returns the parsed lines and status.
async function request(req, { cwd } = {}) {
  const line = typeof req === 'string' ? req : `${JSON.stringify(req)}\n`;
  const r = await runProgram(PROGRAM, [], { stdin: line, cwd });
  assert.equal(r.stderr, '');
  assert.equal(r.signal, null);
  assert.ok(r.stdout === '' || r.stdout.endsWith('\n'), r.stdout);
  const raw = r.stdout.split('\n').slice(0, -1);
  // One JSON object per line, no carriage return (how numbers are spelled is the writer's choice).
  for (const l of raw) assert.ok(l.startsWith('{') && l.endsWith('}') && !l.includes('\r'), l);
  const lines = raw.map((l) => JSON.parse(l));
  const last = lines.at(-1);
  assert.ok(last && ['probe', 'complete', 'failure'].includes(last.kind), r.stdout);
  assert.ok(lines.slice(0, -1).every((l) => l.kind === 'progress'), r.stdout);
  assert.equal(r.code, last.kind === 'failure' ? 1 : 0);
  return { lines, last, code: r.code };
}
const failure = (code) => ({ kind: 'failure', code });

test('requests that are not valid fail before any file is touched', async (t) => {
  const cases = [
    { name: 'empty input', line: '' },
    { name: 'not JSON', line: 'probe /a\n' },
    { name: 'an array', line: '[{"operation":"probe","input":"/a"}]\n' },
    { name: 'missing input', line: '{"operation":"probe"}\n' },
    { name: 'sampleRate as a string', line: '{"operation":"transcode","input":"/a","output":"/b.mp4","sampleRate":"44100"}\n' },
    { name: 'numberOfChannels 2.5', line: '{"operation":"transcode","input":"/a","output":"/b.mp4","numberOfChannels":2.5}\n' },
    { name: 'copy without output', line: JSON.stringify({ operation: 'copy', input: file('aac-lc.m4a') }) + '\n' },
    { name: 'PROBE', line: JSON.stringify({ operation: 'PROBE', input: file('aac-lc.m4a'), output: file('x.mp4') }) + '\n' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await request(c.line);
      assert.deepEqual(r.lines, [failure('extract-failed')]);
    });
  }
  assert.ok(!fs.existsSync(file('x.mp4')));
});

test('a path holding U+0000 is refused before any file is opened or written', async (t) => {
  // The system would take each path only up to U+0000: "s.m4a\u0000.missing" would be s.m4a, and
  // "evil\u0000.mp4" (an .mp4 name) would be written as "evil".
  const nul = path.join(dir, 'nul');
  fs.mkdirSync(nul);
  fs.copyFileSync(file('aac-lc.m4a'), path.join(nul, 's.m4a'));
  fs.copyFileSync(file('mono.wav'), path.join(nul, 's.wav'));
  const at = (name) => path.join(nul, name);
  const transcode = { operation: 'transcode', sampleRate: 44100, numberOfChannels: 1, bitrate: 64000 };
  const cases = [
    { name: 'probe, input', req: { operation: 'probe', input: at('s.m4a\u0000.missing') } },
    { name: 'copy, input', req: { operation: 'copy', input: at('s.m4a\u0000.missing'), output: at('copy.mp4') } },
    { name: 'copy, output', req: { operation: 'copy', input: at('s.m4a'), output: at('evil\u0000.mp4') } },
    { name: 'copy, both', req: { operation: 'copy', input: at('s.m4a\u0000'), output: at('evil\u0000.mp4') } },
    { name: 'transcode, input', req: { ...transcode, input: at('s.wav\u0000.missing'), output: at('t.mp4') } },
    { name: 'transcode, output', req: { ...transcode, input: at('s.wav'), output: at('evil\u0000.mp4') } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await request(c.req);
      // Not even the first progress line of a copy: nothing was started.
      assert.deepEqual(r.lines, [failure('extract-failed')]);
      assert.deepEqual(fs.readdirSync(nul).sort(), ['s.m4a', 's.wav']);
    });
  }
  await t.test('probe does not look at its output', async () => {
    const r = await request({ operation: 'probe', input: at('s.m4a'), output: at('evil\u0000.mp4') });
    assert.equal(r.last.kind, 'probe');
    assert.deepEqual(fs.readdirSync(nul).sort(), ['s.m4a', 's.wav']);
  });
});

test('an endless request line is refused once it passes 1 MiB', async (t) => {
  const refused = (r) => {
    assert.equal(r.stderr, '');
    assert.deepEqual([r.code, r.signal], [1, null]);
    assert.deepEqual(r.stdout.split('\n').slice(0, -1).map((l) => JSON.parse(l)), [failure('extract-failed')]);
  };
  await t.test('from a pipe that stays open', async () => {
    const r = await runWithEndlessLine(PROGRAM, { prefix: '{"operation":"probe","input":"' });
    refused(r);
    // The program stopped reading at the limit: what the pipe could still take is all that was
    // written after it; and what it read was not kept.
    assert.ok(r.written < 8 * 1024 * 1024, `${r.written} bytes written`);
    assert.ok(r.maxResident < 64 * 1024 * 1024, `${r.maxResident} bytes resident`);
  });
  await t.test('from /dev/zero', async () => {
    const zero = fs.openSync('/dev/zero', 'r');
    try {
      refused(await runProgram(PROGRAM, [], { stdin: zero }));
    } finally {
      fs.closeSync(zero);
    }
  });
});

test('probe', async (t) => {
  const cases = [
    { name: 'AAC-LC', input: 'aac-lc.m4a', source: { codec: 'aac', aacLc: true, trackCount: 1, numberOfChannels: 1, sampleRate: 44100 }, seconds: 1 },
    { name: 'video and audio', input: 'video-audio.mp4', source: { codec: 'aac', aacLc: true, trackCount: 2, numberOfChannels: 1, sampleRate: 44100 }, seconds: 1 },
    { name: 'MP3 at 44100 Hz', input: 'mp3-44100.mp3', source: { codec: 'mp3', aacLc: false, trackCount: 1, numberOfChannels: 1, sampleRate: 44100 }, seconds: 1 },
    { name: 'cover art is no track', input: 'mp3-cover.mp3', source: { codec: 'mp3', aacLc: false, trackCount: 1, numberOfChannels: 1, sampleRate: 44100 }, seconds: 1 },
    { name: 'AC-3', input: 'ac3.mp4', source: { codec: 'native-61632d33', aacLc: false, trackCount: 1, numberOfChannels: 2, sampleRate: 48000 }, seconds: 1 },
    { name: 'FLAC', input: 'stereo.flac', source: { codec: 'flac', aacLc: false, trackCount: 1, numberOfChannels: 2, sampleRate: 44100 }, seconds: 3 },
    { name: 'WAV', input: 'mono.wav', source: { codec: 'pcm', aacLc: false, trackCount: 1, numberOfChannels: 1, sampleRate: 16000 }, seconds: 1 },
    { name: 'two audio tracks', input: 'two-audio.m4a', failure: 'native-unsupported' },
    { name: 'video only', input: 'video-only.mp4', failure: 'no-audio-track' },
    { name: 'MP3 at 22050 Hz', input: 'mp3-22050.mp3', failure: 'native-unsupported' },
    { name: 'not a media file', input: 'text.m4a', failure: 'native-unsupported' },
    { name: 'no such file', input: 'missing.m4a', failure: 'extract-failed' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await request({ operation: 'probe', input: file(c.input) });
      if (c.failure) {
        assert.deepEqual(r.lines, [failure(c.failure)]);
        return;
      }
      assert.equal(r.lines.length, 1);
      assert.equal(r.last.kind, 'probe');
      const { durationSeconds, ...rest } = r.last.source;
      assert.deepEqual(rest, c.source);
      assert.ok(Math.abs(durationSeconds - c.seconds) < 0.1, `duration ${durationSeconds}`);
    });
  }
});

const progressValues = (lines) => lines.filter((l) => l.kind === 'progress').map((l) => l.value);

test('request lines: CR LF, unknown keys, null optionals, no line end at the end of input', async (t) => {
  const input = file('aac-lc.m4a');
  const cases = [
    { name: 'CR LF', line: `${JSON.stringify({ operation: 'probe', input })}\r\n` },
    { name: 'unknown keys and null optionals',
      line: `${JSON.stringify({ operation: 'probe', input, output: null, sampleRate: null, numberOfChannels: null,
        bitrate: null, extra: { nested: [1, 2] } })}\n` },
    { name: 'end of input ends the line', line: JSON.stringify({ operation: 'probe', input }) },
    { name: 'only the first line counts', line: `${JSON.stringify({ operation: 'probe', input })}\nnot json\n` },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await request(c.line);
      assert.equal(r.lines.length, 1);
      assert.equal(r.last.kind, 'probe');
      assert.equal(r.last.source.codec, 'aac');
    });
  }
});

test('copy: progress from 0, never above 0.99, then complete', async () => {
  const output = file('copy.mp4');
  const r = await request({ operation: 'copy', input: file('video-audio.mp4'), output });
  assert.deepEqual(r.lines[0], { kind: 'progress', value: 0 });
  assert.deepEqual(r.last, { kind: 'complete' });
  assert.ok(progressValues(r.lines).every((v) => v >= 0 && v <= 0.99));
  const streams = ffprobeStreams(output);
  assert.deepEqual(streams.map((s) => [s.codec_type, s.codec_name]), [['audio', 'aac']]);
  assert.ok(Math.abs(decodedFrames(output, 1) - 44100) <= 2048);
});

test('copy failures', async (t) => {
  const cases = [
    { name: 'a codec that MPEG-4 cannot carry', input: 'mono.wav', output: 'copy-wav.mp4', code: 'native-unsupported' },
    { name: 'no audio track', input: 'video-only.mp4', output: 'copy-none.mp4', code: 'no-audio-track' },
    { name: 'a full disk', input: 'aac-lc.m4a', output: 'full.mp4', code: 'storage-unavailable' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await request({ operation: 'copy', input: file(c.input), output: file(c.output) });
      assert.deepEqual(r.last, failure(c.code));
      assert.ok(progressValues(r.lines).every((v) => v <= 0.99));
    });
  }
});

test('transcode: whole percents, rising, never above 0.99, then complete', async (t) => {
  for (const name of ['transcoded.mp4', 'TRANSCODED.MP4']) {
    await t.test(name, async () => {
      const output = file(name);
      const r = await request({ operation: 'transcode', input: file('stereo.flac'), output, sampleRate: 48000,
        numberOfChannels: 2, bitrate: 128000 });
      assert.deepEqual(r.last, { kind: 'complete' });
      const values = progressValues(r.lines);
      assert.ok(values.length >= 2 && values.length <= 100, `${values.length} progress lines`);
      for (const [i, v] of values.entries()) {
        assert.ok(Number.isInteger(Math.round(v * 100)) && Math.abs(v * 100 - Math.round(v * 100)) < 1e-9, `${v}`);
        assert.ok(v <= 0.99, `${v}`);
        if (i > 0) assert.ok(v > values[i - 1], `${values}`);
      }
      assert.equal(values.at(-1), 0.99);
      const [stream, ...rest] = ffprobeStreams(output);
      assert.equal(rest.length, 0);
      assert.deepEqual([stream.codec_name, Number(stream.sample_rate), stream.channels], ['aac', 48000, 2]);
      assert.ok(Math.abs(decodedFrames(output, 2) - 3 * 48000) <= 2048);
    });
  }
});

test('transcode checks its request before it opens the source', async (t) => {
  // The source is stereo: opened, it would fail as "native-unsupported" for one channel.
  const base = { operation: 'transcode', input: file('stereo.flac'), output: file('checked.mp4'), sampleRate: 44100,
    numberOfChannels: 1, bitrate: 64000 };
  const cases = [
    { name: 'sampleRate 22050', change: { sampleRate: 22050 } },
    { name: 'sampleRate missing', change: { sampleRate: null } },
    { name: 'numberOfChannels 3', change: { numberOfChannels: 3 } },
    { name: 'bitrate 0', change: { bitrate: 0 } },
    { name: 'an .m4a output', change: { output: file('checked.m4a') } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await request({ ...base, ...c.change });
      assert.deepEqual(r.lines, [failure('extract-failed')]);
    });
  }
  await t.test('the same request, valid: the source decides', async () => {
    const r = await request(base);
    assert.deepEqual(r.lines, [failure('native-unsupported')]);
  });
});

test('transcode failures', async (t) => {
  const req = (input, output, extra = {}) => ({ operation: 'transcode', input: file(input), output: file(output),
    sampleRate: 44100, numberOfChannels: 1, bitrate: 64000, ...extra });
  const cases = [
    { name: 'stereo source to one channel', req: req('stereo.wav', 't1.mp4'), code: 'native-unsupported' },
    { name: 'a full disk', req: req('mono.wav', 'full.mp4'), code: 'storage-unavailable' },
    { name: 'a source cut short', req: req('truncated.flac', 't2.mp4'), code: 'extract-failed' },
    { name: 'no such source', req: req('missing.flac', 't3.mp4'), code: 'extract-failed' },
    { name: 'not a media file', req: req('text.m4a', 't4.mp4'), code: 'native-unsupported' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await request(c.req);
      assert.deepEqual(r.last, failure(c.code));
      assert.ok(progressValues(r.lines).every((v) => v <= 0.99));
    });
  }
});

test('an output that names the input is refused before anything is written, and the input is kept', async (t) => {
  const original = fs.readFileSync(file('own.mp4'));
  const transcode = { sampleRate: 44100, numberOfChannels: 1, bitrate: 64000 };
  // Each case runs in a directory of its own holding the input (in.mp4) and the names that lead to
  // it; the program's working directory is that directory.
  const cases = [
    { name: 'the same path', output: (d) => path.join(d, 'in.mp4') },
    { name: 'a symbolic link', setup: (d) => fs.symlinkSync('in.mp4', path.join(d, 'soft.mp4')),
      output: (d) => path.join(d, 'soft.mp4') },
    { name: 'a symbolic link to a symbolic link', setup: (d) => {
      fs.symlinkSync(path.join(d, 'in.mp4'), path.join(d, 'soft.mp4'));
      fs.symlinkSync('soft.mp4', path.join(d, 'softer.mp4'));
    }, output: (d) => path.join(d, 'softer.mp4') },
    { name: 'a hard link', setup: (d) => fs.linkSync(path.join(d, 'in.mp4'), path.join(d, 'hard.mp4')),
      output: (d) => path.join(d, 'hard.mp4') },
    { name: 'a path through ..', setup: (d) => fs.mkdirSync(path.join(d, 'sub')), output: (d) => `${d}/sub/../in.mp4` },
    { name: 'a relative output', output: () => 'in.mp4' },
    { name: 'a relative input', input: () => './in.mp4', output: (d) => path.join(d, 'in.mp4') },
    { name: 'a relative output through a directory link',
      setup: (d) => fs.symlinkSync('.', path.join(d, 'here')), output: () => 'here/here/in.mp4' },
  ];
  for (const operation of ['copy', 'transcode']) {
    for (const c of cases) {
      await t.test(`${operation}: ${c.name}`, async () => {
        const d = fs.mkdtempSync(path.join(dir, 'own-'));
        fs.writeFileSync(path.join(d, 'in.mp4'), original);
        if (c.setup) c.setup(d);
        const before = fs.readdirSync(d).sort();
        const input = c.input ? c.input(d) : path.join(d, 'in.mp4');
        const r = await request({ operation, input, output: c.output(d), ...(operation === 'transcode' ? transcode : {}) },
          { cwd: d });
        // Not even a first progress line: nothing was started.
        assert.deepEqual(r.lines, [failure('extract-failed')]);
        assert.ok(fs.readFileSync(path.join(d, 'in.mp4')).equals(original), 'the input changed');
        assert.deepEqual(fs.readdirSync(d).sort(), before);
      });
    }
  }
  await t.test('another file with the same bytes is written', async () => {
    const d = fs.mkdtempSync(path.join(dir, 'own-'));
    fs.writeFileSync(path.join(d, 'in.mp4'), original);
    fs.writeFileSync(path.join(d, 'twin.mp4'), original);
    for (const operation of ['copy', 'transcode']) {
      const r = await request({ operation, input: path.join(d, 'in.mp4'), output: path.join(d, 'twin.mp4'),
        ...(operation === 'transcode' ? transcode : {}) });
      assert.deepEqual(r.last, { kind: 'complete' });
      assert.ok(fs.readFileSync(path.join(d, 'in.mp4')).equals(original));
      assert.ok(Math.abs(decodedFrames(path.join(d, 'twin.mp4'), 1) - 5 * 44100) <= 2048);
    }
  });
});

// What is at a copy's output before it runs, in a directory of its own: `make` lays it out and
// returns the entries to look at afterwards.
const existingOutput = crypto.randomBytes(1900);
const outputStates = [
  { name: 'an existing file', make: (d) => fs.writeFileSync(path.join(d, 'out.mp4'), existingOutput, { mode: 0o640 }) },
  { name: 'no file', make: () => {} },
  { name: 'a symbolic link to an existing file', make: (d) => {
    fs.writeFileSync(path.join(d, 'kept.mp4'), existingOutput, { mode: 0o640 });
    fs.symlinkSync('kept.mp4', path.join(d, 'out.mp4'));
  } },
];
// The mode of a file created anew (0666 under this process's umask, which the program inherits).
function newFileMode() {
  const probe = path.join(dir, 'mode-check');
  fs.writeFileSync(probe, '');
  return fs.statSync(probe).mode & 0o777;
}
// Every entry of a directory: its name, type, mode and bytes (symbolic links: their target).
function snapshot(d) {
  return fs.readdirSync(d).sort().map((name) => {
    const p = path.join(d, name);
    const st = fs.lstatSync(p);
    if (st.isSymbolicLink()) return { name, link: fs.readlinkSync(p) };
    return { name, mode: st.mode & 0o777, bytes: fs.readFileSync(p).toString('hex') };
  });
}

test('a copy that fails leaves an existing output byte for byte and leaves no file of its own', async (t) => {
  const sources = [{ name: 'timestamps that go back halfway', input: file('back.ts') }];
  if (!flacInMp4) sources.push({ name: 'FLAC, which this FFmpeg refuses in MPEG-4', input: file('stereo.flac') });
  for (const source of sources) {
    for (const state of outputStates) {
      await t.test(`${source.name}, over ${state.name}`, async () => {
        const d = fs.mkdtempSync(path.join(dir, 'failed-copy-'));
        state.make(d);
        const before = snapshot(d);
        const r = await request({ operation: 'copy', input: source.input, output: path.join(d, 'out.mp4') });
        assert.deepEqual(r.last, failure('extract-failed'));
        assert.deepEqual(snapshot(d), before);
      });
    }
  }
});

test('a copy that completes replaces what was at the output', async (t) => {
  for (const state of outputStates) {
    await t.test(`over ${state.name}`, async () => {
      const d = fs.mkdtempSync(path.join(dir, 'replaced-'));
      state.make(d);
      const before = snapshot(d);
      const r = await request({ operation: 'copy', input: file('aac-lc.m4a'), output: path.join(d, 'out.mp4') });
      assert.deepEqual(r.last, { kind: 'complete' });
      // The same names as before (a link stays a link, and the file it leads to is replaced), with
      // the same modes; nothing else is left in the directory.
      const expected = before.length > 0 ? before : [{ name: 'out.mp4', mode: newFileMode() }];
      assert.deepEqual(snapshot(d).map(({ bytes, ...rest }) => rest), expected.map(({ bytes, ...rest }) => rest));
      const streams = ffprobeStreams(path.join(d, 'out.mp4'));
      assert.deepEqual(streams.map((s) => [s.codec_type, s.codec_name]), [['audio', 'aac']]);
      assert.ok(Math.abs(decodedFrames(path.join(d, 'out.mp4'), 1) - 44100) <= 2048);
    });
  }
});

// ---- as the desktop's user ----------------------------------------------------------------------
// The host runs the program as an ordinary user, who may be able to write an output without owning
// it or its directory. As root these tests run the program under ids that belong to no account
// (the user, a group it is a member of, another user and group that own some files); as anyone
// else they are skipped. Everything they use lies in a fresh directory under /tmp that every user
// can reach, the program included.
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const USER = 64901;
const USER_GROUP = 64902;
const OTHER = 64903;
const OTHER_GROUP = 64904;
const userRoot = asRoot ? fs.mkdtempSync('/tmp/clip-transcoder-user-') : null;
if (userRoot) {
  fs.chmodSync(userRoot, 0o755);
  test.after(() => fs.rmSync(userRoot, { recursive: true, force: true }));
}
// The program and the inputs, where the user can reach them (once).
let userFixture = null;
function fixture() {
  if (!userFixture) {
    const at = (name) => path.join(userRoot, name);
    fs.copyFileSync(PROGRAM, at('clip-transcoder'));
    fs.chmodSync(at('clip-transcoder'), 0o755);
    for (const name of ['aac-lc.m4a', 'back.ts']) {
      fs.copyFileSync(file(name), at(name));
      fs.chmodSync(at(name), 0o644);
    }
    userFixture = { program: at('clip-transcoder'), input: (name) => at(name) };
  }
  return userFixture;
}
// A fresh directory under the fixture, with its owner and mode; and a private temporary directory
// for the user's run of the program (its TMPDIR).
function userDirs(owner, group, mode) {
  const d = fs.mkdtempSync(path.join(userRoot, 'case-'));
  fs.chownSync(d, owner, group);
  fs.chmodSync(d, mode);
  const tmp = fs.mkdtempSync(path.join(userRoot, 'tmp-'));
  fs.chownSync(tmp, USER, USER_GROUP);
  return { d, tmp };
}
function put(p, bytes, owner, group, mode) {
  fs.writeFileSync(p, bytes);
  fs.chownSync(p, owner, group);
  fs.chmodSync(p, mode);
}
// Runs a program on one request line to its end.
function run(program, req, options) {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  child.stdin.on('error', () => {});
  child.stdin.end(`${JSON.stringify(req)}\n`);
  return new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr })));
}
// Runs a copy as the user (with `gid` as its group) to its end and returns its lines.
async function copyAsUser({ input, output, tmp, gid = USER_GROUP }) {
  const { program } = fixture();
  const r = await run(program, { operation: 'copy', input, output },
    { uid: USER, gid, cwd: userRoot, env: { ...process.env, TMPDIR: tmp } });
  assert.equal(r.stderr, '');
  assert.equal(r.signal, null);
  const lines = r.stdout.split('\n').slice(0, -1).map((l) => JSON.parse(l));
  assert.ok(lines.slice(0, -1).every((l) => l.kind === 'progress'), r.stdout);
  assert.equal(r.code, lines.at(-1)?.kind === 'failure' ? 1 : 0);
  return lines;
}
// The identity of a file: which file it is and whose, and its mode.
function identity(p) {
  const st = fs.statSync(p);
  return { ino: st.ino, dev: st.dev, uid: st.uid, gid: st.gid, mode: st.mode & 0o7777, nlink: st.nlink };
}
// Whether `mount --bind` works here (a container without the privilege refuses it).
let bindMounts = null;
function canBindMount() {
  if (bindMounts === null) {
    const a = path.join(userRoot, 'bind-a');
    const b = path.join(userRoot, 'bind-b');
    fs.writeFileSync(a, 'a');
    fs.writeFileSync(b, 'b');
    bindMounts = spawnSync('mount', ['--bind', a, b]).status === 0;
    if (bindMounts) assert.equal(spawnSync('umount', [b]).status, 0);
    fs.rmSync(a);
    fs.rmSync(b);
  }
  return bindMounts;
}

test('as the desktop\'s user, a copy completes wherever the output can be written, and the output stays the same file', async (t) => {
  if (!asRoot) {
    t.skip('needs root to run the program as another user and to lay out files of other owners');
    return;
  }
  // Each row lays out its directory and returns the names to watch: each keeps its identity and
  // ends with the new content (as a copy that wrote the output in place always did).
  const rows = [
    { name: 'a writable file in a directory the user cannot write', make: () => {
      const dirs = userDirs(0, 0, 0o755);
      put(path.join(dirs.d, 'out.mp4'), existingOutput, USER, USER_GROUP, 0o644);
      return { ...dirs, watch: ['out.mp4'] };
    } },
    { name: 'another user\'s writable file in a sticky directory', make: () => {
      const dirs = userDirs(0, 0, 0o1777);
      put(path.join(dirs.d, 'out.mp4'), existingOutput, OTHER, OTHER_GROUP, 0o666);
      return { ...dirs, watch: ['out.mp4'] };
    } },
    { name: 'a bind-mounted file', bind: true, make: () => {
      const dirs = userDirs(USER, USER_GROUP, 0o755);
      put(path.join(dirs.d, 'source.mp4'), existingOutput, USER, USER_GROUP, 0o644);
      put(path.join(dirs.d, 'out.mp4'), '', USER, USER_GROUP, 0o644);
      assert.equal(spawnSync('mount', ['--bind', path.join(dirs.d, 'source.mp4'), path.join(dirs.d, 'out.mp4')]).status, 0);
      return { ...dirs, watch: ['out.mp4', 'source.mp4'], unmount: path.join(dirs.d, 'out.mp4') };
    } },
    { name: 'another user\'s and group\'s file that the group may write, copied by a member of the group', gid: OTHER_GROUP,
      make: () => {
        const dirs = userDirs(USER, USER_GROUP, 0o755);
        put(path.join(dirs.d, 'out.mp4'), existingOutput, OTHER, OTHER_GROUP, 0o664);
        return { ...dirs, watch: ['out.mp4'] };
      } },
    { name: 'a file with a second hard link', make: () => {
      const dirs = userDirs(USER, USER_GROUP, 0o755);
      put(path.join(dirs.d, 'out.mp4'), existingOutput, USER, USER_GROUP, 0o644);
      fs.linkSync(path.join(dirs.d, 'out.mp4'), path.join(dirs.d, 'other.mp4'));
      return { ...dirs, watch: ['out.mp4', 'other.mp4'] };
    } },
  ];
  for (const row of rows) {
    await t.test(row.name, async (tt) => {
      if (row.bind && !canBindMount()) {
        tt.skip('mount --bind is not allowed here');
        return;
      }
      const { d, tmp, watch, unmount } = row.make();
      try {
        const names = fs.readdirSync(d).sort();
        const before = watch.map((name) => identity(path.join(d, name)));
        const lines = await copyAsUser({ input: fixture().input('aac-lc.m4a'), output: path.join(d, 'out.mp4'), tmp,
          gid: row.gid });
        assert.deepEqual(lines.at(-1), { kind: 'complete' });
        assert.deepEqual(watch.map((name) => identity(path.join(d, name))), before);
        const copied = fs.readFileSync(path.join(d, 'out.mp4'));
        assert.ok(!copied.equals(existingOutput), 'the output kept its old content');
        for (const name of watch) assert.ok(fs.readFileSync(path.join(d, name)).equals(copied), `${name} differs`);
        assert.ok(Math.abs(decodedFrames(path.join(d, 'out.mp4'), 1) - 44100) <= 2048);
        // Nothing of the copy's own is left, beside the output or in the temporary directory.
        assert.deepEqual(fs.readdirSync(d).sort(), names);
        assert.deepEqual(fs.readdirSync(tmp), []);
      } finally {
        if (unmount) spawnSync('umount', [unmount]);
      }
    });
  }
});

test('as the desktop\'s user, a copy that fails in a directory the user cannot write leaves the output byte for byte', async (t) => {
  if (!asRoot) {
    t.skip('needs root to run the program as another user');
    return;
  }
  const { d, tmp } = userDirs(0, 0, 0o755);
  put(path.join(d, 'out.mp4'), existingOutput, USER, USER_GROUP, 0o644);
  const before = { entries: snapshot(d), out: identity(path.join(d, 'out.mp4')) };
  const lines = await copyAsUser({ input: fixture().input('back.ts'), output: path.join(d, 'out.mp4'), tmp });
  // The copy ran (its progress lines came first) and failed on its source, not on the output.
  assert.deepEqual(lines[0], { kind: 'progress', value: 0 });
  assert.deepEqual(lines.at(-1), failure('extract-failed'));
  assert.deepEqual({ entries: snapshot(d), out: identity(path.join(d, 'out.mp4')) }, before);
  assert.deepEqual(fs.readdirSync(tmp), []);
});

// A standard output that is full before the program starts: a FIFO filled up through a descriptor
// of the test's own, handed to the program as a second, blocking descriptor. The program's first
// line then waits, and so does the copy, which starts only after its first progress line: it stays
// between staging its file and writing into it for as long as the test likes.
function fullOutput(at) {
  assert.equal(spawnSync('mkfifo', ['-m', '0666', at]).status, 0);
  const reader = fs.openSync(at, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  const block = Buffer.alloc(4096, 'x');
  for (;;) {
    try {
      fs.writeSync(reader, block);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      break;
    }
  }
  // Whatever part of a block still fits.
  for (;;) {
    try {
      fs.writeSync(reader, block, 0, 1);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      break;
    }
  }
  const writer = fs.openSync(at, 'w');
  return { writer, close: () => { fs.closeSync(writer); fs.closeSync(reader); } };
}

// Waits until `found()` holds or the child has ended (a program that never stages would otherwise
// be waited for until the deadline).
async function waitFor(found, child) {
  const deadline = Date.now() + 30000;
  while (!found() && child.exitCode === null && child.signalCode === null && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  return found();
}

test('a copy ended by SIGTERM, SIGINT or SIGHUP removes its staged file and leaves the output as it was', async (t) => {
  // Where the copy stages: beside the output, or (as the user, the directory being read-only for
  // them) in the temporary directory.
  const places = [{ name: 'beside the output' }];
  if (asRoot) places.push({ name: 'in the temporary directory', asUser: true });
  for (const place of places) {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      await t.test(`${signal}, staged ${place.name}`, async () => {
        let d;
        let tmp;
        let program = PROGRAM;
        let input = file('aac-lc.m4a');
        let ids = {};
        if (place.asUser) {
          ({ d, tmp } = userDirs(0, 0, 0o755));
          put(path.join(d, 'out.mp4'), existingOutput, USER, USER_GROUP, 0o644);
          program = fixture().program;
          input = fixture().input('aac-lc.m4a');
          ids = { uid: USER, gid: USER_GROUP, cwd: userRoot };
        } else {
          d = fs.mkdtempSync(path.join(dir, 'signal-'));
          tmp = fs.mkdtempSync(path.join(dir, 'signal-tmp-'));
          fs.writeFileSync(path.join(d, 'out.mp4'), existingOutput, { mode: 0o640 });
        }
        const stdout = fullOutput(path.join(tmp, 'stdout'));
        try {
          const before = snapshot(d);
          const child = spawn(program, [], { stdio: ['pipe', stdout.writer, 'pipe'], ...ids,
            env: { ...process.env, TMPDIR: tmp } });
          let stderr = '';
          child.stderr.on('data', (c) => { stderr += c; });
          const ended = new Promise((resolve) => child.on('close', (code, sig) => resolve({ code, signal: sig })));
          child.stdin.on('error', () => {});
          child.stdin.end(`${JSON.stringify({ operation: 'copy', input, output: path.join(d, 'out.mp4') })}\n`);
          const staged = () => [...fs.readdirSync(d), ...fs.readdirSync(tmp)].filter((n) => n.startsWith('.clip-transcoder-'));
          assert.ok(await waitFor(() => staged().length === 1, child), 'no staged file while the copy runs');
          child.kill(signal);
          assert.deepEqual(await ended, { code: null, signal });
          assert.equal(stderr, '');
          assert.deepEqual(snapshot(d), before);
          assert.deepEqual(fs.readdirSync(tmp), ['stdout']);
        } finally {
          stdout.close();
        }
      });
    }
  }
});
