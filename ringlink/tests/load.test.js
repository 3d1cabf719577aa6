'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { modulePath, load } = require('../../tests/js/module_path');

for (const name of ['ringlink', 'ringvoice']) {
  test(`${name} loads and exports only the registration entry`, () => {
    assert.equal(typeof load(name), 'object');
    const out = execFileSync('nm', ['-D', '--defined-only', modulePath(name)], { encoding: 'utf8' });
    const symbols = out.split('\n').filter(Boolean).map((l) => l.trim().split(/\s+/).pop());
    assert.deepEqual(symbols.filter((s) => !s.startsWith('_')), ['napi_register_module_v1']);
    assert.ok(symbols.every((s) => s === 'napi_register_module_v1' || /^_(init|fini|edata|end|_bss_start)/.test(s)),
      `unexpected exported symbols: ${symbols.join(', ')}`);
  });
}
