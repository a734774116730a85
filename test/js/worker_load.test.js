'use strict';
// A control-plane worker under load whose stream is cut again and again: each cut off run is
// assigned again and answered once, by the session that holds it, and the worker comes back
// after the first back-off every time (the count starts again after every session that ran). The
// long form, with memory and descriptors sampled, is scripts/soak/worker.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { addonPath } = require('./helpers');
const { startFakeControlPlane } = require('./fake_control_plane');
const { AssignmentLedger, CUTS, workerScript } = require('./assignment_ledger');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('3,000 runs through six cut sessions and a restarted server: each answered once, by its session', async (t) => {
  const RUNS = 3000;
  const ledger = new AssignmentLedger({ runs: RUNS, window: 32 });
  let fake = await startFakeControlPlane();
  fake.scripts.WorkerSession = ledger.session;
  t.after(() => fake.kill());
  const worker = spawn(process.execPath, ['-e', workerScript(addonPath, 2), fake.url], { stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => worker.kill('SIGKILL'));
  let output = '';
  let log = '';
  worker.stdout.setEncoding('utf8').on('data', (s) => { output += s; });
  worker.stderr.setEncoding('utf8').on('data', (s) => { log += s; });
  const exited = new Promise((resolve) => worker.on('exit', (code) => resolve(code)));

  // A cut at every 400 answers: UNAVAILABLE, a clean end, and the server restarted on its port.
  const restart = async () => {
    const { port } = fake;
    fake.kill();
    fake = await startFakeControlPlane({ port });
    fake.scripts.WorkerSession = ledger.session;
  };
  const cuts = [...CUTS, ['restart', () => restart()]];
  for (let n = 0; n < 6; n++) {
    const deadline = Date.now() + 15000;
    while (ledger.completed < (n + 1) * 400) {
      assert.ok(Date.now() < deadline, `${ledger.completed} runs answered before cut ${n}`);
      await sleep(5);
    }
    const [, how] = cuts[n % cuts.length];
    assert.ok(ledger.cut(how));
  }
  await ledger.finished;
  assert.equal(await exited, 0);
  assert.equal(output, 'run resolved\n');

  const { sessions, duplicates, stale, wrong, failed } = ledger.counts;
  assert.deepEqual({ duplicates, stale, wrong, failed }, { duplicates: 0, stale: 0, wrong: 0, failed: 0 });
  assert.equal(sessions, 7);
  assert.equal(ledger.completed, RUNS);
  const reconnects = log.replace(/\x1b\[[0-9;]*m/g, '').split('\n').filter((line) => line.includes('reconnecting'));
  assert.equal(reconnects.length, 6, log);
  for (const line of reconnects) assert.match(line, /attempt=1 backoff_ms=500$/);
});
