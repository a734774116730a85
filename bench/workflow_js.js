'use strict';
// Runs per second of JavaScript workflows, side by side in one process: the same steps through
// vornek's engine, through @llama-flow/core (a pure-JavaScript event-driven workflow engine) and
// through a plain JavaScript dispatcher written here (the cost of the steps themselves, with no
// engine around them). Two shapes: three steps (Start -> Count -> Double -> Stop) and a chain of
// ten steps; each at concurrency 1 and at a higher one.
//
// Run by hand after `npm install` (the comparison engine is a devDependency) and a Release build:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-release
//   VORNEK_ADDON=build-release/vornek.node node bench/workflow_js.js [runs=20000] [concurrency=32]
// ROUNDS=7 takes the best of seven timed rounds instead of three, for a machine whose speed
// drifts more than the rows differ.
const os = require('node:os');
const path = require('node:path');

const runs = Number(process.argv[2] ?? 20000);
const highConcurrency = Number(process.argv[3] ?? 32);
const rounds = Number(process.env.ROUNDS ?? 3);
const addon = process.env.VORNEK_ADDON
  ? require(path.resolve(process.env.VORNEK_ADDON))
  : require('..');

// A chain of `length` steps: the first takes the start event, each passes `n + 1` on, the last
// stops with it. Every engine gets the same step bodies.
function chain(length) {
  const types = Array.from({ length: length - 1 }, (_, i) => `Step${i + 1}`);
  const bodies = [async (event) => ({ type: types[0], n: (event.n ?? 0) + 1 })];
  for (let i = 1; i < length - 1; i++) {
    const next = types[i];
    bodies.push(async (event) => ({ type: next, n: event.n + 1 }));
  }
  bodies.push(async (event) => ({ type: 'vornek::StopEvent', result: event.n + 1 }));
  return { length, types, bodies, expected: length };
}

function vornekEngine(shape) {
  const workflow = new addon.Workflow('bench');
  workflow.setAutoPublishEvents(false);
  const accepts = ['vornek::StartEvent', ...shape.types];
  shape.bodies.forEach((body, i) => workflow.addStep(`s${i}`, [accepts[i]], body));
  return (input) => workflow.run(input).then((result) => result.data);
}

// The comparison engine is an ES module; loaded once, on demand.
let llamaFlow;
async function llamaFlowEngine(shape) {
  llamaFlow ??= await import('@llama-flow/core');
  const { createWorkflow, workflowEvent } = llamaFlow;
  const start = workflowEvent();
  const stop = workflowEvent();
  const events = shape.types.map(() => workflowEvent());
  const workflow = createWorkflow();
  const accepts = [start, ...events];
  const emits = [...events, stop];
  shape.bodies.forEach((body, i) => {
    const out = emits[i];
    workflow.handle([accepts[i]], async (event) => {
      const produced = await body(event.data);
      return out.with(out === stop ? produced.result : produced);
    });
  });
  return async (input) => {
    const { stream, sendEvent } = workflow.createContext();
    sendEvent(start.with(input));
    for await (const event of stream) {
      if (stop.include(event)) return event.data;
    }
    throw new Error('stream ended without a stop event');
  };
}

// The baseline: route each returned event to the step that accepts it until a StopEvent.
function plainEngine(shape) {
  const byType = new Map([['vornek::StartEvent', shape.bodies[0]]]);
  shape.types.forEach((type, i) => byType.set(type, shape.bodies[i + 1]));
  return async (input) => {
    let event = { type: 'vornek::StartEvent', ...input };
    while (event.type !== 'vornek::StopEvent') event = await byType.get(event.type)(event);
    return event.result;
  };
}

// Runs per second of one timed round of `runs` runs, `concurrency` of them in flight.
async function timeRound(run, expected, concurrency) {
  let next = 0;
  const worker = async () => {
    while (next < runs) {
      next++;
      const result = await run({ n: 0 });
      if (result !== expected) throw new Error(`run answered ${result}, expected ${expected}`);
    }
  };
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: concurrency }, worker));
  return runs / (Number(process.hrtime.bigint() - start) / 1e9);
}

// A warm-up of each engine, then `rounds` timed rounds of each, the engines taking turns within a
// round: this machine's speed drifts over seconds, and the turns give each engine the same
// share of it. The best round of each engine counts.
async function measureAll(engines, expected, concurrency) {
  const best = {};
  for (const [name, run] of Object.entries(engines)) {
    for (let i = 0; i < 200; i++) await run({ n: 0 });
    best[name] = 0;
  }
  for (let round = 0; round < rounds; round++) {
    for (const [name, run] of Object.entries(engines)) {
      best[name] = Math.max(best[name], await timeRound(run, expected, concurrency));
    }
  }
  return best;
}

async function main() {
  console.log(`node ${process.version}, ${os.cpus().length} cores, ${runs} runs per round, ` +
    `best of ${rounds} rounds`);
  console.log('shape      conc   vornek runs/s  llama-flow runs/s   plain runs/s  ' +
    'vornek/llama-flow  vornek/plain  vornek us/step');
  for (const length of [3, 10]) {
    const shape = chain(length);
    const engines = {
      vornek: vornekEngine(shape),
      llamaFlow: await llamaFlowEngine(shape),
      plain: plainEngine(shape),
    };
    for (const concurrency of [1, highConcurrency]) {
      const figures = await measureAll(engines, shape.expected, concurrency);
      const usPerStep = 1e6 / (figures.vornek * length);
      console.log(
        `${`${length} steps`.padEnd(10)} ${String(concurrency).padStart(4)} ` +
          `${figures.vornek.toFixed(0).padStart(15)} ${figures.llamaFlow.toFixed(0).padStart(18)} ` +
          `${figures.plain.toFixed(0).padStart(14)} ` +
          `${(figures.vornek / figures.llamaFlow).toFixed(3).padStart(18)} ` +
          `${(figures.vornek / figures.plain).toFixed(4).padStart(13)} ${usPerStep.toFixed(2).padStart(15)}`);
    }
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
