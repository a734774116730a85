'use strict';
// Workflows defined from JavaScript: definitions and their validation, the builder, runs and
// their results, streamed runs, and sub-workflow and parallel steps.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { addonPath } = require('./helpers');

const { Workflow, WorkflowBuilder, SubWorkflowStep, ParallelSubWorkflowsStep, SubPipelineStep,
  SessionPausePolicy } = require(addonPath);

const START = 'vornek::StartEvent';
const STOP = 'vornek::StopEvent';
const stop = (result) => ({ type: STOP, result });
const zeroUsage = {
  promptTokens: 0, completionTokens: 0, totalTokens: 0, reasoningTokens: 0, cachedInputTokens: 0,
  audioInputTokens: 0, audioOutputTokens: 0,
};

// A workflow of one step that ends the run with what `answer(event)` gives.
function oneStep(answer, name = 'w') {
  const wf = new Workflow(name);
  wf.addStep('only', [START], async (event) => stop(answer(event)));
  return wf;
}

test('a run resolves with the final event, its data and the run totals', async () => {
  const result = await oneStep(() => ({ a: 1 })).run({});
  assert.deepEqual(result, { type: STOP, data: { a: 1 }, usageTotal: zeroUsage, costTotalUsd: 0 });
  assert.deepEqual(Object.keys(result), ['type', 'data', 'usageTotal', 'costTotalUsd']);
});

test('the start event reaches the first step in its JavaScript form', async () => {
  const cases = [
    [{ q: 1 }, { q: 1, type: START }],
    [{ type: 'mine', q: 1 }, { q: 1, type: START }],
    [5, { data: 5, type: START }],
    ['text', { data: 'text', type: START }],
    [null, { data: null, type: START }],
    [[1, 2], { data: [1, 2], type: START }],
  ];
  const wf = oneStep((event) => event);
  for (const [input, expected] of cases) {
    assert.deepEqual((await wf.run(input)).data, expected, JSON.stringify(input));
  }
  assert.throws(() => wf.run(undefined), { message: /undefined cannot be represented/ });
});

test('a workflow without steps fails where it is built', async () => {
  const text = 'workflow validation failed: workflow must have at least one step';
  const empty = new Workflow('empty');
  await assert.rejects(empty.run(1), { message: text, code: 'GenericFailure' });
  await assert.rejects(empty.runWithHandler(1), { message: text });
  let called = false;
  await assert.rejects(empty.runStreaming(1, () => { called = true; }), { message: text });
  assert.equal(called, false);
  const parent = new Workflow('parent');
  assert.throws(() => parent.addSubworkflowStep('s', [START], ['x'], empty), { message: text });
  assert.throws(() => new SubWorkflowStep('s', [START], ['x'], empty), { message: text });
  assert.throws(() => parent.addParallelSubworkflows('p', [START], ['x'],
    [{ name: 'b', accepts: [START], emits: ['x'] }], [empty]), { message: text });
  assert.throws(() => parent.addSubworkflowStep('s', [START], ['x'], {}),
    { message: 'Failed to recover `JsWorkflow` type from napi value' });
});

test('addParallelSubworkflows checks its branch lists before building anything', () => {
  const wf = new Workflow('w');
  const child = oneStep(() => 1);
  const spec = { name: 'b', accepts: [START], emits: ['x'] };
  assert.throws(() => wf.addParallelSubworkflows('p', [START], ['x'], [spec, spec], [child, child, child]), {
    message: 'addParallelSubworkflows: branchSpecs (2) and branchWorkflows (3) must be the same length',
    code: 'InvalidArg',
  });
  const specErrors = [
    [{ name: 'b', accepts: [START] }, 'Missing field `emits`'],
    [{ ...spec, timeoutSecs: 'soon' }, /on SubWorkflowBranchSpec\.timeoutSecs$/],
    [{ ...spec, retryConfig: { maxRetries: 'x' } }, /on JsRetryConfig\.maxRetries on SubWorkflowBranchSpec\.retryConfig$/],
  ];
  for (const [bad, message] of specErrors) {
    assert.throws(() => wf.addParallelSubworkflows('p', [START], ['x'], [bad], [child]), { message });
  }
  assert.throws(() => wf.addParallelSubworkflows('p', [START], ['x'], [spec], [child], 'Both'),
    { message: 'value `Both` does not match any variant of enum `JsJoinStrategy`', code: 'InvalidArg' });
});

