'use strict';
// RingClient's file-list, download and recorded-audio methods through the virtual radio: the
// list as events and as a sorted array, downloadFileFull with its progress reports and its
// DownloadedAudioFile, decodeDownloadedAudio on that result (and its refusals), deleteFile and the
// write-only file queries.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startVirtualRadio, FAST_CONNECT } = require('../../tests/js/virtual_radio');
const { modulePath } = require('../../tests/js/module_path');
const { wavBytes } = require('../../tools/virtual-radio/wav');
const { throwsCoded, rejectsCoded } = require('../../tests/js/assertions');
const { collect } = require('../../tests/js/collect');

const RING = '7a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';

// A 16-bit PCM WAV of a tone, as hex.
function toneWavHex(samples, rate = 8000, channels = 1) {
  const pcm = new Int16Array(samples * channels);
  for (let i = 0; i < samples; i++) {
    const value = Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate));
    for (let c = 0; c < channels; c++) pcm[i * channels + c] = value;
  }
  return wavBytes(rate, channels, pcm).toString('hex');
}

const FILES = [
  { name: 'VOICE_8.bin', wavHex: toneWavHex(1600) }, // 800 ADPCM bytes
  { name: 'PAIR_d.bin', wavHex: toneWavHex(400, 8000, 2) }, // 400 bytes, left and right alternating
  { name: 'notes.txt', hex: '68656c6c6f' },
];
const scenario = {
  peripherals: [
    {
      id: RING,
      kind: 'ring',
      name: 'RING-T1',
      mac: '11:22:33:44:55:77',
      battery: 80,
      model: { kind: 'ring', files: FILES, storage: { packetSize: 100, packetIntervalMs: 2 } },
    },
  ],
};
const OPTIONS = { ...FAST_CONNECT, commandTimeoutMs: 3000 };
const SEVEN_KEYS = ['name', 'data', 'codecKind', 'suspicious', 'pcm', 'channels', 'sampleRate'];
const WAIT_MS = 20000;

let radio;
let ringlink;
let client;
test.before(async () => {
  radio = await startVirtualRadio(scenario);
  radio.useInThisProcess();
  ringlink = require(modulePath('ringlink'));
  client = new ringlink.RingClient(OPTIONS);
  await client.connect(RING);
});
test.after(async () => {
  if (client) await client.close();
  if (radio) await radio.stop();
});

async function modelRequest(request) {
  const answer = await radio.control.request({ op: 'model', peripheral: RING, request });
  return answer.reply;
}

// Starts a download with `start` and, however it ends, waits until the client has taken in the
// ring's end-of-transfer frame, which releases its download state (the next download is refused
// until then): the radio's log shows the download request (the first write) and the frame sent
// for it, and the answer to a battery query written afterwards comes after that frame.
async function withTransfer(start) {
  await radio.control.request({ op: 'log', clear: true });
  try {
    return await start();
  } finally {
    await radio.control.wait({ log: { op: 'write' } }, WAIT_MS);
    const { clients } = await radio.control.log();
    const request = clients.flatMap((c) => c.log).find((e) => e.op === 'write' && /^00[0-9a-f]{2}36(11|1a)/.test(e.value));
    const end = `00${request.value.slice(2, 4)}361d`;
    await radio.control.wait({ log: { op: 'notification', value: end } }, WAIT_MS);
    await client.getBattery();
  }
}

// Downloads one file with downloadFileFull; the next download may start at once.
function download(name, progress) {
  return withTransfer(() => client.downloadFileFull(name, progress));
}

test('arguments are converted before anything starts', () => {
  throwsCoded(() => client.downloadFileFull(7), 'StringExpected');
  throwsCoded(() => client.downloadFileFull('VOICE_8.bin', 5), 'FunctionExpected');
  throwsCoded(() => client.deleteFile(), 'StringExpected');
  throwsCoded(() => client.getFileContent(null), 'StringExpected');
  throwsCoded(() => client.downloadFile({}), 'StringExpected');
});

