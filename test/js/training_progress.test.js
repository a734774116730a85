'use strict';
// The progress objects of a training run, as the progress function receives them: the test
// addon's trainingProgress(progress, events) reads `progress` as a training method does and
// reports the events from another thread, as a run's trainer does.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { testAddonPath } = require('./helpers');

const { trainingProgress } = require(testAddonPath);

const RUN = [
  { kind: 'started', totalSteps: 3 },
  ...[0, 1, 2].map((step) => ({ kind: 'stepCompleted', step, loss: 0.1, learningRate: 0.0002, secs: 1, nanos: 500000 })),
  { kind: 'evaluating', step: 3 },
  { kind: 'evalCompleted', step: 3, evalLoss: 0.25 },
  { kind: 'checkpointSaved', step: 3, path: '/tmp/out/step_3' },
  { kind: 'finished', totalSteps: 3, finalLoss: 0.1, adapterDir: '/tmp/out' },
];

// Resolves with the arguments of the first `count` calls of the progress function. The function
// never keeps Node running (a run's pending promise does that): a timer stands in for it.
function collect(count) {
  const calls = [];
  let done;
  const keepAlive = setInterval(() => {}, 1000);
  const all = new Promise((resolve) => { done = resolve; }).finally(() => clearInterval(keepAlive));
  const progress = function progress(...args) {
    calls.push({ self: this, args });
    if (calls.length === count) done(calls);
    return 'ignored';
  };
  return { progress, all };
}

test('no function, or a value that is no function', () => {
  for (const none of [undefined, null]) assert.equal(trainingProgress(none, RUN), false);
  for (const value of [5, {}, 'f']) {
    assert.throws(() => trainingProgress(value, RUN),
      { message: 'Create threadsafe function in ThreadsafeFunction::create failed' });
  }
});

test('each event arrives in order as one object holding only its own properties', async () => {
  const { progress, all } = collect(RUN.length);
  assert.deepEqual(trainingProgress(progress, RUN), RUN.map(() => null));
  const calls = await all;
  for (const { self, args } of calls) {
    assert.equal(self, null);
    assert.equal(args.length, 1);
  }
  const objects = calls.map(({ args }) => args[0]);
  const step = { loss: 0.10000000149011612, learningRate: 0.0002, elapsedMs: 1000.5 };
  const expected = [
    { kind: 'started', totalSteps: 3n },
    { kind: 'stepCompleted', step: 0n, ...step },
    { kind: 'stepCompleted', step: 1n, ...step },
    { kind: 'stepCompleted', step: 2n, ...step },
    { kind: 'evaluating', step: 3n },
    { kind: 'evalCompleted', step: 3n, evalLoss: 0.25 },
    { kind: 'checkpointSaved', step: 3n, checkpointPath: '/tmp/out/step_3' },
    { kind: 'finished', totalSteps: 3n, adapterDir: '/tmp/out', finalLoss: 0.10000000149011612 },
  ];
  assert.deepEqual(objects, expected);
  // The property order is the creation order; absent properties do not exist at all.
  assert.deepEqual(objects.map((o) => Object.keys(o)), expected.map((o) => Object.keys(o)));
  assert.equal('totalSteps' in objects[1], false);
  for (const o of objects) {
    assert.deepEqual(Object.getOwnPropertyDescriptor(o, 'kind'),
      { value: o.kind, writable: true, enumerable: true, configurable: true });
  }
});

test('a progress function that throws reaches the uncaught-exception handler, not the run', () => {
  const script = `
    const { trainingProgress } = require(${JSON.stringify(testAddonPath)});
    const caught = [];
    const keepAlive = setInterval(() => {}, 1000);
    process.on('uncaughtException', (error) => {
      caught.push(error.message);
      if (caught.length < 3) return;
      clearInterval(keepAlive);
      console.log(JSON.stringify({ outcomes, caught }));
    });
    const events = [0, 1, 2].map((step) => ({ kind: 'evaluating', step }));
    const outcomes = trainingProgress((p) => { throw new Error('boom ' + p.step); }, events);`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { outcomes: [null, null, null], caught: ['boom 0', 'boom 1', 'boom 2'] });
});

test('once the function\'s environment is gone, every event is refused with a warning and ends the run', () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const addon = require(${JSON.stringify(testAddonPath)});
    const worker = new Worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      require(workerData).trainingProgressHold(() => parentPort.postMessage('called'));
      parentPort.postMessage('held');\`, { eval: true, workerData: ${JSON.stringify(testAddonPath)} });
    worker.once('message', async () => {
      await worker.terminate();
      const events = [{ kind: 'started', totalSteps: 1 }, { kind: 'evaluating', step: 0 }];
      console.log(JSON.stringify(addon.trainingProgressReportHeld(events)));
    });`;
  const child = spawnSync(process.execPath, ['-e', script],
    { encoding: 'utf8', timeout: 20000, env: { ...process.env, NO_COLOR: '1', VORNEK_LOG: 'warn' } });
  assert.equal(child.status, 0, child.stderr);
  const cancelled = 'training cancelled by progress callback';
  assert.deepEqual(JSON.parse(child.stdout), [cancelled, cancelled]);
  const warnings = child.stderr.split('\n').filter((line) => line.includes('vornek_node::manager::training'));
  assert.equal(warnings.length, 2, child.stderr);
  for (const line of warnings) {
    assert.match(line, /WARN/);
    assert.match(line, /training progress callback queueing failed; aborting run/);
    assert.match(line, /status=.*Closing/);
  }
});
