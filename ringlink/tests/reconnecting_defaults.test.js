'use strict';
// ReconnectingTransport without options: the wrapper's defaults (5 attempts, first wait 1000 ms,
// doubling up to 15000 ms) read from when the attempts come after the ring drops and every
// reconnect is refused; a twin allowed a sixth attempt shows that no sixth comes. Takes about 47
// seconds. One radio for the file.
const test = require('node:test');
const assert = require('node:assert/strict');
const { radioForFile } = require('../../tests/js/virtual_radio');
const { collect } = require('../../tests/js/collect');

const RING = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const scenario = {
  adapters: [{ state: 'on' }],
  peripherals: [{ id: RING, kind: 'ring', name: 'RING-A1B2', mac: '11:22:33:44:55:66', model: { kind: 'ring' } }],
};

let radio;
let ringlink;
radioForFile(scenario, (r, m) => {
  radio = r;
  ringlink = m;
});

test('without options: five attempts after waits of 1, 2, 4, 8 and 15 seconds', async () => {
  const t = new ringlink.ReconnectingTransport();
  // A twin on the same ring with a sixth attempt, after waits of 1, 2, 4, 8, 16 and 16 seconds:
  // its sixth comes two seconds after a sixth of ours would have come.
  const twin = new ringlink.ReconnectingTransport({ maxRetries: 6, maxBackoffMs: 16000 });
  const reported = collect(60000);
  const twinAttempts = collect(60000);
  const attempts = reported.seen;
  t.onReconnecting((n) => reported.push({ n, at: Date.now() }));
  twin.onReconnecting(twinAttempts.push);
  await t.connect(RING);
  await twin.connect(RING);
  await radio.control.request({
    op: 'fault', rule: { op: 'connect', action: 'fail', error: { kind: 'Other', text: 'refused' }, times: 0 },
  });
  const dropped = Date.now();
  await radio.control.request({ op: 'inject', event: 'drop', peripheral: RING });
  await reported.until((seen) => seen.length >= 5, 'five attempts');
  await twinAttempts.until((seen) => seen.length >= 6, "the twin's sixth attempt");
  assert.deepEqual(attempts.map((a) => a.n), [1, 2, 3, 4, 5]);
  // A report reaches JavaScript some time after its attempt, and a busy machine only adds to
  // that: an attempt's report comes no sooner than the waits so far after the drop, and no more
  // than three seconds over its own wait after the report before.
  let waited = 0;
  for (const [i, expected] of [1000, 2000, 4000, 8000, 15000].entries()) {
    waited += expected;
    const since = attempts[i].at - dropped;
    const wait = attempts[i].at - (i === 0 ? dropped : attempts[i - 1].at);
    assert.ok(since >= waited - 150 && wait < expected + 3000, `wait ${i + 1}: ${wait} ms, ${since} ms after the drop`);
  }
  await Promise.all([t.close(), twin.close()]);
});
