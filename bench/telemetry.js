'use strict';
// What trace export costs a workflow run: runs per second of a two-step workflow at
// VORNEK_LOG=info (so the run and step spans exist) with no exporter, with the OTLP exporter and
// with the Langfuse exporter, both sending to a collector that cannot be reached (each export
// fails at once, so the cost measured is the spans' mapping and queueing, not a network). Each mode runs in a process of
// its own: the exporter slot is process-wide and cannot be emptied again.
//
// Run by hand after a build:
//   node bench/telemetry.js [runs=10000]       (ROUNDS=5: rounds of every mode, best kept)
//   VORNEK_ADDON=build-release/vornek.node node bench/telemetry.js
const path = require('node:path');
const net = require('node:net');
const { execFileSync } = require('node:child_process');

const runs = Number(process.argv[2] ?? 10000);
const rounds = Number(process.env.ROUNDS ?? 5);
const modes = ['none', 'otlp', 'langfuse'];

// The child: sets up the mode's exporter, warms up, then times `runs` runs one after another.
async function measure(mode, collector) {
  const addon = process.env.VORNEK_ADDON
    ? require(path.resolve(process.env.VORNEK_ADDON))
    : require('..');
  if (mode === 'otlp') addon.initOtlp({ endpoint: collector, serviceName: 'bench', protocol: 'Grpc' });
  if (mode === 'langfuse') addon.initLangfuse(new addon.LangfuseConfig('pk', 'sk', collector, 100, 1000));
  const workflow = new addon.Workflow('bench');
  workflow.setAutoPublishEvents(false);
  workflow.addStep('first', ['vornek::StartEvent'], async (event) => ({ type: 'Next', n: event.n + 1 }));
  workflow.addStep('second', ['Next'], async (event) => ({ type: 'vornek::StopEvent', result: event.n + 1 }));
  for (let i = 0; i < 500; i++) await workflow.run({ n: i });
  const started = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) await workflow.run({ n: i });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  process.stdout.write(JSON.stringify({ runsPerSecond: runs / seconds }));
}

// A local port with no listener: connections to it are refused at once.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function main() {
  if (process.argv[3] === '--child') {
    await measure(process.argv[4], process.argv[5]);
    return;
  }
  const collector = `http://127.0.0.1:${await closedPort()}`;
  // The modes take turns, a process each time, and each keeps its best round: a machine whose
  // speed drifts from one process to the next then shifts every mode alike.
  const results = Object.fromEntries(modes.map((mode) => [mode, 0]));
  for (let round = 0; round < rounds; round++) {
    for (const mode of modes) {
      const out = execFileSync(process.execPath, [__filename, String(runs), '--child', mode, collector], {
        env: { ...process.env, VORNEK_LOG: 'info' },
        stdio: ['ignore', 'pipe', 'ignore'],
        encoding: 'utf8',
      });
      results[mode] = Math.max(results[mode], JSON.parse(out).runsPerSecond);
    }
  }
  console.log(`${runs} two-step runs at VORNEK_LOG=info, best of ${rounds} rounds`);
  for (const mode of modes) {
    const ratio = results[mode] / results.none;
    console.log(`  ${mode.padEnd(10)} ${results[mode].toFixed(0).padStart(8)} runs/s   ${ratio.toFixed(3)} x no exporter`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
