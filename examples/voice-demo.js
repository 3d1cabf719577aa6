#!/usr/bin/env node
'use strict';
// Voice demo: speaks a sentence with espeak-ng, buries it in hiss and mains hum, streams the noisy
// clip through ringvoice's StreamingVoiceEnhancer in 20 ms chunks, writes both clips as WAV files
// under out/ and prints the noise floor before and after.
//
//   node examples/voice-demo.js            (module from build/Release, or $RING_BUILD_DIR)

const fs = require('node:fs');
const path = require('node:path');
const { writeWav, speak, withNoise, dbfs, frameLevels, noiseFloor, enhance } = require('./audio');

const root = path.join(__dirname, '..');
const buildDir = process.env.RING_BUILD_DIR || path.join(root, 'build', 'Release');
const outDir = process.env.RING_DEMO_OUT || path.join(root, 'out');
const SENTENCE = 'The ring heard you. Noise goes down, and the voice stays clear.';
const LEAD_IN_S = 1.5; // noise alone before the speech starts
const TAIL_S = 1.0;

// Speech from espeak-ng with a lead-in and tail of noise alone.
function speech() {
  return speak(SENTENCE, path.join(outDir, 'voice-demo-speech.wav'));
}

const fmt = (db) => `${db.toFixed(1).padStart(6)} dBFS`;

function main() {
  console.log('== voice: a noisy spoken sentence through ringvoice\'s StreamingVoiceEnhancer');
  const modulePath = path.join(buildDir, 'ringvoice.node');
  if (!fs.existsSync(modulePath)) throw new Error(`${modulePath} is missing: build the project first`);
  const { StreamingVoiceEnhancer } = require(modulePath);
  fs.mkdirSync(outDir, { recursive: true });

  const spoken = speech();
  const { sampleRate } = spoken;
  const input = withNoise(spoken.samples, sampleRate, { leadS: LEAD_IN_S, tailS: TAIL_S });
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
  console.log(`wrote ${path.relative(process.cwd(), noisyFile)} and ${path.relative(process.cwd(), cleanFile)}`);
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
