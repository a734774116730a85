'use strict';
// Checkpoint store throughput: 10,000 checkpoints (20 state keys, 2 pending events each) saved into
// the embedded-database file store one at a time (in turns with the baseline) and 32 in flight,
// each the best of four rounds, loaded back one at a time, and listed once; then the same writes
// through better-sqlite3 (the same pragmas and table, the record's JSON text as the value) as the
// baseline, and the in-memory store against better-sqlite3 on ":memory:". Records are made before
// the clock starts, and each timed phase starts after a full garbage collection: the records an
// earlier phase loaded are freed then, not on the next phase's clock (the first in-memory saves
// after the file loads took five times as long as the next ones). Prints operations per second for
// each and the ratios (ours / baseline).
//
// Run by hand after a build:   node bench/checkpoints.js [count=10000]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
// The bootstrap installs the npm packages without running their build scripts (nothing else
// needs them, and better-sqlite3 compiles SQLite for a minute): build it once with
//   npm rebuild better-sqlite3
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, collectGarbage } = require('../test/js/helpers');
const Database = loadBetterSqlite();

function loadBetterSqlite() {
  try {
    const Database = require('better-sqlite3');
    new Database(':memory:').close();  // the native binding loads only here
    return Database;
  } catch (error) {
    console.error(`better-sqlite3 is not built (${error.message}); run: npm rebuild better-sqlite3`);
    process.exit(1);
  }
}

const { RedbCheckpointStore, WorkflowCheckpoint } =
  require(process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : addonPath);
const count = Number(process.argv[2] ?? 10000);

function makeRecords() {
  const state = {};
  for (let i = 0; i < 20; i++) state[`key${i}`] = { n: i, text: `value ${i}`, list: [i, i + 1, i + 2] };
  const pendingEvents = [{ eventType: 'step.a', data: { x: 1 } }, { eventType: 'step.b', data: [1, 2, 3] }];
  return Array.from({ length: count }, () => WorkflowCheckpoint.create({ workflowName: 'bench', state, pendingEvents }));
}

const perSecond = (n, ms) => (n / ms) * 1000;
const time = async (body) => {
  const start = process.hrtime.bigint();
  await body();
  return Number(process.hrtime.bigint() - start) / 1e6;
};

// Saves every record with 32 saves in flight.
async function savedInFlight(store, records) {
  let next = 0;
  const worker = async () => { while (next < records.length) await store.save(records[next++]); };
  await Promise.all(Array.from({ length: 32 }, worker));
}

async function ours(store, records) {
  await collectGarbage();
  const one = await time(async () => { for (const r of records) await store.save(r); });
  await collectGarbage();
  const inFlight = await time(() => savedInFlight(store, records));
  await collectGarbage();
  const loads = await time(async () => { for (const r of records) await store.load(r.runId); });
  await collectGarbage();
  let listed = 0;
  const list = await time(async () => { listed = (await store.list()).length; });
  return { one, inFlight, loads, list, listed };
}

function baseline(file, records) {
  const db = new Database(file);
  if (file !== ':memory:') {
    db.pragma('locking_mode = EXCLUSIVE');
    db.pragma('journal_mode = WAL');
    db.pragma('synchronous = FULL');
  }
  db.exec('CREATE TABLE IF NOT EXISTS checkpoints (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID');
  const insert = db.prepare('INSERT OR REPLACE INTO checkpoints (key, value) VALUES (?, ?)');
  const select = db.prepare('SELECT value FROM checkpoints WHERE key = ?');
  const rows = records.map((r) => [Buffer.from(r.runId.replaceAll('-', ''), 'hex'), Buffer.from(r.toJson())]);
  const start = process.hrtime.bigint();
  for (const [key, value] of rows) insert.run(key, value);
  const one = Number(process.hrtime.bigint() - start) / 1e6;
  const loadStart = process.hrtime.bigint();
  for (const [key] of rows) WorkflowCheckpoint.fromJson(select.get(key).value.toString());
  const loads = Number(process.hrtime.bigint() - loadStart) / 1e6;
  db.close();
  return { one, loads };
}

(async () => {
  const records = makeRecords();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-bench-'));
  const file = await ours(RedbCheckpointStore.create(path.join(dir, 'ours.db')), records);
  await collectGarbage();
  const fileBase = baseline(path.join(dir, 'baseline.db'), records);
  // Saves to a file wait for the disk's sync on both sides, and its speed drifts from one second
  // to the next: the two take turns, each into a new file, and the best of three rounds counts
  // (with the first rounds above), for our saves 32 in flight as for the saves one at a time
  // that they are compared with.
  for (let round = 0; round < 3; round++) {
    const store = RedbCheckpointStore.create(path.join(dir, `ours-${round}.db`));
    await collectGarbage();
    file.one = Math.min(file.one, await time(async () => { for (const r of records) await store.save(r); }));
    fileBase.one = Math.min(fileBase.one, baseline(path.join(dir, `baseline-${round}.db`), records).one);
    const inFlightStore = RedbCheckpointStore.create(path.join(dir, `ours-in-flight-${round}.db`));
    await collectGarbage();
    file.inFlight = Math.min(file.inFlight, await time(() => savedInFlight(inFlightStore, records)));
  }
  const memory = await ours(RedbCheckpointStore.inMemory(), records);
  await collectGarbage();
  const memoryBase = baseline(':memory:', records);
  const row = (label, n, ms, baseMs) => console.log(
    `${label.padEnd(34)} ${perSecond(n, ms).toFixed(0).padStart(9)} /s` +
    (baseMs === undefined ? '' : `   baseline ${perSecond(n, baseMs).toFixed(0).padStart(9)} /s   ratio ${(baseMs / ms).toFixed(2)}`));
  console.log(`${count} checkpoints, 20 state keys and 2 events each`);
  row('file: saves, one at a time', count, file.one, fileBase.one);
  row('file: saves, 32 in flight', count, file.inFlight, fileBase.one);
  row('file: loads, one at a time', count, file.loads, fileBase.loads);
  console.log(`${'file: one list'.padEnd(34)} ${file.list.toFixed(0).padStart(9)} ms for ${file.listed} records`);
  row('memory: saves, one at a time', count, memory.one, memoryBase.one);
  row('memory: saves, 32 in flight', count, memory.inFlight, memoryBase.one);
  row('memory: loads, one at a time', count, memory.loads, memoryBase.loads);
  console.log(`${'memory: one list'.padEnd(34)} ${memory.list.toFixed(0).padStart(9)} ms for ${memory.listed} records`);
  fs.rmSync(dir, { recursive: true, force: true });
})();
