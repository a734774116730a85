'use strict';
// Calls that start on the JavaScript thread and need nothing that blocks run on that thread's
// loop from start to end: a run of JavaScript workflow steps, a custom provider's bridged method
// whose JavaScript implementation answers, the model manager's load and unload with JavaScript
// hooks. None of them hands a function to another thread, so the runtime's count of hand-overs
// stays where it was over many calls; a promise settled from a runtime thread moves it, which
// shows that the count is live.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { testAddonPath, collectGarbage } = require('./helpers');

const v = require(testAddonPath);

// How many hand-overs `calls` calls of `call`, awaited one at a time, made after a first one
// (which may build what the later ones reuse).
async function handOversOf(call, calls = 50) {
  await call(0);
  const before = v.threadHandOvers();
  for (let i = 1; i <= calls; i++) await call(i);
  return v.threadHandOvers() - before;
}

test('a promise settled from a runtime thread is counted: a task handed over, its result handed back', async () => {
  const counted = await handOversOf(() => v.resolveLater('none', null, 0), 10);
  assert.ok(counted >= 20, `counted ${counted}`);
});

test('JavaScript workflow steps, a bridged provider call and the manager hand nothing to another thread', async () => {
  const workflow = new v.Workflow('hand-overs');
  workflow.setAutoPublishEvents(false);
  workflow.addStep('count', ['vornek::StartEvent'], async (event) => ({ type: 'Counted', n: event.n + 1 }));
  workflow.addStep('double', ['Counted'], async (event) => ({ type: 'Doubled', n: event.n * 2 }));
  workflow.addStep('stop', ['Doubled'], async (event) => ({ type: 'vornek::StopEvent', result: event.n }));

  class Images extends v.CustomProvider {
    async generateImage(request) {
      return { images: [{ media: { url: `https://img.test/${request.prompt}`, media_type: { type: 'png' }, metadata: null },
        width: 64, height: 64 }], timing: { total_ms: 1 }, metadata: null };
    }
  }
  const provider = new Images({ providerId: 'hand-overs' });
  const bridged = v.CustomProvider.prototype.generateImage;

  const manager = new v.ModelManager({ poolBudgets: { cpu: 2000n } });
  for (const id of ['a', 'b', 'c']) await manager.registerLocalModel(id, async () => {}, async () => {}, null, 1000n);
  const ids = ['a', 'b', 'c'];

  const cases = [
    ['a workflow run of three JavaScript steps', async (i) => {
      assert.equal((await workflow.run({ n: i })).data, (i + 1) * 2);
    }],
    ['a bridged generateImage call', async (i) => {
      assert.equal((await bridged.call(provider, { prompt: `p${i}` })).images[0].media.url, `https://img.test/p${i}`);
    }],
    // Loads over a budget for two evict the least recently used model, awaiting its unload hook.
    ['a manager load and unload', async (i) => {
      await manager.load(ids[i % 3]);
      await manager.unload(ids[(i + 1) % 3]);
    }],
  ];
  for (const [name, call] of cases) assert.equal(await handOversOf(call), 0, name);
});

// A file store's load of a row it saved or read lately is answered from its recent rows on the
// JavaScript thread; any other row is read from the file on the blocking pool. That read is one
// hand-over there, and one back unless the pool had answered before the load waited for it (a
// race that a quick read on an idle pool can win), so a read counts one or two.
test('a file store loads its recent rows without a hand-over, and reads others on the blocking pool', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-hand-overs-'));
  try {
    const file = path.join(dir, 'c.db');
    const checkpoint = (i) => v.WorkflowCheckpoint.create({ workflowName: `run ${i}`, state: { i } });
    const saved = Array.from({ length: 51 }, (_, i) => checkpoint(i));
    let store = v.RedbCheckpointStore.create(file);
    for (const record of saved) await store.save(record);
    const loadRecent = async (i) => assert.equal((await store.load(saved[i].runId)).workflowName, `run ${i}`);
    assert.equal(await handOversOf(loadRecent), 0);

    // The file opens again once the first store is collected, with none of its rows recent.
    store = null;
    for (let i = 0; i < 50 && !store; i++) {
      await collectGarbage();
      try { store = v.RedbCheckpointStore.create(file); } catch { /* still held */ }
    }
    assert.ok(store, 'the file opens once the first store is collected');
    const reads = await handOversOf(loadRecent);
    assert.ok(reads >= 50 && reads <= 100, `a reopened store reads each row once from the file (${reads} hand-overs)`);
    assert.equal(await handOversOf(loadRecent), 0, 'and then has it');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Calls whose tasks start at once still let Node's own loop turn between them. A starved loop
// would never fire the timer (nor the test's own time-out): the calls' count bounds the wait.
test('JavaScript that awaits native calls one after another still lets a timer stop it', async () => {
  const manager = new v.ModelManager();
  await manager.registerLocalModel('m', async () => {}, async () => {}, null, 1n);
  let stop = false;
  setTimeout(() => { stop = true; }, 20);
  let calls = 0;
  while (!stop && calls < 1e6) {
    await manager.unload('m');
    calls += 1;
  }
  assert.equal(stop, true, `${calls} calls without the timer firing`);
});