test('invalid time-outs fail the run instead of reaching the engine', async () => {
  const child = oneStep(() => 1);
  const cases = [
    ['workflow NaN', (wf) => wf.setTimeout(NaN), /^workflow 'w': invalid time-out: .*too big or NaN/],
    ['workflow infinite', (wf) => wf.setTimeout(Infinity), /^workflow 'w': invalid time-out/],
    ['sub-workflow negative', (wf) => wf.addSubworkflowStep('sub', ['never'], [], child, -1),
      /^step 'sub': invalid time-out: .*negative/],
    ['sub-workflow too large', (wf) => wf.addSubworkflowStep('sub', ['never'], [], child, 1e300),
      /^step 'sub': invalid time-out/],
    ['branch NaN', (wf) => wf.addParallelSubworkflows('p', ['never'], [],
      [{ name: 'b', accepts: [], emits: [], timeoutSecs: NaN }], [child]), /^step 'b': invalid time-out/],
  ];
  for (const [name, spoil, message] of cases) {
    const wf = oneStep(() => 1);
    spoil(wf);
    await assert.rejects(wf.run(0), { message, code: 'GenericFailure' }, name);
  }
  const built = Workflow.builder('w').addStep('only', [START], async () => stop(1)).stepTimeout(-1).build();
  await assert.rejects(built.run(0), { message: /^step 'only': invalid time-out/ });
  // Zero and negative workflow time-outs mean none.
  const unlimited = oneStep(() => 'ok');
  unlimited.setTimeout(-5);
  assert.equal((await unlimited.run(0)).data, 'ok');
});

test('a run builds from the definition as it was when the run was called', async () => {
  const wf = oneStep(() => 'ok');
  const running = wf.run(0);
  wf.setTimeout(NaN);
  assert.equal((await running).data, 'ok');
  await assert.rejects(wf.run(0), { message: /invalid time-out/ });
});

test('a sub-workflow step hands its child result on as its first emitted type', async () => {
  // The child's input is the triggering event's JSON form: here the data of a `job` event.
  const child = oneStep((event) => ({ doubled: event.n * 2 }), 'child');
  const parent = new Workflow('parent');
  parent.addStep('prepare', [START], async (event) => ({ type: 'job', n: event.n }));
  parent.addSubworkflowStep('sub', ['job'], ['child.done', 'other'], child);
  const seen = [];
  parent.addStep('after', ['child.done'], async (event) => {
    seen.push(event);
    return stop('parent went on');
  });
  assert.equal((await parent.run({ n: 21 })).data, 'parent went on');
  assert.deepEqual(seen, [{ doubled: 42, type: 'child.done' }]);

  // Without an emitted type the child's result ends the parent run.
  const ending = new Workflow('ending');
  ending.addStep('prepare', [START], async (event) => ({ type: 'job', n: event.n }));
  ending.addSubworkflowStepObj(new SubWorkflowStep('sub', ['job'], [], child, 5, { maxRetries: 1 }));
  assert.deepEqual((await ending.run({ n: 1 })).data, { doubled: 2 });
});

test('parallel sub-workflows deliver every branch under WaitAll, the first under FirstCompletes', async () => {
  const child = (label, delayMs) => {
    const wf = new Workflow(label);
    wf.addStep('work', [START], async (event) => {
      await new Promise((resolve) => setTimeout(resolve, delayMs));
      return stop({ label });
    });
    return wf;
  };
  const collect = (wf, expected) => {
    const got = [];
    wf.addStep('collect', ['branch.done'], async (event) => {
      got.push(event);
      return got.length === expected ? stop(got.map((e) => e.label)) : null;
    });
    return got;
  };

  const all = new Workflow('all');
  all.addParallelSubworkflows('fan', [START], ['branch.done'], [
    { name: 'slow', accepts: [START], emits: [] },
    { name: 'fast', accepts: [START], emits: [] },
  ], [child('slow', 40), child('fast', 0)]);
  const got = collect(all, 2);
  assert.deepEqual((await all.run({ n: 7 })).data, ['slow', 'fast']);
  assert.deepEqual(got.map((e) => e.type), ['branch.done', 'branch.done']);

  const group = new ParallelSubWorkflowsStep('race', [START], ['branch.done'], [
    new SubWorkflowStep('slow', [START], [], child('slow', 200)),
    new SubWorkflowStep('fast', [START], [], child('fast', 0)),
  ], 'FirstCompletes');
  assert.equal(group.joinStrategy, 'FirstCompletes');
  const first = new Workflow('first');
  first.addParallelSubworkflowsObj(group);
  collect(first, 1);
  assert.deepEqual((await first.run({ n: 1 })).data, ['fast']);
});

test('step objects keep their own copies of what they were made with', () => {
  const child = oneStep(() => 1);
  const step = new SubWorkflowStep('sub', ['a', 'b'], ['c'], child);
  const accepts = step.accepts;
  accepts.push('z');
  assert.deepEqual([step.name, step.accepts, step.emits], ['sub', ['a', 'b'], ['c']]);
  const group = new ParallelSubWorkflowsStep('p', ['a'], ['c'], []);
  assert.equal(group.joinStrategy, 'WaitAll');
  assert.throws(() => new ParallelSubWorkflowsStep('p', ['a'], ['c'], [{}]),
    { message: 'Failed to recover `JsSubWorkflowStep` type from napi value' });
  assert.throws(() => Object.getOwnPropertyDescriptor(SubWorkflowStep.prototype, 'name').get.call(group), {
    message: 'Failed to unwrap exclusive reference of `JsSubWorkflowStep` type from napi value',
  });
  // Pipelines are not in the module yet: nothing can be one.
  assert.throws(() => new SubPipelineStep('s', ['a'], ['b'], {}),
    { message: 'Failed to recover `JsPipeline` type from napi value' });
  assert.throws(() => SubPipelineStep.fromExecutable('s', ['a'], ['b'], {}),
    { message: 'Failed to recover `JsSubExecutable` type from napi value' });
  assert.throws(() => Workflow.builder('w').checkpointStore({}),
    { message: 'Failed to recover `JsCheckpointStore` type from napi value' });
});

