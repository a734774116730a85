'use strict';
// The custom content store bridge: 10,000 `fetchBytes` calls of 1 KiB each on a store made by
// `ContentStore.custom`, one at a time (handle in, snake_case handle to the callback, its Buffer
// copied into native memory and handed back as a Buffer). The baseline calls the same callback
// directly from JavaScript, which is the floor of what the bridge adds to. Prints calls per
// second for both and the ratio (bridge / direct).
//
// Run by hand after a build:   node bench/custom_store_fetch.js [count=10000]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
const path = require('node:path');
const { addonPath } = require('../test/js/helpers');

const { ContentStore } = require(process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : addonPath);
const count = Number(process.argv[2] ?? 10000);

const content = Buffer.alloc(1024, 7);
const fetchBytes = async (handle) => (handle.id === 'h' ? content : null);
const store = ContentStore.custom({
  put: async () => ({ id: 'h', kind: 'data' }),
  resolve: async () => ({ type: 'url', url: 'https://x.test/h' }),
  fetchBytes,
});
const handle = { id: 'h', kind: 'data' };

async function run(call) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    const bytes = await call();
    if (bytes.length !== 1024) throw new Error(`got ${bytes.length} bytes`);
  }
  return Number(process.hrtime.bigint() - start) / 1e6;
}

(async () => {
  await run(() => store.fetchBytes(handle));  // warm-up
  const samples = [];
  for (let round = 0; round < 3; round++) {
    samples.push([await run(() => store.fetchBytes(handle)), await run(() => fetchBytes({ ...handle }))]);
  }
  const median = (values) => values.sort((a, b) => a - b)[1];
  const bridge = (count / median(samples.map((s) => s[0]))) * 1000;
  const direct = (count / median(samples.map((s) => s[1]))) * 1000;
  console.log(`custom content store, ${count} fetchBytes of 1 KiB, one at a time (median of 3)`);
  console.log(`  bridge ${bridge.toFixed(0).padStart(8)} calls/s   direct ${direct.toFixed(0).padStart(9)} ` +
    `calls/s   ratio ${(bridge / direct).toFixed(4)}`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
