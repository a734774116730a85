'use strict';
// Loads the native addon built by scripts/build and re-exports it unchanged.
//
// The addon is loaded with RTLD_DEEPBIND: the node executable exports its own OpenSSL (and
// nghttp2), which would otherwise come first when the system's libcurl and OpenSSL, loaded
// with the addon, look up their symbols. Bound to the system libraries instead, each library
// runs against its own copy. RTLD_NOW resolves everything at load, so a missing symbol shows
// there rather than in the middle of a request.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const addonPath = path.join(__dirname, 'build', 'vornek.node');
if (!fs.existsSync(addonPath)) {
  throw new Error(
    `vornek: the native addon is not built (${addonPath} is missing); run \`bash scripts/build\` or \`npm test\` first`);
}
const { RTLD_NOW, RTLD_DEEPBIND } = os.constants.dlopen;
process.dlopen(module, addonPath, RTLD_NOW | RTLD_DEEPBIND);
