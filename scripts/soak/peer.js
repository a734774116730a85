'use strict';
// Soak of a peer server: CLIENTS peer clients (default 64), each in a loop of its own, call one
// VornekPeerServer serving in a child process for SECONDS (default 600). Each call runs a
// sub-workflow that echoes a value naming its client and sequence number, and every tenth call
// also keeps a value, reads it back and releases it, so that session references come and go.
// Every 10 s it prints the calls answered, the errors by text, and the resident memory and open
// file descriptors of the server and of this process (the clients); at the end the totals and
// whether every answer was the one asked for, once. With --netns the server and the clients run
// in network namespaces of their own (scripts/soak/netns.js), and every 5 s in turn the link is
// partitioned for 2 s or loses 10 % of its packets for 5 s; --delay=MS+JITTER runs it through
// wirefilter.
//
// Run by hand after a build (the server's steps come from the test addon; root for --netns,
// after `scripts/bootstrap --soak`):
//   node scripts/soak/peer.js [seconds=600] [clients=64] [--netns] [--delay=20+5]
//   VORNEK_TEST_ADDON=build-release/vornek_test.node node scripts/soak/peer.js
const { testAddonPath } = require('../../test/js/helpers');
const { startPeerServer, peerLoadLoop } = require('../../test/js/peer_helpers');
const { processStats, SampleTable } = require('./process_stats');
const netns = require('./netns');
const { soakArguments, runSoak, sleep } = require('./soak_run');

const { VornekPeerClient } = require(testAddonPath);

const args = soakArguments([600, 64]);
const [seconds, clients] = args.numbers;
const { inside } = args;
const SAMPLE_MS = 10000;
const FAULT_MS = 5000;

// The faults of a run in namespaces, in turn, each waiting for the one before to end.
async function injectFaults(going) {
  const spells = [['partition', 2000], [{ loss: 10 }, FAULT_MS]];
  for (let turn = 0; ; turn++) {
    await sleep(FAULT_MS);
    if (!going()) return;
    await netns.faultFor(...spells[turn % spells.length]);
  }
}

const counts = { calls: 0, refs: 0, wrong: 0 };
const errors = new Map();

function countError(error) {
  const text = `${error.name}: ${error.message}`.slice(0, 120);
  errors.set(text, (errors.get(text) ?? 0) + 1);
}

async function main() {
  const host = inside ? netns.SERVER_ADDRESS : '127.0.0.1';
  const inNamespace = inside ? { port: 7070, spawnIn: (argv) => netns.inNamespace(netns.SERVER_NS, argv) } : {};
  const server = await startPeerServer({ nodeId: 'soak', host, ...inNamespace });
  const endpoint = `http://${host}:${server.port}`;
  const table = new SampleTable(['seconds', 'calls', 'refs', 'errors', 'server MB', 'server fds', 'client MB', 'client fds']);
  const started = Date.now();
  const sample = () => {
    const s = processStats(server.child.pid);
    const c = processStats(process.pid);
    table.add({
      seconds: Math.round((Date.now() - started) / 1000),
      calls: counts.calls,
      refs: counts.refs,
      errors: [...errors.values()].reduce((a, b) => a + b, 0),
      'server MB': s.rssMb.toFixed(1),
      'server fds': s.fds,
      'client MB': c.rssMb.toFixed(1),
      'client fds': c.fds,
    });
  };
  try {
    const connected = await Promise.all(Array.from({ length: clients },
      (_, i) => VornekPeerClient.connect(endpoint, `soak-${i}`)));
    sample();
    const timer = setInterval(sample, SAMPLE_MS);
    const until = started + seconds * 1000;
    const faults = inside ? injectFaults(() => Date.now() < until) : undefined;
    await Promise.all(connected.map((client, i) => peerLoadLoop(client, i, until, counts, countError)));
    clearInterval(timer);
    await faults;
    sample();
    console.log(`\n${clients} clients, ${seconds} s: ${counts.calls} calls, ${counts.refs} reference cycles, ` +
      `${counts.wrong} wrong answers`);
    for (const [text, n] of errors) console.log(`  ${n} x ${text}`);
    const { first, last } = table.summary(60);
    console.log(`after warm-up (${first.seconds} s) -> end (${last.seconds} s): server ${first['server MB']} -> ` +
      `${last['server MB']} MB, ${first['server fds']} -> ${last['server fds']} fds; clients ` +
      `${first['client MB']} -> ${last['client MB']} MB, ${first['client fds']} -> ${last['client fds']} fds`);
  } finally {
    server.stop();
  }
}

runSoak({ script: __filename, ns: netns.CLIENT_NS, args, main });
