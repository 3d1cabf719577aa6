'use strict';
// The simulated rings of demos, tests, benchmarks and fixtures carry names of the project's own
// (DEMO-RING, RING-A1B2, ...), never one shaped like a maker's model number: a capital letter and
// two digits, alone or followed by "_" and a suffix. Every tracked text file is read and every
// quoted text is checked.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const TEXT = /\.(js|cjs|mjs|json|cpp|cc|h|hpp|md|py|sh|txt|cmake)$|CMakeLists\.txt$/;

// Quoted texts (single or double quotes) that look like a model number.
function modelShapedNames(text) {
  const found = [];
  for (const m of text.matchAll(/(["'])([A-Z][0-9]{2}(?:_[A-Za-z0-9]*)?)\1/g)) found.push(m[2]);
  return found;
}

test('the matcher flags model-shaped names and passes the project\'s own', () => {
  const rows = [
    [`name: 'K48_TEST'`, ['K48_TEST']],
    [`{"name": "X31"}`, ['X31']],
    [`name: 'Q17_DEMO', other: "Z99_"`, ['Q17_DEMO', 'Z99_']],
    [`name: 'RING-A1B2'`, []],
    [`name: 'DEMO-RING'`, []],
    [`hardware: "HW3", serial: "SN42", version: 'V1'`, []],
    [`mac: '11:22:33:44:55:66'`, []],
  ];
  for (const [line, want] of rows) assert.deepEqual(modelShapedNames(line), want, line);
});

test('no tracked file names a simulated device like a model number', () => {
  // This file is left out: its table holds such names on purpose.
  const self = path.relative(root, __filename);
  const files = execFileSync('git', ['ls-files', '-z'], { cwd: root, encoding: 'utf8' })
    .split('\0').filter((f) => TEXT.test(f) && f !== self);
  // The demo ring is among the files read, so an empty listing cannot pass.
  assert.ok(files.includes('examples/ring-demo.js'));
  assert.match(fs.readFileSync(path.join(root, 'examples/ring-demo.js'), 'utf8'), /'DEMO-RING'/);
  const offenders = [];
  for (const f of files) {
    const full = path.join(root, f);
    if (!fs.existsSync(full)) continue;
    for (const name of modelShapedNames(fs.readFileSync(full, 'utf8'))) offenders.push(`${f}: ${name}`);
  }
  assert.deepEqual(offenders, []);
});
