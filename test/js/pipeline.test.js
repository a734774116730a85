'use strict';
// Pipelines defined from JavaScript: the stage objects and their one-time hand-over, the
// builder and its validation, runs of sequential, parallel and loop stages, the result and
// snapshot classes with the snapshot's JSON text, resuming from a snapshot, and a pipeline run
// as a workflow's sub-pipeline step.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');

const {
  Workflow, Stage, ParallelStage, LoopStage, PipelineBuilder, PipelineSnapshot, PipelineResult,
  StageResult, SubPipelineStep, JoinStrategy, LoopDecision,
} = require(addonPath);

const START = 'vornek::StartEvent';
const STOP = 'vornek::StopEvent';

// A workflow of one step that ends its run with `answer(event)`.
function oneStep(answer, name = 'w') {
  const wf = new Workflow(name);
  wf.addStep('only', [START], async (event) => ({ type: STOP, result: await answer(event) }));
  return wf;
}
const increment = () => oneStep((event) => ({ n: (event.n ?? 0) + 1 }));
const times = (k) => oneStep((event) => ({ n: event.n * k }));

function pipelineOf(name, ...stages) {
  const builder = new PipelineBuilder(name);
  for (const stage of stages) {
    if (stage instanceof ParallelStage) builder.parallel(stage);
    else if (stage instanceof LoopStage) builder.loopStage(stage);
    else builder.stage(stage);
  }
  return builder.build();
}

test('stage objects hand their definition over once', () => {
  const consumed = { message: 'Stage already consumed by a Pipeline', code: 'GenericFailure' };
  const a = new Stage('a', increment());
  const builder = new PipelineBuilder('p').stage(a);
  assert.equal(a.name, '');
  assert.throws(() => builder.stage(a), consumed);

  // All elements are checked before any is taken; a repeated element fails at its second take.
  const [x, y] = [new Stage('x', increment()), new Stage('y', increment())];
  assert.throws(() => new ParallelStage('p', [x, 5]), { message: 'Failed to recover `JsStage` type from napi value' });
  assert.throws(() => new ParallelStage('p', [x, y], 'Both'),
    { message: 'value `Both` does not match any variant of enum `JsJoinStrategy`', code: 'InvalidArg' });
  assert.deepEqual([x.name, y.name], ['x', 'y']);
  assert.throws(() => new ParallelStage('p', [x, y, x]), consumed);
  assert.deepEqual([x.name, y.name], ['', '']);
  assert.throws(() => new ParallelStage('p', 'x'), { message: 'Failed to get Array length' });
  assert.equal(new ParallelStage('empty', []).name, 'empty');

  const body = new Stage('body', increment());
  assert.throws(() => new LoopStage('l', 'three', body));
  assert.equal(body.name, 'body');
  const loop = new LoopStage('l', 3, body);
  assert.deepEqual([loop.name, loop.maxIterations, body.name], ['l', 3, '']);
  const parallel = new ParallelStage('par', [new Stage('b', increment())], JoinStrategy.FirstCompletes);
  const fromParallel = LoopStage.fromParallel('lp', 2, parallel);
  assert.ok(fromParallel instanceof LoopStage);
  assert.deepEqual([fromParallel.name, fromParallel.maxIterations, parallel.name], ['lp', 2, '']);
  assert.throws(() => LoopStage.fromParallel('again', 2, parallel),
    { message: 'ParallelStage already consumed by a Pipeline' });
  new PipelineBuilder('q').loopStage(loop);
  assert.deepEqual([loop.name, loop.maxIterations], ['', 0]);
  assert.throws(() => new PipelineBuilder('r').loopStage(loop), { message: 'LoopStage already consumed by a Pipeline' });

  assert.throws(() => new Stage('s', new Workflow('empty')),
    { message: 'workflow validation failed: workflow must have at least one step' });
  assert.throws(() => new Stage('s', {}), { message: 'Failed to recover `JsWorkflow` type from napi value' });
  assert.throws(() => Stage('s', increment()));
  const getter = Object.getOwnPropertyDescriptor(Stage.prototype, 'name').get;
  assert.throws(() => getter.call(loop), { message: 'Failed to unwrap exclusive reference of `JsStage` type from napi value' });
});

test('the enumeration exports are read-only and not enumerable', () => {
  assert.deepEqual([JoinStrategy.WaitAll, JoinStrategy.FirstCompletes], ['WaitAll', 'FirstCompletes']);
  assert.deepEqual([LoopDecision.Continue, LoopDecision.Done, LoopDecision.Abort], ['Continue', 'Done', 'Abort']);
  assert.deepEqual([Object.keys(JoinStrategy), Object.keys(LoopDecision)], [[], []]);
  assert.throws(() => { 'use strict'; JoinStrategy.WaitAll = 'x'; }, TypeError);
});

