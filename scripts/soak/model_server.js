'use strict';
// Soak of the model-server client: CLIENTS ModelClients (default 8), each in a loop of its own,
// read streamComplete streams of 200 deltas for SECONDS (default 600) from the @grpc/grpc-js fake
// model server in a child process, which is killed (SIGKILL) every RESTART seconds (default 5) and
// started again on its port 300 ms later. With --netns the two sides run in network namespaces of
// their own (scripts/soak/netns.js) and every second restart is replaced by a 2-second partition
// or a RESTART-second spell of 10 % packet loss; --delay=MS+JITTER runs the link through
// wirefilter. Every 10 s it prints the streams read whole, the streams that failed, the chunks,
// and the resident memory and open file descriptors of the clients and of the server; at the end
// the errors by text and the faults found (a delta out of order, a Done too early, a cut stream
// that ended as if complete).
//
// Run by hand after a build (root for --netns, after `scripts/bootstrap --soak`):
//   node scripts/soak/model_server.js [seconds=600] [restart=5] [clients=8] [--netns] [--delay=20+5]
//   VORNEK_ADDON=build-release/vornek.node node scripts/soak/model_server.js
const path = require('node:path');
const { spawn } = require('node:child_process');
const { streamLoop, newCounts } = require('../../test/js/model_stream_load');
const { processStats, SampleTable } = require('./process_stats');
const netns = require('./netns');
const { soakArguments, runSoak, sleep } = require('./soak_run');

const args = soakArguments([600, 5, 8]);
const [seconds, restartSeconds, clients] = args.numbers;
const { inside, addon } = args;
const SAMPLE_MS = 10000;

// The server: the fake on `host:port`, every stream the deltas of model_stream_load.js; it
// prints its port once it listens.
const serverScript = `
  const { startFakeModelServer } = require(${JSON.stringify(path.join(__dirname, '../../test/js/fake_model_server'))});
  const { streamDeltas } = require(${JSON.stringify(path.join(__dirname, '../../test/js/model_stream_load'))});
  const [host, port] = process.argv.slice(1);
  (async () => {
    for (let tries = 0; ; tries++) {
      try {
        const fake = await startFakeModelServer({ host, port: Number(port) });
        fake.scripts.StreamComplete = streamDeltas;
        setInterval(() => { fake.calls.length = 0; fake.cancelled.length = 0; }, 1000);
        console.log(fake.port);
        return;
      } catch (error) {
        if (tries > 100) throw error;
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }
  })();
`;

// Starts the server child and resolves with it once it printed its port.
function startServer(host, port) {
  const argv = [process.execPath, '-e', serverScript, host, String(port)];
  const [command, args] = netns.commandIn(inside && netns.SERVER_NS, argv);
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8').once('data', (s) => resolve({ child, port: Number(s.trim()) }));
    child.once('exit', (code) => reject(new Error(`the server exited with ${code} before it listened`)));
  });
}

async function main() {
  const { ModelClient } = require(addon);
  const host = inside ? netns.SERVER_ADDRESS : '127.0.0.1';
  let server = await startServer(host, 0);
  const { port } = server;
  const counts = newCounts();
  const errors = new Map();
  const countError = (error) => {
    const text = `${error.name}: ${error.message}`.slice(0, 140);
    errors.set(text, (errors.get(text) ?? 0) + 1);
  };

  let stopping = false;
  const faults = [['restart', async () => {
    server.child.kill('SIGKILL');
    await sleep(300);
    server = await startServer(host, port);
    if (stopping) server.child.kill('SIGKILL');
  }]];
  if (inside) {
    faults.push(['partition 2 s', () => {
      netns.fault('partition');
      setTimeout(() => netns.fault('none'), 2000);
    }], ['restart', faults[0][1]], [`loss 10 % for ${restartSeconds} s`, () => {
      netns.fault({ loss: 10 });
      setTimeout(() => netns.fault('none'), restartSeconds * 1000 - 100);
    }]);
  }
  const faultCounts = new Map(faults.map(([name]) => [name, 0]));

  const table = new SampleTable(['seconds', 'streams', 'failed', 'chunks', 'client MB', 'client fds', 'server MB']);
  const started = Date.now();
  const sample = () => {
    const c = processStats(process.pid);
    let serverMb = NaN;
    try { serverMb = processStats(server.child.pid).rssMb; } catch { /* between restarts */ }
    table.add({
      seconds: Math.round((Date.now() - started) / 1000),
      streams: counts.streams,
      failed: counts.failed,
      chunks: counts.chunks,
      'client MB': c.rssMb.toFixed(1),
      'client fds': c.fds,
      'server MB': serverMb.toFixed(1),
    });
  };
  let cutter;
  let sampler;
  try {
    const connected = await Promise.all(Array.from({ length: clients },
      () => ModelClient.connect(`http://${host}:${port}`)));
    sample();
    sampler = setInterval(sample, SAMPLE_MS);
    let turn = 0;
    cutter = setInterval(() => {
      const [name, fault] = faults[turn++ % faults.length];
      faultCounts.set(name, faultCounts.get(name) + 1);
      Promise.resolve(fault()).catch((error) => countError(error));
    }, restartSeconds * 1000);
    const until = started + seconds * 1000;
    await Promise.all(connected.map((client) => streamLoop(client, () => Date.now() < until, counts, countError)));
    clearInterval(cutter);
    clearInterval(sampler);
    sample();
    console.log(`\n${clients} clients, ${seconds} s: ${counts.streams} streams read whole, ${counts.failed} failed, ` +
      `${counts.chunks} chunks; ${[...faultCounts].map(([n, c]) => `${c} x ${n}`).join(', ')}`);
    for (const [text, n] of errors) console.log(`  ${n} x ${text}`);
    console.log(`faults: ${counts.faults.length}`);
    for (const fault of counts.faults.slice(0, 10)) console.log(`  ${fault}`);
    const { first, last } = table.summary(60);
    console.log(`after warm-up (${first.seconds} s) -> end (${last.seconds} s): clients ${first['client MB']} -> ` +
      `${last['client MB']} MB, ${first['client fds']} -> ${last['client fds']} fds; server (restarted) ` +
      `${first['server MB']} -> ${last['server MB']} MB`);
    if (counts.faults.length) process.exitCode = 1;
  } finally {
    stopping = true;
    clearInterval(cutter);
    clearInterval(sampler);
    server.child.kill('SIGKILL');
  }
}

runSoak({ script: __filename, ns: netns.CLIENT_NS, args, main });
