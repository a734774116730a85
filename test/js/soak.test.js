'use strict';
// Long-running use of workflows whose steps store values and pass objects to each other: nothing
// of a finished run stays behind, and a long run does not fill its registry.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath, collectGarbage, eventually } = require('./helpers');

const m = require(testAddonPath);

const START = 'vornek::StartEvent';
const STOP = 'vornek::StopEvent';
const CAPACITY = 'session ref registry capacity exceeded (10000 entries) — too many live references in this workflow run';

async function heapAfterGc() {
  await collectGarbage(6);
  return process.memoryUsage().heapUsed;
}

test('10,000 runs that store values and pass objects leave the heap flat and release every object', async () => {
  let created = 0;
  let finalized = 0;
  const watch = new FinalizationRegistry(() => { finalized++; });
  const track = (o) => { created++; watch.register(o, null); return o; };

  const wf = new m.Workflow('soak');
  // 'a' stores values and passes two objects: B to 'b', which must get the very object, and D
  // to 'd', which is still busy when the run stops (so nobody takes D).
  wf.addStep('a', [START], async (ev, ctx) => {
    await ctx.session.set('seen', ev.i);
    return [
      track({ type: 'B', i: ev.i, payload: new Array(64).fill(ev.i), own: () => ev.i }),
      track({ type: 'D', i: ev.i }),
    ];
  });
  wf.addStep('b', ['B'], async (ev, ctx) => {
    await ctx.insertSessionRefSerializable('t', Buffer.from([ev.i & 0xff]));
    return { type: STOP, result: ev.own() };
  });
  wf.addStep('d', ['D'], async () => new Promise((resolve) => setTimeout(resolve, 1)));

  const runs = async (from, count) => {
    for (let i = from; i < from + count; i += 500) {
      const batch = [];
      for (let j = i; j < i + 500; j++) batch.push(wf.run({ i: j }));
      const results = await Promise.all(batch);
      results.forEach((r, k) => assert.equal(r.data, i + k));
    }
  };

  await runs(0, 500);
  const before = await heapAfterGc();
  await runs(500, 10000);
  await eventually(() => finalized === created, 10000);
  const growth = (await heapAfterGc()) - before;
  assert.ok(growth < 2 * 1024 * 1024, `heap grew by ${growth} bytes`);
  assert.equal(created, 21000);
});

test('a run of 10,000 steps that pass objects and store values keeps its registry flat', async () => {
  const wf = new m.Workflow('long');
  let free;
  wf.addStep('tick', [START, 'T'], async (ev, ctx) => {
    const i = ev.type === 'T' ? ev.i : 0;
    if (i < 10000) {
      await ctx.session.set(`k${i % 3}`, i);
      return { type: 'T', i: i + 1, payload: [i] };
    }
    // Three named values, and nothing of the 10,000 objects passed along.
    free = 0;
    for (;;) {
      const batch = await Promise.allSettled(Array.from({ length: 500 }, () => ctx.insertSessionRefSerializable('probe', Buffer.alloc(0))));
      free += batch.filter((r) => r.status === 'fulfilled').length;
      const refused = batch.find((r) => r.status === 'rejected');
      if (refused) {
        assert.equal(refused.reason.message, CAPACITY);
        break;
      }
    }
    return { type: STOP, result: await ctx.session.get('k0') };
  });
  const result = await wf.run({});
  assert.equal(result.data, 9999);
  // The object this step was handed may still be on its way out of the registry.
  assert.ok(free === 10000 - 3 || free === 10000 - 4, `${free} entries free`);
});
