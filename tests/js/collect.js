'use strict';
// Values handed to a callback, with a wait for a condition over them.
//
//   const notes = collect();
//   transport.onNotify(notes.push);
//   await notes.until((seen) => seen.length >= 2, 'two notifications');
function collect(defaultMs = 20000) {
  const seen = [];
  const waiters = [];
  const push = (value) => {
    seen.push(value);
    for (const w of waiters.splice(0)) w();
  };
  const until = async (cond, what, ms = defaultMs) => {
    const deadline = Date.now() + ms;
    while (!cond(seen)) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}; got ${JSON.stringify(seen)}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return seen;
  };
  return { seen, push, until };
}

module.exports = { collect };