test('build validates the stages and consumes the builder', () => {
  const cases = [
    [[], 'pipeline validation failed: pipeline must have at least one stage'],
    [[new Stage('a', increment()), new ParallelStage('b', []), new LoopStage('a', 1, new Stage('x', increment()))],
      "pipeline validation failed: duplicate stage name: 'a'"],
  ];
  for (const [stages, message] of cases) {
    const builder = new PipelineBuilder('p');
    for (const stage of stages) {
      if (stage instanceof ParallelStage) builder.parallel(stage);
      else if (stage instanceof LoopStage) builder.loopStage(stage);
      else builder.stage(stage);
    }
    assert.throws(() => builder.build(), { message, code: 'GenericFailure' });
    assert.throws(() => builder.build(), { message: 'PipelineBuilder already consumed' });
    const late = new Stage('late', increment());
    assert.throws(() => builder.stage(late), { message: 'PipelineBuilder already consumed (build() was called)' });
    assert.equal(late.name, '', 'a stage handed to a consumed builder is lost');
    assert.throws(() => builder.totalTimeout(-1), { message: 'PipelineBuilder already consumed (build() was called)' });
  }
  // Names differing in letter case are distinct.
  assert.ok(pipelineOf('p', new Stage('a', increment()), new Stage('A', increment())));
  assert.throws(() => new PipelineBuilder('p').stage({}), { message: 'Failed to recover `JsStage` type from napi value' });
  assert.throws(() => new PipelineBuilder('p').totalTimeout(-1), { message: /invalid time-out/ });
  assert.throws(() => new PipelineBuilder('p').onPersist(5));
});

test('retry settings: the last of retryConfig, noRetry and clearRetryConfig stands', async () => {
  const config = (configure) => {
    const builder = new PipelineBuilder('p').stage(new Stage('a', increment()));
    const same = configure(builder);
    assert.equal(same, builder, 'setting members return the builder');
    return builder.build().retryConfig();
  };
  const defaults = { honorRetryAfter: true, jitter: true };
  assert.deepEqual(config((b) => b.retryConfig({})), { maxRetries: 0, initialDelayMs: 0, maxDelayMs: 0, ...defaults });
  assert.deepEqual(config((b) => b.noRetry()), { maxRetries: 0, initialDelayMs: 1000, maxDelayMs: 30000, ...defaults });
  assert.deepEqual(config((b) => b.retryConfig({ maxRetries: 2, initialDelayMs: -5, maxDelayMs: 2.9, jitter: false })),
    { maxRetries: 2, initialDelayMs: 0, maxDelayMs: 2, honorRetryAfter: true, jitter: false });
  assert.equal(config((b) => b.noRetry().clearRetryConfig()), null);
  assert.equal(config((b) => b.totalTimeout(1.5).noTotalTimeout().timeoutPerStage(0)), null);
  assert.throws(() => new PipelineBuilder('p').retryConfig(), { message: /Expect value to be Object/ });

  const pipeline = new PipelineBuilder('p').stage(new Stage('a', increment())).noRetry().build();
  await pipeline.run({});
  assert.equal(pipeline.retryConfig(), null, 'a consumed pipeline reports no retry configuration');
});