test('listFiles and requestFileList resolve undefined; the entries come as fileListItem events', async () => {
  for (const method of ['listFiles', 'requestFileList']) {
    const received = collect();
    const onItem = received.push;
    client.on('fileListItem', onItem);
    assert.equal(await client[method](), undefined, method);
    const items = await received.until((seen) => seen.length >= FILES.length, `the entries of ${method}`);
    client.off('fileListItem', onItem);
    assert.equal(items.length, FILES.length, method);
    assert.deepEqual(Object.keys(items[0]), ['index', 'total', 'size', 'name', 'raw']);
    assert.deepEqual(items.map((i) => i.name).sort(), FILES.map((f) => f.name).sort());
  }
});

test('listFilesFull resolves with the sorted entries', async () => {
  const entries = await client.listFilesFull();
  assert.ok(Array.isArray(entries));
  assert.deepEqual(entries.map((e) => e.index), [0, 1, 2]);
  assert.deepEqual(entries.map((e) => e.name), FILES.map((f) => f.name));
  for (const entry of entries) {
    assert.deepEqual(Object.keys(entry), ['index', 'total', 'size', 'name', 'raw']);
    assert.equal(entry.total, FILES.length);
    assert.ok(Buffer.isBuffer(entry.raw));
    assert.equal(entry.raw.toString('utf8'), entry.name);
  }
  assert.deepEqual(entries.map((e) => e.size), [800, 400, 5]);
});

test('downloadFileFull reports progress and resolves with the decoded recording', async () => {
  const progress = collect();
  const reports = progress.seen;
  const file = await download('VOICE_8.bin', progress.push);
  assert.deepEqual(Object.keys(file), [...SEVEN_KEYS, 'fileType']);
  assert.equal(file.name, 'VOICE_8.bin');
  assert.ok(Buffer.isBuffer(file.data));
  assert.equal(file.data.length, 800);
  assert.equal(file.codecKind, 'adpcm-mono');
  assert.equal(file.suspicious, false);
  assert.ok(file.pcm instanceof Int16Array);
  assert.equal(file.pcm.length, 1600);
  assert.equal(file.channels, 1);
  assert.equal(file.sampleRate, 8000);
  assert.equal(file.fileType, '8');
  const model = await modelRequest({ op: 'fileReconstruction', name: 'VOICE_8.bin' });
  assert.deepEqual(Array.from(file.pcm), model.samples);

  // Progress reaches JavaScript after the promise settles; the completion report comes last.
  await progress.until((seen) => seen.some((r) => r.percent === 100), 'the completion report');
  assert.ok(reports.length >= 2, `${reports.length} reports`);
  assert.deepEqual(Object.keys(reports[0]), ['received', 'total', 'percent']);
  for (let i = 1; i < reports.length; i++) assert.ok(reports[i].percent >= reports[i - 1].percent);
  for (const r of reports.slice(0, -1)) assert.ok(r.percent <= 99, JSON.stringify(r));
  assert.deepEqual(reports[reports.length - 1], { received: 8, total: 8, percent: 100 });
});

test('downloadFileFull of a dual recording and of a file no codec fits', async () => {
  const pair = await download('PAIR_d.bin', null);
  assert.equal(pair.codecKind, 'adpcm-dual');
  assert.equal(pair.channels, 2);
  assert.equal(pair.fileType, 'D');
  assert.equal(pair.pcm.length, 800);
  await rejectsCoded(download('notes.txt'), 'ERR_RING_DATA_INTEGRITY',
    'unrecognized ring offline recording codec: unknown');
});

test('a second download while one runs is refused', async () => {
  const outcomes = await withTransfer(() =>
    Promise.allSettled([client.downloadFileFull('VOICE_8.bin'), client.downloadFileFull('PAIR_d.bin')]));
  const refused = outcomes.filter((o) => o.status === 'rejected');
  assert.equal(refused.length, 1);
  assert.equal(refused[0].reason.code, 'ERR_RING_STATE_CONFLICT');
  assert.equal(refused[0].reason.message, 'a download is already in progress');
  assert.equal(outcomes.filter((o) => o.status === 'fulfilled').length, 1);
});

