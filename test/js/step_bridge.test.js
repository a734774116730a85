'use strict';
// JavaScript step handlers as workflow steps: what a handler's promise settles with becomes the
// step's events, objects pass to the next JavaScript step as themselves, and every persistent
// reference the bridge takes is given back.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath, collectGarbage, eventually } = require('./helpers');

const m = require(testAddonPath);

const START = 'vornek::StartEvent';
const STOP = 'vornek::StopEvent';

// A run publishes lifecycle records or not; its steps start as tasks in the first case and at
// once on this thread in the second, and must behave the same either way.
const PUBLISHING = [true, false];
function workflow(name, publish = true) {
  const wf = new m.Workflow(name);
  wf.setAutoPublishEvents(publish);
  return wf;
}

// Runs step 'a' with `handler`; a collector step records every event of the types B, C and
// "unknown" it routes. The run ends when `a`'s context sends a StopEvent a little later, so a
// step that emits nothing can be told apart from one that emits.
async function emitted(handler, publish) {
  const seen = [];
  const wf = workflow('shapes', publish);
  wf.addStep('a', [START], async (ev, ctx) => {
    setTimeout(() => ctx.sendEvent({ type: STOP, result: 'end' }), 150);
    return handler();
  });
  wf.addStep('collect', ['B', 'C', 'unknown'], async (ev) => {
    seen.push(ev);
  });
  const result = await wf.run({});
  return { seen, result };
}

test('the value a step resolves with becomes its events', async (t) => {
  const b = { type: 'B', n: 1 };
  const c = { type: 'C' };
  const cases = [
    ['undefined', () => undefined, []],
    ['null', () => null, []],
    ['an empty array', () => [], []],
    ['an array, each element in order', () => [b, c, 5], [b, c, { data: 5, type: 'unknown' }]],
    ['a string', () => 'x', [{ data: 'x', type: 'unknown' }]],
    ['an object whose type is no string', () => ({ type: 7, v: 1 }), [{ type: 7, v: 1 }]],
  ];
  for (const publish of PUBLISHING) {
    for (const [name, value, expected] of cases) {
      await t.test(`${name} (publishing: ${publish})`, async () => {
        const { seen, result } = await emitted(value, publish);
        assert.deepEqual(seen, expected);
        assert.equal(result.data, 'end');
      });
    }
  }
});

test('a StopEvent object ends the run with its result, never with a pass-through marker', async () => {
  for (const [returned, data] of [
    [{ type: STOP, result: { a: 1 } }, { a: 1 }],
    [{ type: STOP, x: 2 }, { x: 2 }],
  ]) {
    const wf = new m.Workflow('stop');
    wf.addStep('a', [START], async () => returned);
    const result = await wf.run({});
    assert.equal(result.type, STOP);
    assert.deepEqual(result.data, data);
  }
});

test('a StopEvent whose result is a primitive ends the run with it, as its JSON form would', async () => {
  const resultOf = async (returned, publish) => {
    const wf = workflow('stop', publish);
    wf.addStep('a', [START], async () => returned);
    return (await wf.run({})).data;
  };
  const values = [0, -0, 1, 1.5, 2 ** 53 + 2, -1e300, '', 'text', 'half \ud800 pair', true, false, null];
  for (const value of values) {
    // Steps started as tasks read the value natively; steps started at once read it in
    // JavaScript, the primitive alone or, inside an object, as the whole object's JSON text.
    const native = await resultOf({ type: STOP, result: value, other: [1] }, true);
    const alone = await resultOf({ type: STOP, result: value, other: [1] }, false);
    const asText = (await resultOf({ type: STOP, result: { v: value } }, false)).v;
    for (const [name, got] of [['alone', alone], ['as text', asText]]) {
      assert.ok(Object.is(got, native), `${String(value)} ${name}: ${String(got)} against ${String(native)}`);
    }
  }
  let reads = 0;
  assert.equal(await resultOf({ type: STOP, get result() { reads++; return 'once'; } }, false), 'once');
  assert.equal(reads, 1);
});

