'use strict';
// Loads the native addon built by scripts/build and re-exports it unchanged.
const path = require('node:path');

const addonPath = path.join(__dirname, 'build', 'vornek.node');
let addon;
try {
  addon = require(addonPath);
} catch (err) {
  if (err && err.code === 'MODULE_NOT_FOUND' && String(err.message).includes(addonPath)) {
    throw new Error(
      `vornek: the native addon is not built (${addonPath} is missing); run \`bash scripts/build\` or \`npm test\` first`,
      { cause: err });
  }
  throw err;
}
module.exports = addon;