test('a sequential pipeline resolves with one result per stage', async () => {
  const pipeline = pipelineOf('seq', new Stage('inc', increment()), new Stage('ten', times(10)));
  const result = await pipeline.run({ n: 1 });
  assert.ok(result instanceof PipelineResult);
  assert.equal(result.pipelineName, 'seq');
  assert.match(result.runId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.deepEqual(result.finalOutput, { n: 20 });
  assert.deepEqual(result.sharedState, {});
  assert.equal(result.costTotalUsd, 0);
  assert.equal(result.usageTotal.totalTokens, 0);
  const stages = result.stageResults;
  assert.ok(stages.every((s) => s instanceof StageResult));
  assert.deepEqual(stages.map((s) => [s.name, s.output, s.skipped, s.usage, s.costUsd]),
    [['inc', { n: 2 }, false, null, null], ['ten', { n: 20 }, false, null, null]]);
  assert.equal(typeof stages[0].durationMs, 'number');
  assert.notEqual(result.stageResults[0], stages[0], 'getters make new instances at each read');
  await assert.rejects(pipeline.run({}), { message: 'Pipeline already consumed (start() or resume() was already called)' });
  assert.throws(() => pipeline.run(), { message: /undefined/ }, 'the input is converted before a promise exists');
});

test('run and start on one pipeline: exactly one of them gets it', async () => {
  const pipeline = pipelineOf('once', new Stage('inc', increment()));
  const outcomes = await Promise.allSettled([pipeline.run({}), pipeline.start({})]);
  assert.equal(outcomes.filter((o) => o.status === 'rejected').length, 1);
  const rejected = outcomes.find((o) => o.status === 'rejected');
  assert.equal(rejected.reason.message, 'Pipeline already consumed (start() or resume() was already called)');
  const handler = outcomes.find((o) => o.status === 'fulfilled').value;
  if (handler.result) await handler.result();
});

test('a parallel stage joins its branches by its strategy', async () => {
  const slow = oneStep(async () => { await new Promise((r) => setTimeout(r, 300)); return 'slow'; });
  const branches = () => [new Stage('a', oneStep(() => 'a')), new Stage('b', oneStep(() => 'b')), new Stage('c', slow)];
  const all = await pipelineOf('all', new ParallelStage('par', branches())).run({});
  assert.deepEqual(all.finalOutput, { a: 'a', b: 'b', c: 'slow' });
  const first = await pipelineOf('first', new ParallelStage('par', branches(), 'FirstCompletes')).run({});
  const keys = Object.keys(first.finalOutput);
  assert.equal(keys.length, 1);
  assert.ok(['a', 'b'].includes(keys[0]), JSON.stringify(first.finalOutput));
});

test('a loop stage runs its body maxIterations times', async () => {
  for (const max of [0, 1, 3]) {
    let passes = 0;
    const body = new Stage('body', oneStep((event) => { passes += 1; return { n: (event.n ?? 0) + 1 }; }));
    const result = await pipelineOf('loop', new Stage('start', oneStep(() => ({ n: 0 }))),
      new LoopStage('loop', max, body)).run({});
    assert.equal(passes, max);
    assert.deepEqual(result.finalOutput, max === 0 ? null : { n: max });
  }
  let passes = 0;
  const parallel = new ParallelStage('par', [new Stage('a', oneStep(() => { passes += 1; return 1; }))]);
  await pipelineOf('loop', LoopStage.fromParallel('lp', 2, parallel)).run({});
  assert.equal(passes, 2);
});

test('a failing stage rejects the run with the pipeline error', async () => {
  const failing = oneStep(() => { throw new Error('boom'); });
  await assert.rejects(pipelineOf('fails', new Stage('bad', failing)).run({}),
    (err) => err.code === 'GenericFailure' && err.message.startsWith("stage 'bad' failed: "));
});

// A persisted snapshot of a two-stage pipeline, taken after its first stage.
async function snapshotAfterFirstStage(name = 'two') {
  let text;
  await new PipelineBuilder(name).stage(new Stage('inc', increment())).stage(new Stage('ten', times(10)))
    .onPersistJson(async (json) => { text ??= json; }).build().run({ n: 4 });
  return text;
}

test('snapshot JSON text reads back into a PipelineSnapshot', async () => {
  const text = await snapshotAfterFirstStage();
  const snapshot = PipelineSnapshot.fromJson(text);
  assert.ok(snapshot instanceof PipelineSnapshot);
  assert.equal(snapshot.toJson(), text);
  assert.equal(PipelineSnapshot.fromJson(snapshot.toJsonPretty()).toJson(), text);
  assert.match(snapshot.toJsonPretty(), /^\{\n {2}"pipeline_name": "two",\n/);
  assert.deepEqual([snapshot.pipelineName, snapshot.currentStageIndex, snapshot.input, snapshot.sharedState],
    ['two', 1, { n: 4 }, {}]);
  assert.deepEqual(snapshot.completedStages.map((s) => [s.name, s.output]), [['inc', { n: 5 }]]);
  assert.deepEqual(snapshot.activeSnapshots, []);
  assert.match(snapshot.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
  assert.match(JSON.parse(text).timestamp, /Z$/);

  const fixed = PipelineSnapshot.fromJson(JSON.stringify({
    pipeline_name: 'p', run_id: 'F47AC10B58CC4372A5670E02B2C3D479', timestamp: '2024-01-02T03:04:05Z',
    current_stage_index: 0, completed_stages: [], shared_state: { b: 1, a: 2 }, input: null,
    active_snapshots: [{ stage_name: 's', workflow_snapshot: {
      workflow_name: 'w', run_id: 'f47ac10b-58cc-4372-a567-0e02b2c3d479', timestamp: '2024-01-02T03:04:05Z',
      context_state: {}, collected_events: {}, pending_events: [], metadata: {} } }],
  }));
  assert.equal(fixed.runId, 'f47ac10b-58cc-4372-a567-0e02b2c3d479');
  assert.equal(fixed.timestamp, '2024-01-02T03:04:05+00:00');
  assert.deepEqual(Object.keys(fixed.sharedState), ['a', 'b']);
  const [active] = fixed.activeSnapshots;
  assert.deepEqual([active.stageName, active.branchName], ['s', null]);
  assert.equal(JSON.parse(active.workflowSnapshotJson()).workflow_name, 'w');

  for (const bad of ['not json', '{}', text.replace('"input"', '"inputs"')]) {
    assert.throws(() => PipelineSnapshot.fromJson(bad), { message: /^serialization error: /, code: 'GenericFailure' });
  }
});

test('resume checks the snapshot against the pipeline, then runs from its stage', async () => {
  const text = await snapshotAfterFirstStage();
  const snapshot = PipelineSnapshot.fromJson(text);
  const cases = [
    [['other', 'inc', 'ten'], "snapshot pipeline name 'two' does not match this pipeline 'other'"],
    [['two', 'x', 'ten'], "completed stage 0 name 'inc' does not match pipeline stage 'x'"],
  ];
  for (const [[name, ...stages], message] of cases) {
    const pipeline = pipelineOf(name, ...stages.map((s) => new Stage(s, increment())));
    await assert.rejects(pipeline.resume(snapshot), { message: `pipeline validation failed: ${message}` });
    await assert.rejects(pipeline.run({}), { message: /already consumed/ }, 'a failed resume consumes');
  }
  const tooFar = PipelineSnapshot.fromJson(text.replace('"current_stage_index":1', '"current_stage_index":3'));
  await assert.rejects(pipelineOf('two', new Stage('inc', increment()), new Stage('ten', times(10))).resume(tooFar),
    { message: 'pipeline validation failed: snapshot stage index 3 exceeds pipeline stage count 2' });
  assert.throws(() => pipelineOf('two', new Stage('inc', increment())).resume({}),
    { message: 'Failed to recover `JsPipelineSnapshot` type from napi value' });

  // One snapshot resumes two pipelines; the stage at its index runs, the earlier one does not.
  for (let i = 0; i < 2; i++) {
    let ran = false;
    const first = oneStep(() => { ran = true; return {}; });
    const handler = await pipelineOf('two', new Stage('inc', first), new Stage('ten', times(10))).resume(snapshot);
    const result = await handler.result();
    assert.equal(ran, false);
    assert.equal(result.runId, snapshot.runId);
    assert.deepEqual(result.finalOutput, { n: 50 });
    assert.deepEqual(result.stageResults.map((s) => s.name), ['inc', 'ten']);
  }
});

test('a workflow runs a pipeline as one of its steps', async () => {
  const pipeline = pipelineOf('inner', new Stage('inc', increment()), new Stage('ten', times(10)));
  // The pipeline's input is the JSON form of the event the step takes.
  const prepared = (name) => {
    const wf = new Workflow(name);
    wf.addStep('prep', [START], async (event) => ({ type: 'go', n: event.n }));
    return wf;
  };
  const wf = prepared('outer');
  wf.addSubpipelineStep('sub', ['go'], ['piped'], pipeline);
  // The step's output event is "<step name>::output", carrying the pipeline's result.
  wf.addStep('end', ['sub::output'], async (event) => ({ type: STOP, result: event.final_output }));
  assert.deepEqual((await wf.run({ n: 1 })).data, { n: 20 });
  assert.deepEqual((await wf.run({ n: 2 })).data, { n: 30 }, 'each run runs its own copy');

  const step = new SubPipelineStep('sub', ['go'], ['piped'], pipeline);
  const byObject = prepared('outer2');
  byObject.addSubpipelineStepObj(step);
  byObject.addStep('end', ['sub::output'], async (event) => ({ type: STOP, result: event.final_output.n }));
  assert.equal((await byObject.run({ n: 0 })).data, 10);

  // The original still runs; once it has, it can no longer be copied.
  assert.deepEqual((await pipeline.run({ n: 3 })).finalOutput, { n: 40 });
  const consumed = 'Pipeline already consumed (start()/run()/resume() was already called) -- construct the ' +
    'SubPipelineStep before running the pipeline';
  assert.throws(() => wf.addSubpipelineStep('again', [START], ['x'], pipeline), { message: consumed });
  assert.throws(() => new SubPipelineStep('again', [START], ['x'], pipeline), { message: consumed });
  assert.throws(() => wf.addSubpipelineStep('x', [START], ['x'], {}),
    { message: 'Failed to recover `JsPipeline` type from napi value' });
});