test('a progress callback that throws is dropped; the download resolves', async () => {
  const progress = collect();
  const file = await download('VOICE_8.bin', (p) => {
    progress.push(p);
    throw new Error('progress callback failed');
  });
  assert.equal(file.pcm.length, 1600);
  await progress.until((seen) => seen.some((r) => r.percent === 100), 'the completion report');
  const calls = progress.seen.length;
  assert.ok(calls >= 1);
});

test('decodeDownloadedAudio decodes the downloaded file again and refuses with its texts', async () => {
  const file = await download('VOICE_8.bin');
  const decoded = client.decodeDownloadedAudio(file);
  assert.deepEqual(Object.keys(decoded), ['pcm', 'channels', 'sampleRate']);
  assert.deepEqual(Array.from(decoded.pcm), Array.from(file.pcm));
  assert.equal(decoded.channels, 1);
  assert.equal(decoded.sampleRate, 8000);
  assert.equal(client.decodeDownloadedAudio(file, 16000).sampleRate, 16000);
  assert.equal(client.decodeDownloadedAudio(file, null).sampleRate, 8000);

  const record = { name: file.name, data: file.data, codecKind: file.codecKind, suspicious: false };
  throwsCoded(() => client.decodeDownloadedAudio({ ...record, codecKind: 'ADPCM-MONO' }), 'InvalidArg', 'unknown codecKind');
  throwsCoded(() => client.decodeDownloadedAudio({ ...record, codecKind: 'unknown' }), 'GenericFailure',
    'unrecognized ring offline recording codec: unknown');
  throwsCoded(() => client.decodeDownloadedAudio({ ...record, suspicious: true }), 'GenericFailure',
    'ring offline recording file is incomplete, refusing to decode: VOICE_8.bin');
  throwsCoded(() => client.decodeDownloadedAudio({ ...record, fileType: null }), 'StringExpected');
  throwsCoded(() => client.decodeDownloadedAudio({ ...record, codecKind: undefined }), 'InvalidArg',
    'Missing field `codecKind`');
  throwsCoded(() => client.decodeDownloadedAudio(file, 'fast'), 'NumberExpected');
  assert.throws(() => ringlink.RingClient.prototype.decodeDownloadedAudio.call({}, file),
    (e) => e.message === 'Failed to unwrap exclusive reference of `NativeRingClientApi` type from napi value');

  // The client itself is not needed: a closed one still decodes.
  const closed = new ringlink.RingClient(OPTIONS);
  await closed.close();
  const again = closed.decodeDownloadedAudio({ ...record, fileType: '8' });
  assert.equal(again.pcm.length, 1600);
});

test('deleteFile and the write-only file queries', async () => {
  assert.equal(await client.getFileState(), undefined);
  assert.equal(await client.getFileMemory(), undefined);
  await modelRequest({ op: 'addFile', file: { name: 'old.txt', hex: '00' } });
  assert.equal(await client.deleteFile('old.txt'), undefined);
  await rejectsCoded(client.deleteFile('old.txt'), 'ERR_RING_DEVICE_FAILURE', 'delete file failed');
  const entries = await client.listFilesFull();
  assert.deepEqual(entries.map((e) => e.name), FILES.map((f) => f.name));
});

test('the lower-layer downloads resolve once their request is written', async () => {
  // Each resolves once its request is written; the next may start once the ring has ended the
  // transfer.
  assert.equal(await withTransfer(() => client.downloadFile('notes.txt')), undefined);
  assert.equal(await withTransfer(() => client.downloadAllFiles()), undefined);
});

test('after close every file method rejects, decodeDownloadedAudio still answers', async () => {
  const closed = new ringlink.RingClient(OPTIONS);
  await closed.close();
  for (const [method, args] of [['listFilesFull', []], ['downloadFileFull', ['x']], ['deleteFile', ['x']], ['listFiles', []]]) {
    await rejectsCoded(closed[method](...args), 'ERR_RING_CANCELLED', 'RingClient is closed');
  }
});
