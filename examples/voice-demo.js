#!/usr/bin/env node
'use strict';
// Voice demo: speaks a sentence with espeak-ng, buries it in hiss and mains hum, streams the noisy
// clip through ringvoice's StreamingVoiceEnhancer in 20 ms chunks, writes both clips as WAV files
// under out/ and prints the noise floor before and after.
//
//   node examples/voice-demo.js            (module from build/Release, or $RING_BUILD_DIR)

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const buildDir = process.env.RING_BUILD_DIR || path.join(root, 'build', 'Release');
const outDir = path.join(root, 'out');
const SENTENCE = 'The ring heard you. Noise goes down, and the voice stays clear.';
const LEAD_IN_S = 1.5; // noise alone before the speech starts
const TAIL_S = 1.0;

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
  const data = samples.length * 2;
  const out = Buffer.alloc(44 + data);
  out.write('RIFF', 0, 'ascii');
  out.writeUInt32LE(36 + data, 4);
  out.write('WAVE', 8, 'ascii');
  out.write('fmt ', 12, 'ascii');
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(channels, 22);
  out.writeUInt32LE(sampleRate, 24);
  out.writeUInt32LE(sampleRate * channels * 2, 28);
  out.writeUInt16LE(channels * 2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36, 'ascii');
  out.writeUInt32LE(data, 40);
  for (let i = 0; i < samples.length; i++) out.writeInt16LE(samples[i], 44 + i * 2);
  fs.writeFileSync(file, out);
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

const fmt = (db) => `${db.toFixed(1).padStart(6)} dBFS`;

// ---- the clip ----

function speech() {
  const file = path.join(outDir, 'voice-demo-speech.wav');
  try {
    execFileSync('espeak-ng', ['-s', '150', '-w', file, SENTENCE], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    throw new Error(`espeak-ng could not speak the demo sentence: ${err.message}`);
  }
  const wav = readWav(file);
  if (wav.channels !== 1) throw new Error('espeak-ng gave more than one channel');
  return wav;
}

// Speech scaled to a moderate level, with a lead-in and tail, plus white noise and a 50 Hz hum
// with its harmonics, from a fixed seed so every run gives the same clip.
function noisy({ sampleRate, samples }) {
  const lead = Math.round(LEAD_IN_S * sampleRate);
  const total = lead + samples.length + Math.round(TAIL_S * sampleRate);
  let peak = 1;
  for (const s of samples) peak = Math.max(peak, Math.abs(s));
  const gain = 9000 / peak;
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
    const hiss = (random() + random() + random() - 1.5) * 1400;
    const hum = 500 * Math.sin(2 * Math.PI * 50 * t) + 250 * Math.sin(2 * Math.PI * 150 * t + 0.3);
    out[i] = Math.max(-32768, Math.min(32767, Math.round(voice + hiss + hum)));
  }
  return out;
}

function enhance(StreamingVoiceEnhancer, sampleRate, input) {
  const enhancer = new StreamingVoiceEnhancer(sampleRate, 1);
  const chunk = Math.round(sampleRate * 0.02);
  const parts = [];
  for (let at = 0; at < input.length; at += chunk) parts.push(enhancer.push(input.subarray(at, at + chunk)));
  const { pcm, stats } = enhancer.flush();
  parts.push(pcm);
  const output = new Int16Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    output.set(p, at);
    at += p.length;
  }
  return { output, stats };
}

function main() {
  const modulePath = path.join(buildDir, 'ringvoice.node');
  if (!fs.existsSync(modulePath)) throw new Error(`${modulePath} is missing: build the project first`);
  const { StreamingVoiceEnhancer } = require(modulePath);
  fs.mkdirSync(outDir, { recursive: true });

  const spoken = speech();
  const { sampleRate } = spoken;
  const input = noisy(spoken);
  const { output, stats } = enhance(StreamingVoiceEnhancer, sampleRate, input);
  if (output.length !== input.length) throw new Error(`output has ${output.length} samples, input ${input.length}`);

  const noisyFile = path.join(outDir, 'voice-demo-noisy.wav');
  const cleanFile = path.join(outDir, 'voice-demo-enhanced.wav');
  writeWav(noisyFile, sampleRate, 1, input);
  writeWav(cleanFile, sampleRate, 1, output);

  // The last second of the lead-in holds noise alone and lies past the enhancer's warm-up.
  const gapBefore = dbfs(Math.sqrt(mean(frameLevels(input, sampleRate, 0.5, LEAD_IN_S).map((v) => v * v))));
  const gapAfter = dbfs(Math.sqrt(mean(frameLevels(output, sampleRate, 0.5, LEAD_IN_S).map((v) => v * v))));
  const floorBefore = noiseFloor(frameLevels(input, sampleRate, 1.0));
  const floorAfter = noiseFloor(frameLevels(output, sampleRate, 1.0));
  const speechBefore = dbfs(Math.sqrt(mean(frameLevels(input, sampleRate, LEAD_IN_S).map((v) => v * v))));
  const speechAfter = dbfs(Math.sqrt(mean(frameLevels(output, sampleRate, LEAD_IN_S).map((v) => v * v))));

  console.log(`clip: ${(input.length / sampleRate).toFixed(2)} s at ${sampleRate} Hz, mono`);
  console.log(`noise floor (10th percentile of 20 ms frames): before ${fmt(floorBefore)}, after ${fmt(floorAfter)}`);
  console.log(`noise-only lead-in level:                      before ${fmt(gapBefore)}, after ${fmt(gapAfter)}`);
  console.log(`level from speech onset:                       before ${fmt(speechBefore)}, after ${fmt(speechAfter)}`);
  console.log(`improvement of speech over the noise floor: ${(speechAfter - floorAfter - (speechBefore - floorBefore)).toFixed(1)} dB`);
  console.log(`enhancer statistics: ${JSON.stringify(stats)}`);
  console.log(`wrote ${path.relative(root, noisyFile)} and ${path.relative(root, cleanFile)}`);
}

function mean(values) {
  return values.reduce((a, b) => a + b, 0) / Math.max(1, values.length);
}

try {
  main();
} catch (err) {
  console.error(`voice-demo: ${err.message}`);
  process.exit(1);
}
