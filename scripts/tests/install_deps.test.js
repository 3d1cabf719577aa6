'use strict';
// scripts/install-deps.sh's Node-API step, run whole with the distribution's tools replaced by
// fakes on PATH (dpkg-query reports every package installed, apt-get logs its calls and may
// "install" the headers, node reports a Node-API version) and with the header looked for in a
// temporary directory: a missing node_api.h is installed from libnode-dev, and headers or a node
// older than the modules' Node-API version are refused with a message that says so.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const script = path.join(root, 'scripts', 'install-deps.sh');
// The version the modules are compiled for.
const needed = Number(/NAPI_VERSION=(\d+)/.exec(fs.readFileSync(path.join(root, 'cmake', 'RingTargets.cmake'), 'utf8'))[1]);

const FAKES = {
  'dpkg-query': "#!/bin/sh\necho 'install ok installed'\n",
  'apt-get': `#!/bin/sh
echo "$*" >> "$FAKE_APT_LOG"
case " $* " in
  *" install "*" libnode-dev "*)
    if [ -n "$FAKE_APT_NAPI" ]; then
      mkdir -p "$FAKE_HEADER_DIR"
      echo '/* node_api.h */' > "$FAKE_HEADER_DIR/node_api.h"
      printf '#define NAPI_VERSION %s\\n' "$FAKE_APT_NAPI" > "$FAKE_HEADER_DIR/node_version.h"
    fi ;;
esac
`,
  node: '#!/bin/sh\necho "$FAKE_NODE_NAPI"\n',
  npm: '#!/bin/sh\nexit 0\n',
  sudo: '#!/bin/sh\nexec "$@"\n',
};

function runScript(env) {
  return new Promise((resolve) => {
    execFile('bash', [script], { env, timeout: 60000 }, (error, stdout, stderr) =>
      resolve({ status: error ? (error.code ?? error.signal) : 0, stdout, stderr }));
  });
}

// headerNapi: the Node-API version of headers already there (null: no header); aptNapi: the
// version of the headers the fake libnode-dev brings (null: it brings none).
const cases = [
  { name: 'a missing header is installed from libnode-dev', headerNapi: null, aptNapi: needed + 1, nodeNapi: needed + 1,
    status: 0, installs: true },
  { name: 'a libnode-dev that brings no header is reported', headerNapi: null, aptNapi: null, nodeNapi: needed + 1,
    status: 1, installs: true, stderr: /node_api\.h not found, even after installing libnode-dev/ },
  { name: 'installed headers of an older Node-API are reported', headerNapi: null, aptNapi: needed - 1,
    nodeNapi: needed + 1, status: 1, installs: true,
    stderr: new RegExp(`offer Node-API version ${needed - 1}; the modules need ${needed}`) },
  { name: 'a node of an older Node-API is reported', headerNapi: needed, aptNapi: null, nodeNapi: needed - 1,
    status: 1, installs: false, stderr: new RegExp(`node offers Node-API version ${needed - 1}; the modules need ${needed}`) },
  { name: 'headers and node of the modules\' version need nothing installed', headerNapi: needed, aptNapi: null,
    nodeNapi: needed, status: 0, installs: false },
];

for (const c of cases) {
  test(`install-deps: ${c.name}`, async () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'install-deps-'));
    try {
      const bin = path.join(work, 'bin');
      fs.mkdirSync(bin);
      for (const [name, body] of Object.entries(FAKES)) fs.writeFileSync(path.join(bin, name), body, { mode: 0o755 });
      const headerDir = path.join(work, 'include', 'node');
      if (c.headerNapi !== null) {
        fs.mkdirSync(headerDir, { recursive: true });
        fs.writeFileSync(path.join(headerDir, 'node_api.h'), '/* node_api.h */\n');
        fs.writeFileSync(path.join(headerDir, 'node_version.h'), `#define NAPI_VERSION ${c.headerNapi}\n`);
      }
      const aptLog = path.join(work, 'apt.log');
      const run = await runScript({
        PATH: `${bin}:${process.env.PATH}`,
        RING_NODE_API_HEADER: path.join(headerDir, 'node_api.h'),
        FAKE_APT_LOG: aptLog,
        FAKE_HEADER_DIR: headerDir,
        FAKE_APT_NAPI: c.aptNapi === null ? '' : String(c.aptNapi),
        FAKE_NODE_NAPI: String(c.nodeNapi),
      });
      assert.equal(run.status, c.status, `exit ${run.status}\n${run.stdout}\n${run.stderr}`);
      const aptCalls = fs.existsSync(aptLog) ? fs.readFileSync(aptLog, 'utf8').trim().split('\n') : [];
      if (c.installs) {
        assert.match(run.stdout, /^installing: libnode-dev$/m);
        assert.deepEqual(aptCalls, ['update -qq', 'install -y -qq --no-install-recommends libnode-dev']);
      } else {
        assert.deepEqual(aptCalls, [], 'nothing is installed');
      }
      if (c.stderr) assert.match(run.stderr, c.stderr);
      else assert.equal(run.stderr, '');
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
}
