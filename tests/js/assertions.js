'use strict';
// Assertions shared by the JavaScript tests.
const assert = require('node:assert/strict');

// Checks code and message (exact text, or a pattern) of what fn throws.
function throwsCoded(fn, code, message, label) {
  assert.throws(fn, (err) => {
    assert.ok(err instanceof Error, `${label}: not an Error`);
    assert.equal(err.code, code, `${label}: code`);
    if (message instanceof RegExp) assert.match(err.message, message, `${label}: message`);
    else assert.equal(err.message, message, `${label}: message`);
    return true;
  }, label);
}

module.exports = { throwsCoded };
