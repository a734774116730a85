'use strict';
// The custom provider bridge: 10,000 `generateImage` calls of the native method on a subclass
// instance (camelCase request in, snake_case JSON to the subclass's own `generateImage` and
// back, camelCase result out), one at a time and 100 in flight. The baseline calls the
// subclass's method directly from JavaScript, which is the floor of what the bridge adds to.
// Prints calls per second for each and the ratios (bridge / direct).
//
// Run by hand after a build:   node bench/custom_provider_bridge.js [count=10000]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
const path = require('node:path');
const { addonPath } = require('../test/js/helpers');

// A relative VORNEK_ADDON is taken from the working directory, not looked up as a package.
const { CustomProvider } = require(process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : addonPath);
const count = Number(process.argv[2] ?? 10000);
const inFlight = 100;

const bridged = CustomProvider.prototype.generateImage;
if (typeof bridged !== 'function') {
  console.error('CustomProvider.prototype.generateImage is missing from this build');
  process.exit(1);
}

class Images extends CustomProvider {
  async generateImage(request) {
    return {
      images: [{ media: { url: `https://img.test/${request.prompt}`, media_type: { type: 'png' }, metadata: null },
        width: 64, height: 64 }],
      timing: { total_ms: 1 },
      metadata: null,
    };
  }
}

const provider = new Images({ providerId: 'bench' });
const viaBridge = (i) => bridged.call(provider, { prompt: `p${i}` });
const direct = (i) => provider.generateImage({ prompt: `p${i}` });

const time = async (body) => {
  const start = process.hrtime.bigint();
  await body();
  return Number(process.hrtime.bigint() - start) / 1e6;
};

// Every 1,000 calls the loops let the event loop turn, as a program does between the requests it
// serves. A loop whose calls all settle in microtasks never returns to it, and Node runs the
// finalizers of what the calls left (each call's promise callbacks hold a Node-API external)
// only on a turn of the loop: without one they pile up, 200 bytes a call, and slowed the calls
// by a third after a million.
const turnEvery = 1000;
const turn = () => new Promise((resolve) => setImmediate(resolve));

async function oneAtATime(call) {
  return time(async () => {
    for (let i = 0; i < count; i++) {
      await call(i);
      if (i % turnEvery === turnEvery - 1) await turn();
    }
  });
}

async function concurrent(call) {
  return time(async () => {
    let next = 0;
    const worker = async () => {
      while (next < count) {
        const i = next++;
        await call(i);
        if (i % turnEvery === turnEvery - 1) await turn();
      }
    };
    await Promise.all(Array.from({ length: inFlight }, worker));
  });
}

(async () => {
  await oneAtATime(viaBridge);  // warm-up: the first calls build the runtime and caches
  const rows = [];
  for (const [label, run] of [['one at a time', oneAtATime], [`${inFlight} in flight`, concurrent]]) {
    const bridge = await run(viaBridge);
    const baseline = await run(direct);
    rows.push([label, (count / bridge) * 1000, (count / baseline) * 1000]);
  }
  console.log(`custom provider bridge, ${count} generateImage calls`);
  for (const [label, bridge, baseline] of rows) {
    console.log(`  ${label.padEnd(14)} bridge ${bridge.toFixed(0).padStart(8)} calls/s   ` +
      `direct ${baseline.toFixed(0).padStart(9)} calls/s   ratio ${(bridge / baseline).toFixed(4)}`);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
