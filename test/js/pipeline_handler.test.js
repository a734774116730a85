'use strict';
// A running pipeline seen through its PipelineHandler (result, pause, snapshot, abort, input,
// progress, totals, event streams, and the abort of a run whose handler is collected), and the
// persist hooks that receive a snapshot after each stage.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { addonPath, collectGarbage, eventually } = require('./helpers');

const { Workflow, Stage, ParallelStage, PipelineBuilder, PipelineSnapshot, PipelineResult, TokenUsage } =
  require(addonPath);

const START = 'vornek::StartEvent';
const STOP = 'vornek::StopEvent';
const CONSUMED = { message: 'PipelineHandler already consumed', code: 'GenericFailure' };
const CLOSED = { message: 'channel closed', code: 'GenericFailure' };
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A promise that the test opens, with a flag saying whether anyone waits on it yet.
function gate() {
  let open;
  const g = { entered: false, promise: new Promise((resolve) => { open = resolve; }) };
  g.open = open;
  return g;
}

// A workflow of one step that ends its run with `answer(event)`.
function oneStep(answer) {
  const wf = new Workflow('w');
  wf.addStep('only', [START], async (event) => ({ type: STOP, result: await answer(event) }));
  return wf;
}
const value = (v) => new Stage(`v${v}`, oneStep(() => v));
// A stage that waits for `g` to open, then answers `v`.
const gated = (name, g, v = name) => new Stage(name, oneStep(async () => { g.entered = true; await g.promise; return v; }));

function pipelineOf(name, ...stages) {
  const builder = new PipelineBuilder(name);
  for (const stage of stages) builder.stage(stage);
  return builder.build();
}

test('result takes the handle: every later call is refused or answers null', async () => {
  const g = gate();
  const handler = await pipelineOf('p', gated('a', g)).start({});
  const pending = handler.result();
  // Once the first result has taken the handle, progress answers null.
  while (await handler.progress() !== null) await delay(1);
  await assert.rejects(handler.result(), CONSUMED);
  for (const member of ['pause', 'snapshot', 'abort', 'resumeInPlace']) {
    await assert.rejects(handler[member](), CONSUMED, member);
  }
  await assert.rejects(handler.respondToInput('id', 1), CONSUMED);
  await assert.rejects(handler.streamEvents(() => {}), CONSUMED);
  assert.deepEqual([await handler.usageTotal(), await handler.costTotalUsd()], [null, null]);
  g.open();
  const result = await pending;
  assert.ok(result instanceof PipelineResult);
  assert.equal(result.finalOutput, 'a');
});

test('members that consume the handle take it in the order they were called', async () => {
  const taken = { result: (v) => v instanceof PipelineResult, pause: (v) => v instanceof PipelineSnapshot };
  const orders = [['result', 'result'], ['pause', 'pause'], ['pause', 'result'], ['result', 'pause']];
  for (const [first, second] of orders) {
    // Several rounds: which body the runtime starts first varies from run to run.
    for (let round = 0; round < 10; round++) {
      const g = gate();
      const handler = await pipelineOf('p', gated('a', g)).start({});
      await eventually(() => g.entered);
      const won = handler[first]();
      const lost = handler[second]();
      const progress = handler.progress();
      await assert.rejects(lost, CONSUMED, `${first} then ${second}`);
      assert.equal(await progress, null);
      // A pause must reach the run while its stage still waits; a result waits for the stage.
      if (first === 'pause') assert.ok(taken.pause(await won));
      g.open();
      if (first === 'result') assert.ok(taken.result(await won));
    }
  }
});

test('abort while a stage runs ends the run as aborted', async () => {
  const g = gate();
  let secondRan = false;
  const pipeline = pipelineOf('p', gated('a', g), new Stage('b', oneStep(() => { secondRan = true; })));
  const handler = await pipeline.start({});
  await eventually(() => g.entered);
  assert.equal(await handler.abort(), undefined);
  await assert.rejects(handler.result(), { message: 'pipeline was aborted', code: 'GenericFailure' });
  g.open();
  await delay(50);
  assert.equal(secondRan, false);
});

test('pause during a stage gives its snapshot, from which another pipeline resumes', async () => {
  const g = gate();
  const handler = await pipelineOf('p', value(1), gated('b', g), value(3)).start({});
  await eventually(() => g.entered);
  const snapshot = await handler.pause();
  assert.ok(snapshot instanceof PipelineSnapshot);
  assert.equal(snapshot.currentStageIndex, 1);
  assert.deepEqual(snapshot.completedStages.map((s) => [s.name, s.output]), [['v1', 1]]);
  await assert.rejects(handler.result(), CONSUMED);
  g.open();

  const resumed = await pipelineOf('p', value(1), new Stage('b', oneStep(() => 'again')), value(3)).resume(snapshot);
  assert.equal((await resumed.costTotalUsd()), 0);
  const result = await resumed.result();
  assert.equal(result.runId, snapshot.runId);
  assert.deepEqual(result.stageResults.map((s) => [s.name, s.output]), [['v1', 1], ['b', 'again'], ['v3', 3]]);
});