test('a failing handler fails its step with the error text', async () => {
  const cases = [
    [async () => { throw new Error('boom'); }, "step 'a' failed: context error: GenericFailure, Error: boom"],
    [async () => Promise.reject('nope'), "step 'a' failed: context error: GenericFailure, nope"],
    [() => { throw new Error('sync boom'); }, /^step 'a' failed: context error: PendingException, Error: sync boom\nError: sync boom\n {4}at /],
    [() => ({ type: 'B' }), /^step 'a' failed: context error: \w+, Call the PromiseRaw::then failed$/],
    [() => undefined, /^step 'a' failed: context error: \w+$/],
    [async () => Symbol('s'), /^step 'a' failed: context error: GenericFailure, Error: .*symbols cannot be represented/],
  ];
  for (const publish of PUBLISHING) {
    for (const [handler, message] of cases) {
      const wf = workflow('fails', publish);
      wf.addStep('a', [START], handler);
      await assert.rejects(wf.run({}), (e) => {
        if (typeof message === 'string') assert.equal(e.message, message);
        else assert.match(e.message, message);
        return true;
      });
    }
  }
});

test('an object passes to the next JavaScript step as itself; a second receiver gets its JSON', async () => {
  class Thing {
    constructor() { this.type = 'B'; this.n = 1; }
    twice() { return this.n * 2; }
  }
  for (const publish of PUBLISHING) {
    const sent = new Thing();
    const received = {};
    const wf = workflow('identity', publish);
    wf.addStep('a', [START], async () => sent);
    for (const name of ['b', 'c']) {
      wf.addStep(name, ['B'], async (ev) => {
        received[name] = ev;
        if (Object.keys(received).length === 2) return { type: STOP, result: 'ok' };
        return undefined;
      });
    }
    await wf.run({});
    const [first, second] = received.b === sent ? [received.b, received.c] : [received.c, received.b];
    assert.equal(first, sent);
    assert.equal(first.twice(), 2);
    assert.deepEqual(second, { n: 1, type: 'B' });
  }
});

test('a second receiver gets the JSON form of the object a step returned, or its type alone', async () => {
  const nested = { a: [1, 2.5, 'x', null, true, -3, 4294967296, 1e21] };
  const cases = [
    ['plain values', () => ({ type: 'B', n: 1, nested }), { type: 'B', n: 1, nested }],
    ['inherited enumerable properties', () => Object.assign(Object.create({ inh: 1 }), { type: 'B', own: 2 }), { type: 'B', inh: 1, own: 2 }],
    ['big integers', () => ({ type: 'B', b: 12n, c: -(2n ** 70n) }), { type: 'B', b: 12, c: '-1180591620717411303424' }],
    ['a lone surrogate', () => ({ type: 'B', s: 'a\ud800b' }), { type: 'B', s: 'a\ufffdb' }],
    ['a date', () => ({ type: 'B', d: new Date(0) }), { type: 'B', d: {} }],
    // No JSON form: the type alone, or none at all.
    ['a function', () => ({ type: 'B', f() {} }), { type: 'B' }],
    ['a symbol', () => ({ type: 'B', s: Symbol('q') }), { type: 'B' }],
    ['undefined', () => ({ type: 'B', u: undefined }), { type: 'B' }],
    ['a function and no type', () => ({ f() {} }), { type: 'unknown' }],
  ];
  for (const publish of PUBLISHING) {
    for (const [name, make, expected] of cases) {
      const received = [];
      let returned;
      const wf = workflow('json', publish);
      wf.addStep('a', [START], async () => (returned = make()));
      for (const step of ['b', 'c']) {
        wf.addStep(step, ['B', 'unknown'], async (ev) => {
          received.push(ev);
          return received.length === 2 ? { type: STOP, result: 1 } : undefined;
        });
      }
      await wf.run({});
      // One receiver takes the object itself, the other its JSON form.
      assert.equal(received.filter((ev) => ev === returned).length, 1, name);
      const json = received.find((ev) => ev !== returned);
      assert.deepEqual(json, expected, `${name} (publishing: ${publish})`);
    }
    const wf = workflow('json', publish);
    wf.addStep('a', [START], async () => ({ type: 'B', get g() { throw new Error('no'); } }));
    await assert.rejects(wf.run({}), { message: "step 'a' failed: context error: GenericFailure, Error: no" });
  }
});

