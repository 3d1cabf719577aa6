'use strict';
// A helper program as the host sees it: a child process that reads command lines on standard
// input and writes one JSON event per line on standard output (and diagnostics on standard
// error); and the JSON-lines files a scripted desktop writes (its effects log).
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// Limits that only a hung program reaches; no outcome depends on them.
const DEADLINE_MS = 15000;

function withDeadline(promise, what, ms = DEADLINE_MS) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

class LineProgram {
  constructor(program, { args = [], env = process.env, deadlineMs = DEADLINE_MS } = {}) {
    this.deadlineMs = deadlineMs;
    this.child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.raw = [];
    this.waiters = [];
    this.pending = Buffer.alloc(0);
    this.stderr = '';
    this.exit = null;
    this.child.stdin.on('error', () => {});  // a program that has exited closes its input
    this.child.stdout.on('data', (chunk) => {
      this.pending = Buffer.concat([this.pending, chunk]);
      for (let at; (at = this.pending.indexOf(0x0a)) >= 0;) {
        const line = this.pending.subarray(0, at).toString('utf8');
        this.pending = this.pending.subarray(at + 1);
        this.raw.push(line);
        this.lines.push(JSON.parse(line));
        this.notify();
      }
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => {
      this.stderr += text;
      this.notify();
    });
    this.closed = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        this.exit = { code, signal };
        this.notify();
        resolve(this.exit);
      });
    });
  }

  notify() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  // Waits until `pred(lines)` holds (it is asked again at every line of either output); fails
  // when the program ends first or hangs.
  async waitFor(pred, what) {
    await withDeadline(new Promise((resolve, reject) => {
      const check = () => {
        if (pred(this.lines)) return resolve();
        if (this.exit) return reject(new Error(`program ended (${JSON.stringify(this.exit)}) before ${what}`));
        this.waiters.push(check);
      };
      check();
    }), what, this.deadlineMs);
  }

  // Waits until standard error holds a whole line (or `pred(stderr)` holds).
  waitForStderr(what, pred = (text) => text.endsWith('\n')) {
    return this.waitFor(() => pred(this.stderr), what);
  }

  // The exit ({code, signal}) once the program has ended.
  exited() {
    return withDeadline(this.closed, 'exit', this.deadlineMs);
  }

  // The exit, once every line the program wrote has been checked: one compact JSON object with no
  // carriage return, as JavaScript writes it after `compact` has made the program's own text
  // comparable (the identity by default).
  async ended(compact = (line) => line) {
    const exit = await this.exited();
    for (const line of this.raw) {
      assert.ok(!line.includes('\r'), line);
      assert.equal(JSON.stringify(JSON.parse(line)), compact(line));
    }
    return exit;
  }

  kill() {
    if (!this.exit) this.child.kill('SIGKILL');
  }
}

// The entries of a JSON-lines file; none while it does not exist. A last line still being written
// is left out.
function readEntries(file) {
  const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  return text.split('\n').slice(0, -1).filter((l) => l !== '').map((l) => JSON.parse(l));
}

// Resolves with the entries of a JSON-lines file once `pred(entries)` holds: the file is read
// again whenever something in its directory changes.
async function untilEntries(file, pred, what) {
  let watcher;
  try {
    return await withDeadline(new Promise((resolve, reject) => {
      const check = () => {
        try {
          const entries = readEntries(file);
          if (pred(entries)) resolve(entries);
        } catch (e) {
          reject(e);
        }
      };
      watcher = fs.watch(path.dirname(file), check);
      check();
    }), what);
  } finally {
    if (watcher) watcher.close();
  }
}

module.exports = { DEADLINE_MS, withDeadline, LineProgram, readEntries, untilEntries };
