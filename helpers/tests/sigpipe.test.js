'use strict';
// A helper whose host has closed its end of standard output still reaches its own end: the lines it
// writes afterwards are lost, but the program neither dies of SIGPIPE nor changes its exit status.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { helperPath } = require('../../tests/js/module_path.js');

// Only a hung program reaches this; no outcome depends on it.
const DEADLINE_MS = 15000;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'helpers-sigpipe-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function withDeadline(promise, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${DEADLINE_MS} ms`)), DEADLINE_MS);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Starts textsel-monitor with a desktop that grants everything and resolves once it is ready.
async function readyMonitor() {
  const fixture = path.join(dir, 'desktop.json');
  fs.writeFileSync(fixture, JSON.stringify({ accessibilityTrusted: true, inputMonitoring: 'granted' }));
  const env = { ...process.env, RING_DESKTOP_FIXTURE: fixture };
  delete env.VANTREL_SELECTION_DEBUG;
  const child = spawn(helperPath('textsel-monitor'), [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdin.on('error', () => {});
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { stderr += text; });
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  let out = '';
  await withDeadline(new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      out += text;
      if (out.includes('"ready"')) resolve();
    });
    child.on('close', () => reject(new Error(`ended before ready: ${out}`)));
  }), 'ready line');
  return { child, exited, stderr: () => stderr };
}

test('the host closes standard output, then stops the program', async (t) => {
  for (const stop of ['shutdown', 'SIGTERM']) {
    await t.test(stop, async () => {
      const m = await readyMonitor();
      try {
        m.child.stdout.destroy();
        await new Promise((resolve) => setImmediate(resolve));
        // A request answered into the closed pipe, then the stop and its "stopped" line.
        m.child.stdin.write('{"type":"get_selection_content","requestId":"lost"}\n');
        if (stop === 'shutdown') m.child.stdin.write('{"type":"shutdown"}\n');
        else setTimeout(() => m.child.kill('SIGTERM'), 50);
        const exit = await withDeadline(m.exited, 'exit');
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.equal(m.stderr(), '');
      } finally {
        if (m.child.exitCode === null && m.child.signalCode === null) m.child.kill('SIGKILL');
      }
    });
  }
});
