'use strict';
// Soak of a control-plane worker: a ControlPlaneWorker in a child process runs RUNS assignments
// (default 100,000; at most 32 unanswered at a time, each handler waiting up to 100 ms) from the
// @grpc/grpc-js fake control plane, which cuts the worker's stream every CUT seconds (default 3):
// in turn it ends the call with UNAVAILABLE, ends it cleanly, or restarts the whole server on its
// port (the connection is reset and the first reconnects are refused). Runs cut off unanswered are
// assigned again with the next attempt number. With --netns the two sides run in network
// namespaces of their own (scripts/soak/netns.js), the rotation adds a 2-second partition and a
// CUT-second spell of 10 % packet loss, and once a 45-second partition, which the worker's
// keep-alive pings find; --delay=MS+JITTER runs the link through wirefilter.
// Every 10 s it prints the runs answered, sessions, cuts, runs assigned again, the worker's
// warnings, and the resident memory and open file descriptors of the worker and of the fake; at
// the end the totals and the faults found: runs answered twice, answers from a session that did
// not hold the run, wrong answers.
//
// Run by hand after a build (root for --netns, after `scripts/bootstrap --soak`):
//   node scripts/soak/worker.js [runs=100000] [cut=3] [--netns] [--delay=20+5]
//   VORNEK_ADDON=build-release/vornek.node node scripts/soak/worker.js
const { spawn } = require('node:child_process');
const { startFakeControlPlane } = require('../../test/js/fake_control_plane');
const { AssignmentLedger, CUTS, workerScript } = require('../../test/js/assignment_ledger');
const { processStats, SampleTable } = require('./process_stats');
const netns = require('./netns');
const { soakArguments, runSoak, sleep } = require('./soak_run');

const args = soakArguments([100000, 3]);
const [runs, cutSeconds] = args.numbers;
const { inside, addon } = args;
const SAMPLE_MS = 10000;
const HANDLER_DELAY_MS = 100;

async function restartable(host) {
  let fake;
  const start = async (port) => {
    for (let tries = 0; ; tries++) {
      try {
        return await startFakeControlPlane({ host, port });
      } catch (error) {
        if (tries > 50) throw error;
        await sleep(20);
      }
    }
  };
  fake = await start(0);
  return {
    get fake() { return fake; },
    async restart(script) {
      const { port } = fake;
      fake.kill();
      // The worker finds the port closed for a moment; its reconnects fail and back off.
      await sleep(200);
      fake = await start(port);
      fake.scripts.WorkerSession = script;
    },
  };
}

async function main() {
  const host = inside ? netns.SERVER_ADDRESS : '127.0.0.1';
  const ledger = new AssignmentLedger({ runs, window: 32 });
  const server = await restartable(host);
  server.fake.scripts.WorkerSession = ledger.session;
  const endpoint = server.fake.url;

  const argv = [process.execPath, '-e', workerScript(addon, HANDLER_DELAY_MS), endpoint];
  const [command, args] = netns.commandIn(inside && netns.CLIENT_NS, argv);
  const worker = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const warnings = new Map();
  let output = '';
  worker.stdout.setEncoding('utf8').on('data', (s) => { output += s; });
  worker.stderr.setEncoding('utf8').on('data', (s) => {
    // A warning's kind is its message, without the time, the colours and the fields.
    for (const line of s.replace(/\x1b\[[0-9;]*m/g, '').split('\n')) {
      const kind = /WARN\s+\S+:?\s+(.*?)(?:\s+\w+=.*)?$/.exec(line)?.[1];
      if (kind) warnings.set(kind, (warnings.get(kind) ?? 0) + 1);
    }
  });
  const exited = new Promise((resolve) => worker.on('exit', (code, signal) => resolve({ code, signal })));

  const faults = [...CUTS.map(([name, how]) => [name, () => ledger.cut(how)]),
    ['restart', () => ledger.cut(() => server.restart(ledger.session))]];
  // A fault in the namespaces lasts `ms`, and the next one waits until it is over.
  const spell = (kind, ms) => async () => {
    await netns.faultFor(kind, ms);
    return true;
  };
  if (inside) {
    faults.push(['partition 2 s', spell('partition', 2000)], [`loss 10 % for ${cutSeconds} s`, spell({ loss: 10 }, cutSeconds * 1000)]);
  }
  // Once, after the first round: a partition longer than the worker's keep-alive pings wait for
  // an answer (20 s apart, 20 s each), so that the worker gives the connection up by itself.
  const longPartition = ['partition 45 s', spell('partition', 45000)];
  const faultCounts = new Map([...faults, ...(inside ? [longPartition] : [])].map(([name]) => [name, 0]));

  const table = new SampleTable(['seconds', 'answered', 'sessions', 'cuts', 'reassigned', 'warnings',
    'worker MB', 'worker fds', 'fake MB']);
  const started = Date.now();
  const sample = () => {
    const w = processStats(worker.pid);
    table.add({
      seconds: Math.round((Date.now() - started) / 1000),
      answered: ledger.completed,
      sessions: ledger.counts.sessions,
      cuts: [...faultCounts.values()].reduce((a, b) => a + b, 0),
      reassigned: ledger.counts.reassigned,
      warnings: [...warnings.values()].reduce((a, b) => a + b, 0),
      'worker MB': w.rssMb.toFixed(1),
      'worker fds': w.fds,
      'fake MB': processStats(process.pid).rssMb.toFixed(1),
    });
  };
  sample();
  const sampler = setInterval(sample, SAMPLE_MS);
  let cutting = true;
  const cutter = (async () => {
    for (let turn = 0; ; turn++) {
      await sleep(cutSeconds * 1000);
      if (!cutting) return;
      const [name, cut] = inside && turn === faults.length ? longPartition : faults[turn % faults.length];
      if (await cut()) faultCounts.set(name, faultCounts.get(name) + 1);
    }
  })();
  try {
    await ledger.finished;
    cutting = false;
    clearInterval(sampler);
    sample();
    const ended = await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 30000, 'still running'))]);
    const seconds = ((Date.now() - started) / 1000).toFixed(0);
    console.log(`\n${runs} runs answered in ${seconds} s over ${ledger.counts.sessions} sessions; worker ` +
      `${JSON.stringify(ended)}, said ${JSON.stringify(output.trim())}`);
    console.log(`faults: ${[...faultCounts].map(([n, c]) => `${c} x ${n}`).join(', ')}; ` +
      `${ledger.counts.reassigned} runs assigned again`);
    const { duplicates, stale, wrong, failed } = ledger.counts;
    console.log(`answered twice ${duplicates}, from a session not holding the run ${stale}, wrong ${wrong}, failed ${failed}`);
    for (const [text, n] of warnings) console.log(`  worker warned ${n} x ${text}`);
    const { first, last } = table.summary(60);
    console.log(`after warm-up (${first.seconds} s) -> end (${last.seconds} s): worker ${first['worker MB']} -> ` +
      `${last['worker MB']} MB, ${first['worker fds']} -> ${last['worker fds']} fds; fake ${first['fake MB']} -> ` +
      `${last['fake MB']} MB`);
    if (duplicates || stale || wrong || failed || ended === 'still running' || ended.code !== 0) process.exitCode = 1;
  } finally {
    cutting = false;
    clearInterval(sampler);
    worker.kill('SIGKILL');
    server.fake.kill();
  }
}

runSoak({ script: __filename, ns: netns.SERVER_NS, args, main });
