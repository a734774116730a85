'use strict';
// Loads the module and prints its version.
const vornek = require('..');

console.log(`vornek ${vornek.version()}`);
