'use strict';
// The ring's GATT names, read at load from the header that spells them for the whole code base
// (ring-ble/src/ring_uuids.h), so that the tests never spell them again.
const fs = require('node:fs');
const path = require('node:path');

const header = path.join(__dirname, '..', '..', 'ring-ble', 'src', 'ring_uuids.h');

// The `inline constexpr std::string_view kName = "text";` constants of the header's ring_gatt
// namespace.
function ringGatt() {
  const text = fs.readFileSync(header, 'utf8');
  const body = text.match(/namespace ring_gatt \{([\s\S]*?)\n\}/);
  if (!body) throw new Error(`${header}: no namespace ring_gatt`);
  const constants = {};
  for (const [, name, value] of body[1].matchAll(/std::string_view (k\w+) = "([^"]*)";/g)) constants[name] = value;
  return (name) => {
    if (constants[name] === undefined) throw new Error(`${header}: no ring_gatt::${name}`);
    return constants[name];
  };
}

const constant = ringGatt();

module.exports = {
  RING_SERVICE: constant('kServiceUuid'),
  RING_TX: constant('kTxUuid'),
  RING_RX: constant('kRxUuid'),
};
