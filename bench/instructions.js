'use strict';
// Instructions per run, counted by valgrind's callgrind: the work of a workflow run of
// JavaScript steps (the shapes of bench/workflow_js.js) and of a run with each trace exporter
// (the modes of bench/telemetry.js), on the JavaScript thread and on the others, after a warm-up.
//
// The cloud machines these benches run on change speed by half from one second to the next, so
// two builds timed minutes apart often differ by more than the change between them. An
// instruction count does not move with the machine: the same build and scenario gave the same
// JavaScript-thread figure within 2 % in most runs, up to 6 % when V8 optimised or collected
// during the counted runs, so compare the lowest of a few runs. It says nothing of cache misses or
// waits: a change that saves instructions still has to be timed (bench/workflow_js.js,
// bench/telemetry.js); a change that adds them shows here first.
//
// Each scenario runs in a child under callgrind with collection off; the child warms up, says so,
// and after a pause (in which collection is switched on through callgrind_control) makes its
// counted runs, says so again, and waits while collection is switched off.
//
// Run by hand after a Release build (valgrind on the path):
//   node bench/instructions.js [runs=2000] [scenario...]
//   VORNEK_ADDON=build-release/vornek.node node bench/instructions.js 2000 steps3@32 otlp
// Scenarios: steps<N>@<concurrency> (e.g. steps3@1, steps10@32) and none, otlp, langfuse
// (two-step runs at VORNEK_LOG=info, one at a time). Default: steps3@1 steps3@32 steps10@32
// none otlp langfuse. "Other threads" are the exporters' and the runtime's, and V8's compiler and
// collector helpers too: a function optimised during the counted runs shows there, so compare that
// column over a few runs of the bench.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const readline = require('node:readline');
const { freePort } = require('../test/js/helpers');

const warmUpRuns = 6000;
const pauseMs = 3000;

// The child: builds its scenario, warms up, then counts.
async function child(scenario, runs, collector) {
  const addon = process.env.VORNEK_ADDON
    ? require(path.resolve(process.env.VORNEK_ADDON))
    : require('..');
  const { run, concurrency } = buildScenario(addon, scenario, collector);
  const batch = async (count) => {
    let next = 0;
    const worker = async () => {
      while (next < count) {
        next++;
        await run();
      }
    };
    await Promise.all(Array.from({ length: concurrency }, worker));
  };
  await batch(warmUpRuns);
  console.log('ready');
  await new Promise((resolve) => setTimeout(resolve, pauseMs));
  await batch(runs);
  console.log('done');
  await new Promise((resolve) => setTimeout(resolve, pauseMs));
  process.exit(0);
}

function buildScenario(addon, scenario, collector) {
  const steps = /^steps([1-9]\d*)@([1-9]\d*)$/.exec(scenario);
  const workflow = new addon.Workflow('bench');
  workflow.setAutoPublishEvents(false);
  if (steps) {
    const length = Number(steps[1]);
    const types = ['vornek::StartEvent', ...Array.from({ length: length - 1 }, (_, i) => `Step${i + 1}`)];
    types.forEach((accepts, i) => {
      const next = types[i + 1];
      workflow.addStep(`s${i}`, [accepts], next
        ? async (event) => ({ type: next, n: (event.n ?? 0) + 1 })
        : async (event) => ({ type: 'vornek::StopEvent', result: (event.n ?? 0) + 1 }));
    });
    return { run: () => workflow.run({ n: 0 }), concurrency: Number(steps[2]) };
  }
  if (scenario === 'otlp') addon.initOtlp({ endpoint: collector, serviceName: 'bench', protocol: 'Grpc' });
  if (scenario === 'langfuse') addon.initLangfuse(new addon.LangfuseConfig('pk', 'sk', collector, 100, 1000));
  workflow.addStep('first', ['vornek::StartEvent'], async (event) => ({ type: 'Next', n: event.n + 1 }));
  workflow.addStep('second', ['Next'], async (event) => ({ type: 'vornek::StopEvent', result: event.n + 1 }));
  return { run: () => workflow.run({ n: 1 }), concurrency: 1 };
}

// Runs one scenario under callgrind; the instructions each thread executed per counted run.
async function measure(scenario, runs, collector, directory) {
  const outFile = path.join(directory, `${scenario.replace(/\W/g, '_')}.out`);
  const valgrind = spawn('valgrind', [
    '--tool=callgrind', '--instr-atstart=no', '--separate-threads=yes',
    `--callgrind-out-file=${outFile}`,
    process.execPath, __filename, '--child', scenario, String(runs), collector,
  ], {
    env: { ...process.env, VORNEK_LOG: scenario.startsWith('steps') ? process.env.VORNEK_LOG ?? '' : 'info' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const ended = new Promise((resolve, reject) => {
    valgrind.on('exit', resolve);
    valgrind.on('error', (error) => reject(new Error(`valgrind could not be started: ${error.message}`)));
  });
  const toggle = (state) =>
    execFileSync('callgrind_control', ['-i', state, String(valgrind.pid)], { stdio: 'ignore' });
  for await (const line of readline.createInterface({ input: valgrind.stdout })) {
    if (line === 'ready') toggle('on');
    if (line === 'done') toggle('off');
  }
  const code = await ended;
  if (code !== 0) throw new Error(`${scenario}: the child ended with ${code}`);
  const threads = fs.readdirSync(directory)
    .filter((name) => name.startsWith(`${path.basename(outFile)}-`))
    .map((name) => {
      const text = fs.readFileSync(path.join(directory, name), 'utf8');
      const totals = /^totals:\s+(\d+)/m.exec(text);
      return { thread: Number(name.split('-').at(-1)), instructions: totals ? Number(totals[1]) / runs : 0 };
    });
  const main = threads.find((t) => t.thread === 1)?.instructions ?? 0;
  const others = threads.filter((t) => t.thread !== 1).reduce((sum, t) => sum + t.instructions, 0);
  return { main, others };
}

async function main() {
  if (process.argv[2] === '--child') {
    await child(process.argv[3], Number(process.argv[4]), process.argv[5]);
    return;
  }
  const runs = Number(process.argv[2] ?? 2000);
  const scenarios = process.argv.length > 3
    ? process.argv.slice(3)
    : ['steps3@1', 'steps3@32', 'steps10@32', 'none', 'otlp', 'langfuse'];
  const unknown = scenarios.filter((s) => !/^steps[1-9]\d*@[1-9]\d*$/.test(s) && !['none', 'otlp', 'langfuse'].includes(s));
  if (unknown.length > 0) throw new Error(`unknown scenarios: ${unknown.join(', ')}`);
  // A port with no listener: the exporters' sends are refused at once.
  const collector = `http://127.0.0.1:${await freePort()}`;
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-instructions-'));
  console.log(`instructions per run (${runs} counted runs after ${warmUpRuns} to warm up)`);
  console.log('scenario        JavaScript thread   other threads');
  try {
    // Side by side: each child runs valgrind's one thread at a time, so they do not disturb one
    // another's counts.
    const results = await Promise.all(scenarios.map((s) => measure(s, runs, collector, directory)));
    scenarios.forEach((scenario, i) => {
      const { main: js, others } = results[i];
      console.log(`${scenario.padEnd(14)} ${js.toFixed(0).padStart(19)} ${others.toFixed(0).padStart(15)}`);
    });
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
