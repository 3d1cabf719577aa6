'use strict';
// Audio helpers of the demos: 16-bit PCM WAV files, speech from espeak-ng, resampling, a fixed
// noise bed and frame levels.
//
//   const { samples, sampleRate } = speak('Hello.', file);     // mono, espeak-ng's own rate
//   const at8k = resample(samples, sampleRate, 8000);
//   writeWav('out/x.wav', 8000, 1, at8k);

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { wavBytes } = require('../tools/virtual-radio/wav');

// ---- WAV files (16-bit PCM) ----

function readWav(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString('ascii', 0, 4) !== 'RIFF' || bytes.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(`${file} is not a WAV file`);
  }
  let format = null;
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    let size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (size > bytes.length - body) size = bytes.length - body; // a streamed header may overstate it
    if (id === 'fmt ') {
      format = {
        audioFormat: bytes.readUInt16LE(body),
        channels: bytes.readUInt16LE(body + 2),
        sampleRate: bytes.readUInt32LE(body + 4),
        bits: bytes.readUInt16LE(body + 14),
      };
    } else if (id === 'data') {
      if (!format || format.audioFormat !== 1 || format.bits !== 16) throw new Error(`${file}: not 16-bit PCM`);
      const samples = new Int16Array(Math.floor(size / 2));
      for (let i = 0; i < samples.length; i++) samples[i] = bytes.readInt16LE(body + i * 2);
      return { sampleRate: format.sampleRate, channels: format.channels, samples };
    }
    at = body + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

function writeWav(file, sampleRate, channels, samples) {
  fs.writeFileSync(file, wavBytes(sampleRate, channels, samples));
}

// ---- speech ----

// Speaks `sentence` with espeak-ng into `file` and reads it back (mono, espeak-ng's rate).
function speak(sentence, file) {
  try {
    execFileSync('espeak-ng', ['-s', '150', '-w', file, sentence], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    throw new Error(`espeak-ng could not speak the demo sentence: ${err.message}`);
  }
  const wav = readWav(file);
  if (wav.channels !== 1) throw new Error('espeak-ng gave more than one channel');
  return wav;
}

// Band-limited resampling: a windowed-sinc low-pass at 0.45 of the lower rate, then the filtered
// signal read at the new rate by linear interpolation.
function resample(samples, fromRate, toRate) {
  if (fromRate === toRate) return Int16Array.from(samples);
  const cutoff = (0.45 * Math.min(fromRate, toRate)) / fromRate; // cycles per input sample
  const half = 32;
  const taps = [];
  let sum = 0;
  for (let k = -half; k <= half; k++) {
    const sinc = k === 0 ? 2 * cutoff : Math.sin(2 * Math.PI * cutoff * k) / (Math.PI * k);
    const window = 0.54 + 0.46 * Math.cos((Math.PI * k) / half);
    taps.push(sinc * window);
    sum += sinc * window;
  }
  const filtered = new Float64Array(samples.length);
  for (let i = 0; i < samples.length; i++) {
    let acc = 0;
    for (let k = -half; k <= half; k++) {
      const j = i + k;
      if (j >= 0 && j < samples.length) acc += samples[j] * taps[k + half];
    }
    filtered[i] = acc / sum;
  }
  const count = Math.floor((samples.length * toRate) / fromRate);
  const out = new Int16Array(count);
  for (let n = 0; n < count; n++) {
    const x = (n * fromRate) / toRate;
    const i = Math.floor(x);
    const next = Math.min(i + 1, samples.length - 1);
    const v = filtered[i] + (filtered[next] - filtered[i]) * (x - i);
    out[n] = Math.max(-32768, Math.min(32767, Math.round(v)));
  }
  return out;
}

// `samples` scaled to a moderate peak, after `leadS` seconds and before `tailS` seconds of
// silence, with white noise of `hiss` RMS-ish amplitude and a mains hum of `hum`, from a fixed
// seed so every run gives the same clip.
function withNoise(samples, sampleRate, { leadS = 0, tailS = 0, hiss = 1400, hum = 500, peak = 9000 } = {}) {
  const lead = Math.round(leadS * sampleRate);
  const total = lead + samples.length + Math.round(tailS * sampleRate);
  let top = 1;
  for (const s of samples) top = Math.max(top, Math.abs(s));
  const gain = peak / top;
  let seed = 0x2545f491;
  const random = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 4294967296;
  };
  const out = new Int16Array(total);
  for (let i = 0; i < total; i++) {
    const t = i / sampleRate;
    const voice = i >= lead && i < lead + samples.length ? samples[i - lead] * gain : 0;
    const noise = (random() + random() + random() - 1.5) * hiss;
    const mains = hum * Math.sin(2 * Math.PI * 50 * t) + (hum / 2) * Math.sin(2 * Math.PI * 150 * t + 0.3);
    out[i] = Math.max(-32768, Math.min(32767, Math.round(voice + noise + mains)));
  }
  return out;
}

// ---- levels ----

const dbfs = (rms) => (rms > 0 ? 20 * Math.log10(rms / 32768) : -Infinity);

// RMS of 20 ms frames over [from, to) seconds.
function frameLevels(samples, sampleRate, from = 0, to = Infinity) {
  const frame = Math.round(sampleRate * 0.02);
  const start = Math.round(from * sampleRate);
  const end = Math.min(samples.length, Math.round(to * sampleRate));
  const levels = [];
  for (let at = start; at + frame <= end; at += frame) {
    let sum = 0;
    for (let i = at; i < at + frame; i++) sum += samples[i] * samples[i];
    levels.push(Math.sqrt(sum / frame));
  }
  return levels;
}

// The noise floor: the 10th percentile of the frame levels, in dBFS.
function noiseFloor(levels) {
  const sorted = [...levels].sort((a, b) => a - b);
  return dbfs(sorted[Math.floor(sorted.length * 0.1)]);
}

// Streams `input` through a StreamingVoiceEnhancer in 20 ms chunks; the whole output and the
// enhancer's statistics.
function enhance(StreamingVoiceEnhancer, sampleRate, input) {
  const enhancer = new StreamingVoiceEnhancer(sampleRate, 1);
  const chunk = Math.round(sampleRate * 0.02);
  const parts = [];
  for (let at = 0; at < input.length; at += chunk) parts.push(enhancer.push(input.subarray(at, at + chunk)));
  const { pcm, stats } = enhancer.flush();
  parts.push(pcm);
  return { output: concat(parts), stats };
}

function concat(parts) {
  const out = new Int16Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

module.exports = { readWav, writeWav, speak, resample, withNoise, dbfs, frameLevels, noiseFloor, enhance, concat };