test('an object is read once, as its JSON form reads it, whatever reads the event', async (t) => {
  // One receiver, which takes the object itself and is all that reads the event; two, the
  // second of which reads its JSON form; a StopEvent, whose result is read as JSON. With and
  // without lifecycle records.
  const shapes = [['one receiver', ['b']], ['two receivers', ['b', 'c']], ['a StopEvent', []]];
  for (const publish of PUBLISHING) {
    for (const [name, receivers] of shapes) {
      await t.test(`${name} (publishing: ${publish})`, async () => {
        const reads = [];
        const proto = { get inherited() { reads.push('inherited'); return 3; } };
        const make = () => Object.assign(Object.create(proto), {
          type: receivers.length ? 'B' : STOP,
          get result() { reads.push('result'); return { n: 1 }; },
          get a() { reads.push('a'); return [1, 'x']; },
        });
        const wf = workflow('reads', publish);
        wf.addStep('a', [START], async () => make());
        let seen = 0;
        for (const step of receivers) {
          wf.addStep(step, ['B'], async () => (++seen === receivers.length ? { type: STOP, result: { n: 1 } } : undefined));
        }
        const result = await wf.run({});
        assert.deepEqual(result.data, { n: 1 });
        assert.deepEqual(reads, ['result', 'a', 'inherited']);
      });
    }
  }
  // What the reading meets fails the step, or makes the event its type alone, as before, when
  // the one receiver would take the object itself.
  for (const publish of PUBLISHING) {
    const failing = workflow('reads', publish);
    failing.addStep('a', [START], async () => ({ type: 'B', get g() { throw new Error('no'); } }));
    failing.addStep('b', ['B'], async () => ({ type: STOP, result: 1 }));
    await assert.rejects(failing.run({}), { message: "step 'a' failed: context error: GenericFailure, Error: no" });
    const refused = workflow('reads', publish);
    const returned = { type: 'B', f() {}, s: Symbol('q') };
    refused.addStep('a', [START], async () => returned);
    refused.addStep('b', ['B'], async (ev) => ({ type: STOP, result: ev === returned }));
    assert.equal((await refused.run({})).data, true);
  }
});

test('steps of one run that settle out of order each hand on their own outcome', async () => {
  // Twenty steps in flight at once, settled last first once all have started, one of them with
  // nothing: each outcome reaches the run once, as the event its own step returned.
  for (const publish of PUBLISHING) {
    const seen = [];
    const waiting = [];
    const wf = workflow('out-of-order', publish);
    wf.addStep('a', [START], async () => Array.from({ length: 20 }, (_, i) => ({ type: 'T', i })));
    wf.addStep('t', ['T'], async (ev) => {
      await new Promise((resolve) => {
        waiting[ev.i] = resolve;
        // Once the last one waits too: all of them, last first.
        if (waiting.filter(Boolean).length === 20) setImmediate(() => waiting.reverse().forEach((go) => go()));
      });
      return ev.i === 5 ? undefined : { type: 'U', i: ev.i };
    });
    wf.addStep('u', ['U'], async (ev) => {
      seen.push(ev.i);
      return seen.length === 19 ? { type: STOP, result: seen.length } : undefined;
    });
    assert.equal((await wf.run({})).data, 19);
    assert.deepEqual(seen, Array.from({ length: 20 }, (_, i) => 19 - i).filter((i) => i !== 5));
  }
});

