#!/usr/bin/env node
'use strict';
// Ring demo: the whole road from a ring to clean speech, against a simulated ring. Speaks two
// sentences with espeak-ng (the ring's microphone and a recording stored on the ring), starts the
// virtual radio with a ring that streams the first and stores the second, and drives ringlink's
// RingClient through it: scan, connect, battery and firmware version, about three seconds of live
// audio written to out/ring-demo-live.wav, the file list, the recording downloaded with progress,
// decoded and cleaned up by ringvoice's StreamingVoiceEnhancer into out/ring-demo-enhanced.wav,
// then disconnect and close. One line per step.
//
//   node examples/ring-demo.js      (modules from build/Release or $RING_BUILD_DIR;
//                                    output in out/ or $RING_DEMO_OUT)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startVirtualRadio } = require('../tools/virtual-radio/launcher');
const { writeWav, speak, resample, withNoise, frameLevels, noiseFloor, enhance, concat } = require('./audio');

const root = path.join(__dirname, '..');
const buildDir = process.env.RING_BUILD_DIR || path.join(root, 'build', 'Release');
const outDir = process.env.RING_DEMO_OUT || path.join(root, 'out');
const RING = '5a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const RING_RATE = 8000; // the ring's microphone and recordings: 8 kHz
const LIVE_S = 3;
const RECORDING = 'MEMO0001_8.bin'; // "_8": a mono ADPCM recording
const LIVE_SENTENCE = 'Hello from the ring. This is the live microphone.';
const STORED_SENTENCE = 'This note was recorded on the ring and downloaded later.';

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const step = (text) => console.log(text);
const seconds = (samples, rate, channels = 1) => (samples / channels / rate).toFixed(2);

// The two sentences at the ring's rate, as WAV files the simulated ring plays from.
function ringAudio(work) {
  const live = speak(LIVE_SENTENCE, path.join(work, 'live-espeak.wav'));
  const stored = speak(STORED_SENTENCE, path.join(work, 'stored-espeak.wav'));
  const liveFile = path.join(work, 'ring-microphone.wav');
  const storedFile = path.join(work, 'ring-recording.wav');
  // The live stream is clean speech; the stored note picked up hiss and mains hum on the way.
  writeWav(liveFile, RING_RATE, 1, withNoise(resample(live.samples, live.sampleRate, RING_RATE), RING_RATE, {
    tailS: 0.5, hiss: 0, hum: 0, peak: 12000,
  }));
  writeWav(storedFile, RING_RATE, 1, withNoise(resample(stored.samples, stored.sampleRate, RING_RATE), RING_RATE, {
    leadS: 1.2, tailS: 0.5, hiss: 900, hum: 300, peak: 9000,
  }));
  return { liveFile, storedFile };
}

function scenario({ liveFile, storedFile }) {
  return {
    adapters: [{ state: 'on' }],
    peripherals: [
      {
        id: RING, kind: 'ring', name: 'DEMO-RING', mac: '11:22:33:44:55:66', battery: 76,
        model: {
          kind: 'ring',
          identity: { name: 'DEMO-RING', firmware: '2.4.1' },
          battery: { percent: 76 },
          audio: { wavPath: liveFile, loop: true },
          files: [{ name: RECORDING, wavPath: storedFile }],
          storage: { packetIntervalMs: 2 },
        },
      },
    ],
  };
}

async function findRing(ringlink) {
  const scanner = new ringlink.RingScanner();
  let found;
  const seen = new Promise((resolve) => {
    found = resolve;
  });
  try {
    await scanner.scan((device) => {
      if (device.isRing) found(device);
    });
    return await withTimeout(seen, 10000, 'scan');
  } finally {
    await scanner.close();
  }
}

