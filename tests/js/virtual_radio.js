'use strict';
// The virtual radio for JavaScript tests: spawns the simulator with a scenario on a temporary
// socket, waits until it is ready, gives the control client, stops it.
//
//   const radio = await startVirtualRadio({ peripherals: [ring] });
//   radio.env                      // { RING_VIRTUAL_RADIO: <socket> }: give it to a child process
//   radio.useInThisProcess()       // or set it here, before ringlink is first required
//   await radio.control.request({ op: 'inject', event: 'drop', peripheral: id });
//   await radio.control.wait({ linked: id }, 2000);
//   await radio.kill(); await radio.restart();   // SIGKILL, then again on the same socket
//   await radio.stop();
//
// The module reads RING_VIRTUAL_RADIO once, when it is loaded: a test that loads ringlink in
// its own process must set the variable first, or run the module in a child process.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { buildDir } = require('./module_path');

const simulatorPath =
  process.env.RING_VIRTUAL_RADIO_BIN || path.join(buildDir, '..', 'tools', 'virtual-radio', 'virtual-radio');

// Calls `onLine` for every complete line of a stream.
function lines(stream, onLine) {
  let buffer = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (line.length > 0) onLine(line);
    }
  });
}

class ControlClient {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.closed = false;
    lines(socket, (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.ok) waiter.resolve(message);
      else waiter.reject(Object.assign(new Error(message.error ? message.error.text : 'bad reply'), { reply: message }));
    });
    const fail = () => {
      this.closed = true;
      for (const waiter of this.pending.values()) waiter.reject(new Error('virtual radio control connection closed'));
      this.pending.clear();
    };
    socket.on('close', fail);
    socket.on('error', fail);
  }

  static connect(socketPath, version = 1) {
    return new Promise((resolve, reject) => {
      const socket = net.createConnection(socketPath);
      socket.once('error', reject);
      socket.once('connect', () => {
        socket.removeListener('error', reject);
        const client = new ControlClient(socket);
        client.request({ op: 'hello', version, role: 'control' }).then(() => resolve(client), reject);
      });
    });
  }

  // Sends a request; resolves with the reply, rejects with its error text.
  request(body) {
    if (this.closed) return Promise.reject(new Error('virtual radio control connection closed'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.write(`${JSON.stringify({ ...body, id })}\n`);
    });
  }

  // Resolves once the condition holds; rejects when it does not within `timeoutMs`.
  wait(until, timeoutMs = 5000) {
    return this.request({ op: 'wait', until, timeoutMs });
  }

  async log(client) {
    const reply = await this.request(client === undefined ? { op: 'log' } : { op: 'log', client });
    return reply;
  }

  close() {
    this.socket.end();
  }
}

// Spawns the simulator on `socketPath` and waits until it is ready; its control client then.
async function launch(socketPath, scenarioPath, wireVersion, readyTimeoutMs) {
  const child = spawn(
    simulatorPath,
    ['--socket', socketPath, '--scenario', scenarioPath, '--wire-version', String(wireVersion)],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('virtual radio did not get ready')), readyTimeoutMs);
      lines(child.stdout, (line) => {
        if (line.includes('"ready":true')) {
          clearTimeout(timer);
          resolve();
        }
      });
      child.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
      exited.then(({ code }) => {
        clearTimeout(timer);
        reject(new Error(`virtual radio exited (${code}) before it was ready: ${stderr}`));
      });
    });
  } catch (err) {
    child.kill('SIGKILL');
    throw err;
  }
  const control = await ControlClient.connect(socketPath, wireVersion);
  return { child, exited, control, stderr: () => stderr };
}

async function startVirtualRadio(scenario = {}, { wireVersion = 1, readyTimeoutMs = 10000 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vradio-js-'));
  const socketPath = path.join(dir, 'radio.sock');
  const scenarioPath = path.join(dir, 'scenario.json');
  fs.writeFileSync(scenarioPath, JSON.stringify(scenario));
  let run;
  try {
    run = await launch(socketPath, scenarioPath, wireVersion, readyTimeoutMs);
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }

  let stopped = null;
  const radio = {
    socketPath,
    env: { RING_VIRTUAL_RADIO: socketPath },
    control: run.control,
    child: run.child,
    stderr: () => run.stderr(),
    // Whether the simulator runs (not killed, not stopped).
    get running() {
      return run.child.exitCode === null && run.child.signalCode === null;
    },
    // Sets the variable in this process; ringlink must not be loaded yet.
    useInThisProcess() {
      process.env.RING_VIRTUAL_RADIO = socketPath;
    },
    // Ends the simulator with SIGKILL, as when the system's Bluetooth service dies: nothing of
    // its own clean-up runs. Resolves once it has exited.
    async kill() {
      run.control.socket.destroy();
      run.child.kill('SIGKILL');
      await run.exited;
    },
    // After `kill`: the simulator again, on the same socket with the starting scenario, and a new
    // control client.
    async restart() {
      if (radio.running) throw new Error('the virtual radio still runs');
      run = await launch(socketPath, scenarioPath, wireVersion, readyTimeoutMs);
      radio.control = run.control;
      radio.child = run.child;
    },
    // Ends the simulator with SIGTERM; resolves with its exit code and signal.
    stop() {
      if (!stopped) {
        run.control.close();
        run.child.kill('SIGTERM');
        stopped = run.exited.then((result) => {
          fs.rmSync(dir, { recursive: true, force: true });
          return result;
        });
      }
      return stopped;
    },
  };
  return radio;
}

// One radio for a whole test file, with ringlink loaded against it (the module reads the socket
// variable when it is loaded): started before the first case, stopped after the last. `ready`
// receives the radio and the module once both are up. With `resetAfterEach` the scenario is
// loaded afresh after every case.
function radioForFile(scenario, ready, { resetAfterEach = false } = {}) {
  const test = require('node:test');
  let radio;
  test.before(async () => {
    radio = await startVirtualRadio(scenario);
    radio.useInThisProcess();
    ready(radio, require('./module_path').load('ringlink'));
  });
  test.after(async () => {
    if (radio) await radio.stop();
  });
  if (resetAfterEach) {
    test.afterEach(async () => {
      await radio.control.request({ op: 'reset' });
    });
  }
}

// RingClient options for a quick connect to a simulated ring: a short discovery, one attempt.
const FAST_CONNECT = Object.freeze({ discoverDelayMs: 100, connectTimeoutMs: 3000, connectMaxAttempts: 1 });

module.exports = { startVirtualRadio, radioForFile, ControlClient, simulatorPath, FAST_CONNECT };
