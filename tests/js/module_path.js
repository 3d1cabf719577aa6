'use strict';
// Where the tests find the built modules and helper programs.
const path = require('node:path');

const buildDir = process.env.RING_BUILD_DIR || path.join(__dirname, '..', '..', 'build', 'Release');

module.exports = {
  buildDir,
  modulePath: (name) => path.join(buildDir, `${name}.node`),
  helperPath: (name) => path.join(buildDir, 'bin', name),
  load: (name) => require(path.join(buildDir, `${name}.node`)),
};
