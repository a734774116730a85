'use strict';
// The model manager's bookkeeping over models whose life cycle JavaScript implements, against a
// plain JavaScript LRU map doing the same bookkeeping.
//   vornek:   a ModelManager with a cpu budget for 32 of 100 models, each registered with
//             registerLocalModel and async load and unload hooks that do nothing. A cycle is one
//             `load` of a model and one `unload` of another, both drawn from a seeded stream: a
//             load of a model that is not loaded evicts the least recently used ones while the
//             pool is full, each eviction awaiting that model's unload hook.
//   baseline: a Map in least-recently-used order with the same budget, the same estimates and the
//             same async hooks, awaited at the same points (victims' unloads, then the load).
// Calls are awaited one at a time, so the figures are per-call latencies. Prints µs per call
// (load or unload, median of the rounds after a warm-up round), the hook calls each made (they
// must agree) and the ratio vornek / baseline.
//
// Run by hand after a build:   node bench/manager.js [cycles=10000] [models=100] [rounds=5]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
const path = require('node:path');
const { addonPath } = require('../test/js/helpers');
const { uniformStream } = require('../test/js/seeded_random');

const vornek = require(process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : addonPath);
const { ModelManager } = vornek;

const cycles = Number(process.argv[2] ?? 10000);
const modelCount = Number(process.argv[3] ?? 100);
const rounds = Number(process.argv[4] ?? 5);
const fitting = 32;
const estimate = 1000n;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ids = Array.from({ length: modelCount }, (_, i) => `model-${i}`);

// The ids of each cycle, made before any clock starts: [load, unload] per cycle.
function makePlan() {
  const uniform = uniformStream(7);
  const pick = () => ids[Math.floor(uniform() * modelCount)];
  return Array.from({ length: cycles }, () => [pick(), pick()]);
}

function makeHooks(counts) {
  return {
    load: async () => { counts.loads += 1; },
    unload: async () => { counts.unloads += 1; },
  };
}

async function runVornek(plan) {
  const counts = { loads: 0, unloads: 0 };
  const { load, unload } = makeHooks(counts);
  const manager = new ModelManager({ poolBudgets: { cpu: estimate * BigInt(fitting) } });
  for (const id of ids) await manager.registerLocalModel(id, load, unload, null, estimate);
  const start = process.hrtime.bigint();
  for (const [loaded, unloaded] of plan) {
    await manager.load(loaded);
    await manager.unload(unloaded);
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e3;
  return { micros: elapsed / (2 * plan.length), counts };
}

// The same bookkeeping in plain JavaScript: a Map kept in least-recently-used order (a use moves
// its key to the end), the used bytes summed as models load and unload.
class LruModelMap {
  constructor(budget, hooks) {
    this.budget = budget;
    this.hooks = hooks;
    this.entries = new Map();  // id -> { estimate, loaded }, oldest use first among the loaded
    this.used = 0n;
  }

  register(id, bytes) { this.entries.set(id, { estimate: bytes, loaded: false }); }

  async load(id) {
    const entry = this.entries.get(id);
    if (!entry) throw new Error(`model '${id}' is not registered`);
    this.entries.delete(id);
    this.entries.set(id, entry);
    if (entry.loaded) return;
    if (entry.estimate > this.budget) throw new Error(`model '${id}' is larger than its pool`);
    while (this.used + entry.estimate > this.budget) {
      let victimId = null;
      for (const [otherId, other] of this.entries) {
        if (other.loaded && otherId !== id) { victimId = otherId; break; }
      }
      if (victimId === null) throw new Error(`cannot free memory for model '${id}'`);
      await this.hooks.unload();
      const victim = this.entries.get(victimId);
      victim.loaded = false;
      this.used -= victim.estimate;
    }
    await this.hooks.load();
    entry.loaded = true;
    this.used += entry.estimate;
  }

  async unload(id) {
    const entry = this.entries.get(id);
    if (!entry) throw new Error(`model '${id}' is not registered`);
    if (!entry.loaded) return;
    await this.hooks.unload();
    entry.loaded = false;
    this.used -= entry.estimate;
  }
}

async function runBaseline(plan) {
  const counts = { loads: 0, unloads: 0 };
  const map = new LruModelMap(estimate * BigInt(fitting), makeHooks(counts));
  for (const id of ids) map.register(id, estimate);
  const start = process.hrtime.bigint();
  for (const [loaded, unloaded] of plan) {
    await map.load(loaded);
    await map.unload(unloaded);
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e3;
  return { micros: elapsed / (2 * plan.length), counts };
}

async function main() {
  const plan = makePlan();
  await runVornek(plan);  // warm-up
  await runBaseline(plan);
  const vornekRuns = [];
  const baselineRuns = [];
  for (let round = 0; round < rounds; round++) {
    vornekRuns.push(await runVornek(plan));
    baselineRuns.push(await runBaseline(plan));
  }
  const [v, b] = [vornekRuns[0].counts, baselineRuns[0].counts];
  if (v.loads !== b.loads || v.unloads !== b.unloads) {
    throw new Error(`hook calls differ: vornek ${JSON.stringify(v)}, baseline ${JSON.stringify(b)}`);
  }
  const vornekMicros = median(vornekRuns.map((r) => r.micros));
  const baselineMicros = median(baselineRuns.map((r) => r.micros));
  console.log(`${cycles} cycles over ${modelCount} models, ${fitting} fit the budget; ` +
    `hook calls per run: ${v.loads} loads, ${v.unloads} unloads`);
  console.log(`vornek ModelManager:  ${vornekMicros.toFixed(2)} µs per call`);
  console.log(`JavaScript LRU map:   ${baselineMicros.toFixed(3)} µs per call`);
  console.log(`ratio vornek / baseline: ${(vornekMicros / baselineMicros).toFixed(1)}`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
