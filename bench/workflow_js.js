'use strict';
// Runs of one three-step JavaScript workflow per second: the same steps through vornek's engine
// and through a plain JavaScript event dispatcher written here as the baseline (the cost of the
// steps themselves, with no engine around them). Run by hand: node bench/workflow_js.js [runs]
// [concurrency]. Build first (scripts/build, or a Release build for real figures).
const os = require('node:os');
const { Workflow } = require('..');

const runs = Number(process.argv[2] ?? 10000);
const concurrency = Number(process.argv[3] ?? 1);

// The three steps: Start -> Count -> Double -> Stop.
const steps = {
  'vornek::StartEvent': async (event) => ({ type: 'Count', n: event.n ?? 1 }),
  Count: async (event) => ({ type: 'Double', n: event.n + 1 }),
  Double: async (event) => ({ type: 'vornek::StopEvent', result: event.n * 2 }),
};

function vornekWorkflow() {
  const workflow = new Workflow('bench');
  workflow.setAutoPublishEvents(false);
  workflow.addStep('count', ['vornek::StartEvent'], steps['vornek::StartEvent']);
  workflow.addStep('double', ['Count'], steps.Count);
  workflow.addStep('finish', ['Double'], steps.Double);
  return { run: (input) => workflow.run(input).then((result) => result.data) };
}

// The baseline: route each returned event to the step that accepts it until a StopEvent.
function plainWorkflow() {
  return {
    async run(input) {
      let event = { type: 'vornek::StartEvent', ...input };
      while (event.type !== 'vornek::StopEvent') event = await steps[event.type](event);
      return event.result;
    },
  };
}

async function measure(name, workflow) {
  const expected = 4;
  let next = 0;
  const worker = async () => {
    while (next < runs) {
      next++;
      const result = await workflow.run({ n: 1 });
      if (result !== expected) throw new Error(`${name}: run answered ${result}, expected ${expected}`);
    }
  };
  // One warm-up round, then the timed one.
  await workflow.run({ n: 1 });
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: concurrency }, worker));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const perSecond = runs / seconds;
  console.log(`${name.padEnd(8)} ${runs} runs in ${seconds.toFixed(3)} s: ${perSecond.toFixed(0)} runs/s`);
  return perSecond;
}

async function main() {
  console.log(`node ${process.version}, ${os.cpus().length} cores, concurrency ${concurrency}`);
  const engine = await measure('vornek', vornekWorkflow());
  const baseline = await measure('plain', plainWorkflow());
  console.log(`vornek / plain: ${(engine / baseline).toFixed(4)}`);
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