async function main() {
  step('== ring: ringlink\'s RingClient from scan to clean speech, against a simulated ring');
  fs.mkdirSync(outDir, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ring-demo-'));
  const radio = await startVirtualRadio(scenario(ringAudio(work)));
  step('virtual radio: one simulated ring, its microphone and its stored note spoken by espeak-ng');
  radio.useInThisProcess();
  const ringlink = require(path.join(buildDir, 'ringlink.node'));
  const { StreamingVoiceEnhancer } = require(path.join(buildDir, 'ringvoice.node'));
  let client;
  try {
    const ring = await findRing(ringlink);
    step(`scan: found ${ring.name} (${ring.id}), rssi ${ring.rssi} dBm`);

    client = new ringlink.RingClient({ discoverDelayMs: 200, connectMaxAttempts: 2 });
    client.on('error', (e) => console.error(`ring error: ${e && e.message ? e.message : e}`));
    await withTimeout(client.connect(ring.id), 20000, 'connect');
    step(`connect: ${client.getState()}`);
    step(`getBattery: ${await withTimeout(client.getBattery(), 10000, 'getBattery')} %`);
    step(`getVersion: ${await withTimeout(client.getVersion(), 10000, 'getVersion')}`);

    // Live audio: every `audio` event brings interleaved PCM and its channel count. The recording
    // stops once LIVE_S seconds of it have come.
    const chunks = [];
    let channels = 1;
    let samples = 0;
    let enough;
    const recorded = new Promise((resolve) => {
      enough = resolve;
    });
    client.on('audio', (pcm, count) => {
      chunks.push(Int16Array.from(pcm));
      channels = count;
      samples += pcm.length;
      if (samples >= LIVE_S * RING_RATE * channels) enough();
    });
    await withTimeout(client.startRecording(), 10000, 'startRecording');
    step('startRecording: the ring streams its microphone');
    await withTimeout(recorded, 60000, `${LIVE_S} s of live audio`);
    await withTimeout(client.stopRecording(), 10000, 'stopRecording');
    const live = concat(chunks);
    if (live.length === 0) throw new Error('no live audio arrived');
    const liveFile = path.join(outDir, 'ring-demo-live.wav');
    writeWav(liveFile, RING_RATE, channels, live);
    step(`stopRecording: ${chunks.length} audio events, ${seconds(live.length, RING_RATE, channels)} s, ` +
         `${channels} channel(s), wrote ${path.relative(process.cwd(), liveFile)}`);

    const files = await withTimeout(client.listFilesFull(), 20000, 'listFilesFull');
    step(`listFilesFull: ${files.map((f) => `${f.name} (${f.size} bytes)`).join(', ') || 'no files'}`);
    const entry = files.find((f) => f.name === RECORDING);
    if (!entry) throw new Error(`${RECORDING} is not on the ring`);

    // Progress counts packets; the report of the whole file (100) is queued behind the others and
    // may reach us just after the promise settled.
    let lastPercent = -1;
    const marks = [];
    let complete;
    const completed = new Promise((resolve) => {
      complete = resolve;
    });
    const downloaded = await withTimeout(client.downloadFileFull(entry.name, (p) => {
      const percent = Math.floor(p.percent);
      if (percent >= lastPercent + 25 || (percent === 100 && lastPercent !== 100)) {
        marks.push(`${percent}%`);
        lastPercent = percent;
      }
      if (percent === 100) complete();
    }), 60000, 'downloadFileFull');
    await withTimeout(completed, 2000, 'the last progress report');
    step(`downloadFileFull: ${downloaded.name}, ${downloaded.data.length} bytes, codec ${downloaded.codecKind}, ` +
         `progress ${marks.join(' ')}`);

    const decoded = client.decodeDownloadedAudio(downloaded);
    step(`decodeDownloadedAudio: ${decoded.pcm.length} samples, ${decoded.channels} channel(s), ` +
         `${decoded.sampleRate} Hz (${seconds(decoded.pcm.length, decoded.sampleRate, decoded.channels)} s)`);

    const { output, stats } = enhance(StreamingVoiceEnhancer, decoded.sampleRate, decoded.pcm);
    const enhancedFile = path.join(outDir, 'ring-demo-enhanced.wav');
    writeWav(enhancedFile, decoded.sampleRate, 1, output);
    const before = noiseFloor(frameLevels(decoded.pcm, decoded.sampleRate, 1.0));
    const after = noiseFloor(frameLevels(output, decoded.sampleRate, 1.0));
    step(`StreamingVoiceEnhancer: noise floor ${before.toFixed(1)} -> ${after.toFixed(1)} dBFS ` +
         `(gain ${stats.gainDb.toFixed(1)} dB), wrote ${path.relative(process.cwd(), enhancedFile)}`);

    await withTimeout(client.disconnect(), 10000, 'disconnect');
    step(`disconnect: ${client.getState()}`);
  } finally {
    if (client) await client.close();
    step('close: done');
    await radio.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`ring-demo: ${err.message}`);
    process.exit(1);
  },
);
