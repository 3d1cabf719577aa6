'use strict';
// Shared pieces of the process tests of the audio helpers: running a helper to its end (with a
// request line or with one that never ends), and the ffmpeg command-line tools that make tiny input
// files and check the outputs.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');

// Only a hung program reaches this; no outcome depends on it.
const DEADLINE_MS = 60000;

// Runs a program to its end. `stdin`: a Buffer or string written and closed, or a file descriptor;
// `cwd`: the program's working directory (default: this process's).
function runProgram(program, args, { stdin = '', env, cwd } = {}) {
  return new Promise((resolve, reject) => {
    const input = typeof stdin === 'number' ? stdin : 'pipe';
    const child = spawn(program, args, { stdio: [input, 'pipe', 'pipe'], env: env || process.env, cwd });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${program} did not end within ${DEADLINE_MS} ms`));
    }, DEADLINE_MS);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout: Buffer.concat(out).toString('utf8'), stderr: Buffer.concat(err).toString('utf8') });
    });
    if (input === 'pipe') {
      child.stdin.on('error', () => {});
      child.stdin.end(stdin);
    }
  });
}

// VmRSS of a running process in bytes, or 0 once it has gone.
function residentBytes(pid) {
  try {
    const m = /^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

// Starts a program and writes a line that never ends on its standard input (`prefix`, then blocks
// of "x" for as long as the program reads them) until the program has ended. Returns what it wrote
// and how it ended, the bytes written and the largest resident size seen while writing.
function runWithEndlessLine(program, { prefix = '', env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'], env: env || process.env });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    let ended = false;
    let written = 0;
    let maxResident = 0;
    const block = Buffer.alloc(64 * 1024, 'x');
    // Writes while the pipe takes more; the program's reading makes room ('drain').
    const pump = () => {
      while (!ended) {
        maxResident = Math.max(maxResident, residentBytes(child.pid));
        written += block.length;
        if (!child.stdin.write(block)) {
          child.stdin.once('drain', pump);
          return;
        }
      }
    };
    child.stdin.on('error', () => {});  // EPIPE once the program has gone
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${program} did not end within ${DEADLINE_MS} ms`));
    }, DEADLINE_MS);
    child.on('close', (code, signal) => {
      ended = true;
      clearTimeout(timer);
      resolve({ code, signal, stdout: Buffer.concat(out).toString('utf8'), stderr: Buffer.concat(err).toString('utf8'),
        written, maxResident });
    });
    child.stdin.write(prefix);
    pump();
  });
}

function ffmpeg(...args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The streams of a file as ffprobe sees them.
function ffprobeStreams(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', file]);
  if (r.status !== 0) throw new Error(`ffprobe ${file}: ${r.stderr}`);
  return JSON.parse(r.stdout).streams;
}

// Decoded 16-bit samples per channel of a file's first audio track.
function decodedFrames(file, channels) {
  const pcm = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-f', 's16le', '-acodec', 'pcm_s16le', '-'],
    { maxBuffer: 1 << 28 });
  if (pcm.status !== 0) throw new Error(`decode ${file}: ${pcm.stderr}`);
  return pcm.stdout.length / 2 / channels;
}

module.exports = { runProgram, runWithEndlessLine, ffmpeg, ffprobeStreams, decodedFrames };