test('runStreaming hands over every event in order and settles after the last one', async () => {
  const wf = new Workflow('stream');
  wf.addStep('emit', [START], async (event, ctx) => {
    for (let i = 0; i < event.count; i++) await ctx.writeEventToStream({ type: 'tick', i });
    return stop('done');
  });
  const seen = [];
  const result = await wf.runStreaming({ count: 200 }, (event) => seen.push(event));
  assert.equal(result.data, 'done');
  const ticks = seen.filter((e) => e.type === 'tick').map((e) => e.i);
  assert.deepEqual(ticks, Array.from({ length: 200 }, (_, i) => i));
  assert.equal(seen.some((e) => e.type === 'vornek::StreamEnd'), false);

  // A callback that throws raises an uncaught exception (in a process of its own, as the test
  // runner fails on any), and the later events still come.
  const script = `
    const { Workflow } = require(${JSON.stringify(addonPath)});
    const raised = [];
    process.on('uncaughtException', (err) => raised.push(err.message));
    const wf = new Workflow('stream');
    wf.addStep('emit', ['${START}'], async (event, ctx) => {
      for (let i = 0; i < 3; i++) await ctx.writeEventToStream({ type: 'tick', i });
      return { type: '${STOP}', result: 'done' };
    });
    const later = [];
    wf.runStreaming(0, (event) => {
      if (event.type !== 'tick') return;
      if (event.i === 0) throw new Error('callback failed');
      later.push(event.i);
    }).then(() => console.log(JSON.stringify({ later, raised })));`;
  const out = execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.deepEqual(JSON.parse(out), { later: [1, 2], raised: ['callback failed'] });
  assert.throws(() => wf.runStreaming(1, 'not a function'),
    { message: 'Create threadsafe function in ThreadsafeFunction::create failed' });
});

test('the builder records settings and steps until build consumes it', async () => {
  const stepErrors = ['stepTimeout', 'noStepTimeout', 'stepRetry', 'noStepRetry'];
  for (const member of stepErrors) {
    assert.throws(() => new WorkflowBuilder('w')[member](member === 'stepRetry' ? {} : 1),
      { message: `${member}() called before any step was registered`, code: 'GenericFailure' });
  }
  const builder = new WorkflowBuilder('w');
  const chained = builder.timeout(0).noTimeout().retryConfig({ maxRetries: 5, initialDelayMs: 250.9 })
    .noRetry().clearRetryConfig().autoPublishEvents(false).withHistory().checkpointAfterStep(true)
    .sessionPausePolicy(SessionPausePolicy.WarnDrop).name('renamed')
    .addStep('first', [START], async (event) => ({ type: 'next', n: event.n }))
    .addStep('second', ['next'], async (event) => stop(event.n + 1))
    .stepTimeout(5).noStepTimeout().stepRetry({ jitter: false }).noStepRetry();
  assert.equal(chained, builder);
  assert.throws(() => builder.sessionPausePolicy('warndrop'),
    { message: 'value `warndrop` does not match any variant of enum `JsSessionPausePolicy`' });
  assert.throws(() => builder.sessionPausePolicy(2),
    { message: /^Failed to convert napi value into enum `JsSessionPausePolicy`\. / });
  const wf = builder.build();
  assert.ok(wf instanceof Workflow);
  assert.equal((await wf.run({ n: 1 })).data, 2);
  const consumed = 'WorkflowBuilder already consumed (build() was called)';
  assert.throws(() => builder.build(), { message: consumed, code: 'GenericFailure' });
  assert.throws(() => builder.name('again'), { message: consumed });
  // Argument conversion comes before the consumed check.
  assert.throws(() => builder.name(7), { message: /String/ });
  // An empty builder builds; its runs fail validation.
  await assert.rejects(Workflow.builder('empty').build().run(0), { message: /at least one step/ });
});

test('SessionPausePolicy names the four policies in read-only properties', () => {
  assert.deepEqual(Object.keys(SessionPausePolicy), []);
  for (const name of ['PickleOrError', 'PickleOrSerialize', 'WarnDrop', 'HardError']) {
    assert.equal(SessionPausePolicy[name], name);
  }
  assert.throws(() => { 'use strict'; SessionPausePolicy.WarnDrop = 'x'; }, TypeError);
  const wf = new Workflow('w');
  wf.setSessionPausePolicy('HardError');
  assert.throws(() => wf.setSessionPausePolicy('hardError'),
    { message: 'value `hardError` does not match any variant of enum `JsSessionPausePolicy`', code: 'InvalidArg' });
});
