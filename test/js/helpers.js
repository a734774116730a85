'use strict';
// Shared helpers of the JavaScript tests.
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const root = path.join(__dirname, '..', '..');
const addonPath = path.join(root, 'build', 'vornek.node');
// The test addon (production surface plus test exports); VORNEK_TEST_ADDON picks another build.
const testAddonPath = process.env.VORNEK_TEST_ADDON || path.join(root, 'build', 'vornek_test.node');

v8.setFlagsFromString('--expose-gc');
const rawGc = vm.runInNewContext('gc');

// Collects garbage and lets finalizers that Node defers to the event loop run.
async function collectGarbage(rounds = 4) {
  for (let i = 0; i < rounds; i++) {
    rawGc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Resolves once `predicate()` holds, collecting garbage in between; rejects after `ms`.
async function eventually(predicate, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('condition not reached in time');
    await collectGarbage(1);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Runs `body(ctx)` inside a one-step run of `addon`'s Workflow and answers what it returned (or
// throws what it threw).
async function inStep(addon, body) {
  let outcome;
  const wf = new addon.Workflow('in-step');
  wf.addStep('a', ['vornek::StartEvent'], async (ev, ctx) => {
    try {
      outcome = { value: await body(ctx) };
    } catch (error) {
      outcome = { error };
    }
    return { type: 'vornek::StopEvent', result: null };
  });
  await wf.run({});
  if (outcome.error) throw outcome.error;
  return outcome.value;
}

module.exports = { root, addonPath, testAddonPath, collectGarbage, eventually, inStep };
