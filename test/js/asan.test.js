'use strict';
// The cross-environment lifetime scenarios again, with the AddressSanitizer build of the
// lifetime test addon preloaded into Node. scripts/test builds it into build-asan/.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { root } = require('./helpers');

const asanAddon = path.join(root, 'build-asan', 'vornek_lifetime_test.node');

const scenarios = ['worker_lifetimes.js', 'runtime_in_worker.js'];
const skip = !fs.existsSync(asanAddon) && 'no sanitizer build';

for (const scenario of scenarios) {
  test(`${scenario} is clean under AddressSanitizer`, { skip }, () => {
    const libasan = execFileSync('gcc', ['-print-file-name=libasan.so'], { encoding: 'utf8' }).trim();
    const result = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', scenario)], {
      env: {
        ...process.env,
        LD_PRELOAD: libasan,
        ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1',
        VORNEK_TEST_ADDON: asanAddon,
      },
      encoding: 'utf8',
      timeout: 120000,
    });
    assert.doesNotMatch(result.stderr, /AddressSanitizer/, result.stderr);
    assert.equal(result.status, 0, result.stderr);
    assert.match(result.stdout, /main environment still works/);
  });
}