test('a snapshot taken while the run goes on leaves it running', async () => {
  const g = gate();
  const handler = await pipelineOf('p', value(1), gated('b', g)).start({ x: 1 });
  await eventually(() => g.entered);
  const snapshot = await handler.snapshot();
  assert.deepEqual([snapshot.currentStageIndex, snapshot.input], [1, { x: 1 }]);
  g.open();
  assert.equal((await handler.result()).finalOutput, 'b');
});

test('after the run has ended, control messages find the channel closed and result still answers', async () => {
  const handler = await pipelineOf('p', value(1)).start({});
  // A snapshot request is answered while the run goes on; once it has ended, it is refused.
  for (;;) {
    const refused = await handler.snapshot().then(() => false, (err) => err.message === 'channel closed');
    if (refused) break;
    await delay(5);
  }
  await assert.rejects(handler.abort(), CLOSED);
  await assert.rejects(handler.resumeInPlace(), CLOSED);
  await assert.rejects(handler.respondToInput('id', 1), CLOSED);
  await assert.rejects(handler.respondToInputTyped({ requestId: 'id', response: 1 }), CLOSED);
  // A pause that comes too late keeps the handle: the run's result is not thrown away.
  await assert.rejects(handler.pause(), CLOSED);
  await assert.rejects(handler.pause(), CLOSED);
  assert.equal((await handler.result()).finalOutput, 1);
});

test('progress and the running totals', async () => {
  const g = gate();
  const handler = await pipelineOf('p', gated('a', g), value(2), value(3)).start({});
  await eventually(() => g.entered);
  const progress = await handler.progress();
  assert.deepEqual(progress, { currentStageIndex: 1, totalStages: 3, percent: 33.33333206176758 });
  assert.deepEqual(Object.keys(progress), ['currentStageIndex', 'totalStages', 'percent']);
  const usage = await handler.usageTotal();
  assert.ok(usage instanceof TokenUsage);
  assert.equal(usage.totalTokens, 0);
  assert.equal(await handler.costTotalUsd(), 0);
  g.open();
  await handler.result();
});

test('input responses: arguments are checked at the call, and the answer reaches the running stage', async () => {
  const g = gate();
  const asking = new Workflow('asking');
  asking.addStep('ask', [START], async () => {
    await g.promise;
    return { type: 'vornek::InputRequestEvent', request_id: 'q', prompt: 'name?', metadata: {} };
  });
  asking.addStep('answer', ['vornek::InputResponseEvent'], async (event) => ({ type: STOP, result: event.response }));
  const handler = await pipelineOf('p', new Stage('ask', asking)).start({});
  // The question is asked once the stream is subscribed: records published before are never seen.
  let listening;
  const asked = new Promise((resolve) => {
    listening = handler.streamEvents((record) => {
      if (record.event.type === 'vornek::lifecycle' && record.event.event_type === 'vornek::InputRequestEvent') resolve();
    });
  });
  await listening;
  const keepAlive = setTimeout(() => {}, 10000);
  g.open();
  await asked;
  assert.throws(() => handler.respondToInput('q'), { message: /undefined/ });
  assert.throws(() => handler.respondToInputTyped({ requestId: 'q' }), { message: 'Missing field `response`' });
  assert.equal(await handler.respondToInputTyped({ requestId: 'q', response: 'Ada' }), undefined);
  assert.equal((await handler.result()).finalOutput, 'Ada');
  clearTimeout(keepAlive);
});

test('streamEvents: every callback gets the records published after it subscribed', async () => {
  const g = gate();
  const parallel = new ParallelStage('par', [new Stage('x', oneStep(() => 'x'))]);
  const pipeline = new PipelineBuilder('p').stage(gated('a', g)).parallel(parallel).build();
  const handler = await pipeline.start({});
  const [first, second] = [[], []];
  assert.equal(await handler.streamEvents((record) => first.push(record)), undefined);
  await handler.streamEvents((record) => second.push(record));
  assert.throws(() => handler.streamEvents(5));
  const keepAlive = setTimeout(() => {}, 10000);
  g.open();
  await handler.result();
  await eventually(() => first.some((r) => r.stageName === 'par') && second.length === first.length);
  clearTimeout(keepAlive);
  const record = first.find((r) => r.stageName === 'a');
  assert.deepEqual(Object.keys(record), ['branchName', 'event', 'stageName', 'workflowRunId']);
  assert.equal(record.branchName, null);
  assert.equal(record.workflowRunId, '00000000-0000-0000-0000-000000000000');
  assert.equal(typeof record.event.type, 'string');
  assert.ok(first.some((r) => r.stageName === 'par' && r.branchName === 'x'), 'branch events name their branch');
});