// A promise that nobody can settle any more is collected with the callbacks on it. The step it
// belongs to just never finishes, as it would without a collector; a time-out of its own still
// ends it as one.
test('a step whose promise never settles leaves its run to end by other steps, whether it publishes or not', async () => {
  for (const publish of PUBLISHING) {
    const wf = workflow('never', publish);
    wf.addStep('a', [START], async () => [{ type: 'T', i: 0 }, { type: 'T', i: 1 }]);
    wf.addStep('t', ['T'], async (ev) => (ev.i === 0
      ? new Promise(() => {})
      : new Promise((resolve) => setTimeout(() => resolve({ type: STOP, result: 'ok' }), 200))));
    const running = wf.run({});
    await new Promise((resolve) => setTimeout(resolve, 20));
    await collectGarbage();
    assert.equal((await running).data, 'ok', `publishing: ${publish}`);
  }
  const timed = new m.WorkflowBuilder('never-timed')
    .addStep('t', [START], async () => new Promise(() => {}))
    .stepTimeout(0.2)
    .build();
  const running = timed.run({});
  await new Promise((resolve) => setTimeout(resolve, 20));
  await collectGarbage();
  await assert.rejects(running, { message: /^step 't' timed out after 200ms$/ });
});

test('every object a step returned is released: taken, unrouted at the end, or late after a time-out', async () => {
  let created = 0;
  let finalized = 0;
  const registry = new FinalizationRegistry(() => { finalized++; });
  const track = (o) => { created++; registry.register(o, null); return o; };

  const wf = new m.Workflow('release');
  // B is taken by step b; D is still queued when the StopEvent ends the run.
  wf.addStep('a', [START], async () => [track({ type: 'B', big: new Array(100).fill(1) }), track({ type: 'D' })]);
  wf.addStep('b', ['B'], async () => ({ type: STOP, result: 1 }));
  wf.addStep('d', ['D'], async () => new Promise((resolve) => setTimeout(resolve, 20)));
  for (let i = 0; i < 1000; i++) await wf.run({});

  // A step that answers after its time-out: its late reply is dropped with the object in it.
  const slow = new m.WorkflowBuilder('late')
    .addStep('slow', [START], async () => {
      await new Promise((resolve) => setTimeout(resolve, 100));
      return track({ type: 'B' });
    })
    .stepTimeout(0.02)
    .build();
  await assert.rejects(slow.run({}));
  // The same when the run's own time-out ends it while the step is still out.
  const outlived = new m.WorkflowBuilder('outlived')
    .autoPublishEvents(false)
    .addStep('slow', [START], async () => {
      await new Promise((resolve) => setTimeout(resolve, 100));
      return track({ type: 'B' });
    })
    .timeout(0.02)
    .build();
  await assert.rejects(outlived.run({}), { message: /workflow timed out after/ });
  await new Promise((resolve) => setTimeout(resolve, 150));

  await collectGarbage();
  await eventually(() => finalized === created, 10000);
  assert.equal(created, 2002);
});

test('the steps of a run share one Context, each run its own, and every one is freed after its run', async () => {
  let created = 0;
  let finalized = 0;
  const registry = new FinalizationRegistry(() => { finalized++; });
  const seen = [];
  const wf = new m.Workflow('contexts');
  wf.addStep('a', [START], async (ev, ctx) => {
    created++;
    registry.register(ctx, null);
    seen.push([ctx]);
    await ctx.set('k', seen.length);
    return { type: 'B' };
  });
  wf.addStep('b', ['B'], async (ev, ctx) => {
    seen[seen.length - 1].push(ctx);
    return { type: STOP, result: await ctx.get('k') };
  });
  for (let i = 1; i <= 200; i++) assert.equal((await wf.run({})).data, i);
  assert.ok(seen.every(([first, second]) => first === second));
  assert.equal(new Set(seen.map(([first]) => first)).size, 200);
  seen.length = 0;
  await collectGarbage();
  await eventually(() => finalized === created, 10000);
});

