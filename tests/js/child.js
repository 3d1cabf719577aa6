'use strict';
// A Node.js script run in a child process (with the virtual radio's variable, say), its output
// collected.
//
//   const run = await runScript('console.log(1)', { env: radio.env });
//   // { code: 0, signal: null, out: '1\n', err: '' }
const { spawn } = require('node:child_process');

// Resolves with the exit code, the signal and both outputs once the child has ended and closed
// its outputs; a child still running after `limitMs` is killed and the promise rejects.
function runScript(script, { env = {}, limitMs = 20000 } = {}) {
  const child = spawn(process.execPath, ['-e', script], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    out += text;
  });
  child.stderr.on('data', (text) => {
    err += text;
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`child did not exit; stdout ${out} stderr ${err}`));
    }, limitMs);
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, out, err });
    });
  });
}

module.exports = { runScript };
