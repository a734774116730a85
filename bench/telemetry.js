'use strict';
// What trace export costs a workflow run: runs per second of a two-step workflow at
// VORNEK_LOG=info (so the run and step spans exist) with no exporter, with the OTLP exporter and
// with the Langfuse exporter, both sending to a collector that cannot be reached (each export
// fails at once, so the cost measured is the spans' mapping and queueing, not a network). Each
// mode runs in processes of its own: the exporter slot is process-wide and cannot be emptied
// again.
//
// Two things move a process's speed that are no exporter's doing, and the bench is built
// around both:
// - The host. On the cloud machines this runs on, one core's speed moves by half from one second
//   to the next (a fixed loop pinned to one core took 68 ms on some cores and 110-130 ms on
//   others, and the slow ones changed). The processes of a round therefore take turns, one block
//   of runs each, in an order that rotates every round, so that a round's ratios compare blocks
//   timed within the same second or so; and every child's JavaScript thread is pinned to the
//   first core the bench may use.
// - The process itself. Two processes of the same mode, timed in turns, differ by up to 3 % for
//   as long as they live (where the heap, the code and the JIT's choices happened to fall). A
//   bench with one process a mode measured that lottery as much as the exporter: a fourth
//   group of processes with no exporter either ("control") read 0.98-1.03 against the first.
//   Each round therefore starts fresh processes, several a mode, and takes a mode's rate as
//   theirs together; the figure is the median of the rounds' ratios, and the control line shows
//   what is left of the lottery.
//
// Run by hand after a build (pinned, e.g. taskset -c 4-7):
//   node bench/telemetry.js [runs per block=5000] [rounds=15] [processes a mode=2]
//   VORNEK_ADDON=build-release/vornek.node node bench/telemetry.js
const path = require('node:path');
const { execFileSync, fork } = require('node:child_process');
const { freePort } = require('../test/js/helpers');

const runs = Number(process.argv[2] ?? 5000);
const rounds = Number(process.argv[3] ?? 15);
const perMode = Number(process.argv[4] ?? 2);
// "control" is set up as "none" is: its ratio is the bench's own error.
const modes = ['none', 'otlp', 'langfuse', 'control'];

// The child: sets up its mode's exporter and warms up, then times a block of `runs` runs one
// after another each time the parent asks.
async function serve(mode, collector) {
  const addon = process.env.VORNEK_ADDON
    ? require(path.resolve(process.env.VORNEK_ADDON))
    : require('..');
  if (mode === 'otlp') addon.initOtlp({ endpoint: collector, serviceName: 'bench', protocol: 'Grpc' });
  if (mode === 'langfuse') addon.initLangfuse(new addon.LangfuseConfig('pk', 'sk', collector, 100, 1000));
  const workflow = new addon.Workflow('bench');
  workflow.setAutoPublishEvents(false);
  workflow.addStep('first', ['vornek::StartEvent'], async (event) => ({ type: 'Next', n: event.n + 1 }));
  workflow.addStep('second', ['Next'], async (event) => ({ type: 'vornek::StopEvent', result: event.n + 1 }));
  for (let i = 0; i < 2000; i++) await workflow.run({ n: i });
  process.on('message', async (count) => {
    if (count === 'exit') process.exit(0);
    const started = process.hrtime.bigint();
    for (let i = 0; i < count; i++) await workflow.run({ n: i });
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    process.send(seconds);
  });
  process.send('ready');
}

// A child's next answer; a child that ended instead fails the bench.
const nextMessage = (child) => new Promise((resolve, reject) => {
  const exited = (code) => reject(new Error(`a child ended (exit code ${code})`));
  child.once('exit', exited);
  child.once('message', (message) => {
    child.off('exit', exited);
    resolve(message);
  });
});
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// One round: fresh processes, `perMode` a mode, each timing one block in turn. Returns each
// mode's runs per second over its processes' blocks together.
async function round(index, collector, core) {
  const children = modes.map((mode) => Array.from({ length: perMode }, () => fork(__filename, ['--child', mode === 'control' ? 'none' : mode, collector], {
    env: { ...process.env, VORNEK_LOG: 'info' },
    // A child's standard error takes the runs' log lines (VORNEK_LOG=info), which would be timed too.
    stdio: ['ignore', 'ignore', 'ignore', 'ipc'],
  })));
  await Promise.all(children.flat().map(nextMessage));
  // Every child's JavaScript thread, where the runs go, on the same core, so that a round's
  // blocks run at that core's speed of the moment. Its other threads, already started by the
  // warm-up (the runtime's workers, the exporter's), keep the whole set; a thread the JavaScript
  // thread starts later would inherit its one core, and a run of JavaScript steps starts none.
  for (const child of children.flat()) {
    execFileSync('taskset', ['-c', '-p', core, String(child.pid)], { stdio: 'ignore' });
  }
  const seconds = modes.map(() => 0);
  for (let slot = 0; slot < perMode; slot++) {
    for (let turn = 0; turn < modes.length; turn++) {
      const mode = (index + slot + turn) % modes.length;
      const child = children[mode][slot];
      child.send(runs);
      seconds[mode] += await nextMessage(child);
    }
  }
  for (const child of children.flat()) {
    child.removeAllListeners('exit');
    child.send('exit');
  }
  return seconds.map((spent) => (runs * perMode) / spent);
}

async function main() {
  if (process.argv[2] === '--child') {
    await serve(process.argv[3], process.argv[4]);
    return;
  }
  // A port with no listener: the exporters' sends are refused at once.
  const collector = `http://127.0.0.1:${await freePort()}`;
  const core = execFileSync('taskset', ['-c', '-p', String(process.pid)], { encoding: 'utf8' })
    .trim().split(': ')[1].split(/[,-]/)[0];
  const rates = modes.map(() => []);
  for (let index = 0; index < rounds; index++) {
    (await round(index, collector, core)).forEach((rate, mode) => rates[mode].push(rate));
  }
  console.log(`two-step runs at VORNEK_LOG=info, ${rounds} rounds of ${perMode} processes a mode, ` +
    `${runs} runs a process, in turns`);
  modes.forEach((mode, m) => {
    const ratios = rates[m].map((rate, index) => rate / rates[0][index]);
    const sorted = [...ratios].sort((a, b) => a - b);
    console.log(`  ${mode.padEnd(10)} ${median(rates[m]).toFixed(0).padStart(8)} runs/s (median)   ` +
      `${median(ratios).toFixed(3)} x no exporter (rounds ${sorted[0].toFixed(3)}-${sorted.at(-1).toFixed(3)})`);
  });
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