test('an object no step took is freed with its run, even when it holds the run\'s Context', async () => {
  let created = 0;
  let finalized = 0;
  const registry = new FinalizationRegistry(() => { finalized++; });
  const track = (o) => { created++; registry.register(o, null); return o; };
  // The job goes to a sub-workflow step, which reads its JSON and never takes the object: the
  // run's kept events still hold it when the child's result ends the run, and it holds the run's
  // Context in turn. Only the end of the run can let go of it.
  const child = new m.Workflow('child');
  child.addStep('c', [START], async () => ({ type: STOP, result: 1 }));
  const wf = new m.Workflow('unrouted');
  wf.addStep('a', [START], async (ev, ctx) => track({ type: 'job', ctx: track(ctx) }));
  wf.addSubworkflowStep('sub', ['job'], [], child);
  for (let i = 0; i < 300; i++) assert.equal((await wf.run({})).data, 1);
  await collectGarbage();
  await eventually(() => finalized === created, 10000);
  assert.equal(created, 600);
});

test('objects passed between the steps of a long run leave room for session values', async () => {
  const wf = new m.Workflow('long');
  let calls = 0;
  wf.addStep('tick', [START, 'T'], async (ev, ctx) => {
    calls++;
    if (calls < 20000) return { type: 'T', i: calls };
    await ctx.session.set('k', { done: true });
    return { type: STOP, result: await ctx.session.get('k') };
  });
  const result = await wf.run({});
  assert.equal(calls, 20000);
  assert.deepEqual(result.data, { done: true });
});

test('a worker terminated while its steps pass objects around takes nothing down with it', async () => {
  const { Worker } = require('node:worker_threads');
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData);
    let calls = 0;
    // One run whose steps are tasks, one whose steps start at once.
    for (const publish of [true, false]) {
      const wf = new m.Workflow('busy');
      wf.setAutoPublishEvents(publish);
      wf.addStep('tick', ['vornek::StartEvent', 'T'], async (ev, ctx) => {
        if (++calls === 200) parentPort.postMessage('running');
        await ctx.set('calls', calls);
        return [{ type: 'T', i: calls }, { type: 'U' }];
      });
      wf.addStep('other', ['U'], async () => new Promise(() => {}));
      wf.run({});
    }
  `, { eval: true, workerData: testAddonPath });
  await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
  await worker.terminate();

  const wf = new m.Workflow('after');
  wf.addStep('a', [START], async () => ({ type: 'B' }));
  wf.addStep('b', ['B'], async (ev) => ({ type: STOP, result: ev.type }));
  assert.equal((await wf.run({})).data, 'B');
});

test('runs that keep one another going leave the event loop free to turn', async () => {
  // Each finished run starts the next from a promise reaction: without a turn of the event loop
  // in between, timers, I/O and the finalizers that free each step's context would wait for the
  // whole batch.
  const types = ['A', 'B', 'C', 'D'];
  const wf = new m.Workflow('busy');
  wf.setAutoPublishEvents(false);
  wf.addStep('s0', [START], async () => ({ type: types[0] }));
  types.slice(1).forEach((type, i) => wf.addStep(`s${i + 1}`, [types[i]], async () => ({ type })));
  wf.addStep('last', [types[types.length - 1]], async () => ({ type: STOP, result: 1 }));

  let left = 3000;
  let leftAtFirstTurn = null;
  setImmediate(() => { leftAtFirstTurn = left; });
  await Promise.all(Array.from({ length: 32 }, async () => {
    while (left > 0) {
      left--;
      await wf.run({});
    }
  }));
  assert.notEqual(leftAtFirstTurn, null, 'no turn of the event loop');
  assert.ok(leftAtFirstTurn > 0, 'the event loop turned only once every run was started');
});
