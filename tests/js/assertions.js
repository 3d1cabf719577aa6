'use strict';
// Assertions shared by the JavaScript tests.
const assert = require('node:assert/strict');

// Checks an error's code and message (exact text, a pattern, or any when undefined).
function checkCoded(err, code, message, label) {
  assert.ok(err instanceof Error, `${label}: not an Error`);
  assert.equal(err.code, code, `${label}: code`);
  if (message instanceof RegExp) assert.match(err.message, message, `${label}: message`);
  else if (message !== undefined) assert.equal(err.message, message, `${label}: message`);
  return true;
}

// Checks code and message of what fn throws.
function throwsCoded(fn, code, message, label) {
  assert.throws(fn, (err) => checkCoded(err, code, message, label), label);
}

// Checks code and message of what the promise rejects with.
function rejectsCoded(promise, code, message, label) {
  return assert.rejects(promise, (err) => checkCoded(err, code, message, label), label);
}

module.exports = { throwsCoded, rejectsCoded };