test('a handler that is collected while its pipeline runs aborts the run', async () => {
  for (const keep of [true, false]) {
    const g = gate();
    let secondRan = false;
    const pipeline = pipelineOf('p', gated('a', g), new Stage('b', oneStep(() => { secondRan = true; })));
    let collected = false;
    const registry = new FinalizationRegistry(() => { collected = true; });
    let held = await pipeline.start({});
    registry.register(held, 'handler');
    await eventually(() => g.entered);
    if (!keep) {
      held = null;
      await eventually(() => collected);
    }
    g.open();
    await delay(100);
    assert.equal(secondRan, keep, keep ? 'a held handler lets the run go on' : 'a collected handler aborts');
    if (held) await held.result();
  }
});

test('persist hooks run after each stage, the snapshot object first, before the next stage starts', async () => {
  const log = [];
  let lastSnapshot;
  const stage = (name) => new Stage(name, oneStep(() => { log.push(`stage ${name}`); return name; }));
  const result = await new PipelineBuilder('p').stage(stage('a')).stage(stage('b')).stage(stage('c'))
    .onPersist(async (snapshot) => {
      assert.ok(snapshot instanceof PipelineSnapshot);
      assert.notEqual(snapshot, lastSnapshot);
      lastSnapshot = snapshot;
      log.push(`object ${snapshot.currentStageIndex}`);
      await delay(10);
    })
    .onPersistJson(async (text) => {
      assert.equal(text, lastSnapshot.toJson());
      log.push(`json ${JSON.parse(text).current_stage_index}`);
    })
    .build().run({});
  assert.equal(result.finalOutput, 'c');
  assert.deepEqual(log, ['stage a', 'object 1', 'json 1', 'stage b', 'object 2', 'json 2', 'stage c', 'object 3',
    'json 3']);
  // The second of two onPersist calls stands.
  let calls = 0;
  await new PipelineBuilder('q').stage(value(1)).onPersist(async () => { throw new Error('replaced'); })
    .onPersist(async () => { calls += 1; }).build().run({});
  assert.equal(calls, 1);
});

test('a failing persist hook is logged and the run goes on without the JSON hook', () => {
  // In a process of its own, to read the warnings it logs.
  const script = `
    const { Workflow, Stage, PipelineBuilder } = require(${JSON.stringify(addonPath)});
    const wf = () => { const w = new Workflow('w'); w.addStep('s', ['${START}'], async () => ({ type: '${STOP}', result: 1 })); return w; };
    const hooks = [async () => { throw new Error('nope'); }, () => { throw new Error('thrown'); }, () => undefined, () => 5];
    (async () => {
      for (const hook of hooks) {
        let calls = 0, json = 0;
        const result = await new PipelineBuilder('p').stage(new Stage('a', wf())).stage(new Stage('b', wf()))
          .onPersist((s) => { calls += 1; return hook(s); }).onPersistJson(async () => { json += 1; }).build().run({});
        console.log(JSON.stringify([result.finalOutput, calls, json]));
      }
    })();`;
  const run = spawnSync(process.execPath, [...process.execArgv, '-e', script], { encoding: 'utf8', env: { ...process.env, NO_COLOR: '1' } });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n').filter((l) => l.startsWith('[')), Array(4).fill('[1,2,0]'));
  const warnings = `${run.stdout}${run.stderr}`.split('\n').filter((l) => l.includes('persist callback failed (continuing)'));
  assert.equal(warnings.length, 8);
  for (const text of ['persist callback failed: persist callback rejected: GenericFailure, Error: nope',
    'persist callback failed: persist callback dispatch failed: PendingException, Error: thrown',
    'persist callback failed: persist callback dispatch failed: ObjectExpected"',
    'Call the PromiseRaw::then failed']) {
    assert.ok(warnings.some((w) => w.includes(text)), text);
  }
});

test('a persist hook that never settles holds the run until its total time-out', async () => {
  const pipeline = new PipelineBuilder('p').stage(value(1)).stage(value(2)).totalTimeout(0.2)
    .onPersist(() => new Promise(() => {})).build();
  const keepAlive = setTimeout(() => {}, 10000);
  await assert.rejects(pipeline.run({}), { message: 'pipeline timed out after 200ms' });
  clearTimeout(keepAlive);
});
