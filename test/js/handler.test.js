'use strict';
// WorkflowHandler: the handle of a running workflow — its result, control messages, snapshots
// and resume, input responses, totals, event streams, and what dropping it does.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, collectGarbage, eventually } = require('./helpers');

const { Workflow, TokenUsage } = require(addonPath);

const START = 'vornek::StartEvent';
const STOP = 'vornek::StopEvent';
const stop = (result) => ({ type: STOP, result });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Stream callbacks never keep Node running, and several tests here wait for a callback with
// nothing else pending: a timer holds the process open until the file is done.
const keepAlive = setInterval(() => {}, 1000);
test.after(() => clearInterval(keepAlive));

// start -> `first` (after `delayMs`) -> `next` -> `second` -> stop with n + 1.
function twoSteps(delayMs = 0) {
  const wf = new Workflow('two');
  wf.addStep('first', [START], async (event) => {
    await sleep(delayMs);
    return { type: 'next', n: event.n };
  });
  wf.addStep('second', ['next'], async (event) => stop(event.n + 1));
  return wf;
}

// Pauses the run and waits until the event its first step answered is held in the paused run;
// answers the snapshot's text then.
async function pauseWithPending(handler) {
  await handler.pause();
  for (let tries = 0; ; tries++) {
    const text = await handler.snapshot();
    if (JSON.parse(text).pending_events.length === 1) return text;
    if (tries > 200) throw new Error('no pending event');
    await sleep(10);
  }
}

// Resolves once the run has taken its input request (the engine records it on the stream); an
// answer sent earlier would reach the run before the pause it is meant to end.
function inputRequested(handler) {
  return new Promise((resolve, reject) => {
    handler.streamEvents((event) => {
      if (event.kind === 'event_routed' && event.event_type === 'vornek::InputRequestEvent') resolve();
    }).catch(reject);
  });
}

// A run whose step never finishes.
function stuck() {
  const wf = new Workflow('stuck');
  wf.addStep('wait', [START], () => new Promise(() => {}));
  return wf;
}

test('result settles once; later members see a consumed handler', async () => {
  const handler = await twoSteps().runWithHandler({ n: 1 });
  const usage = await handler.usageTotal();
  assert.ok(usage instanceof TokenUsage);
  assert.deepEqual([usage.promptTokens, usage.totalTokens, usage.audioOutputTokens], [0, 0, 0]);
  assert.equal(await handler.costTotalUsd(), 0);
  // The first call takes the handler; the other finds it taken.
  const [won, lost] = await Promise.allSettled([handler.result(), handler.result()]);
  assert.equal(won.value.data, 2);
  assert.equal(lost.reason.message, 'WorkflowHandler already consumed (result() or pause() was already called)');
  assert.equal(lost.reason.code, 'GenericFailure');
  assert.equal(await handler.usageTotal(), null);
  assert.equal(await handler.costTotalUsd(), null);
  for (const member of ['pause', 'resumeInPlace', 'abort', 'snapshot']) {
    await assert.rejects(handler[member](), { message: 'WorkflowHandler already consumed' }, member);
  }
  await assert.rejects(handler.respondToInput('r', 1), { message: 'WorkflowHandler already consumed' });
});

test('members reach the handler in the order they were called, whichever body starts first', async () => {
  const RESULT_TAKEN = { message: 'WorkflowHandler already consumed (result() or pause() was already called)' };
  const STREAM_TAKEN = {
    message: 'WorkflowHandler already consumed -- streamEvents() must be called before result() or pause()',
  };
  const ticking = new Workflow('ticking');
  ticking.addStep('emit', [START], async (event, ctx) => {
    for (let i = 0; i < 3; i++) await ctx.writeEventToStream({ type: 'tick', i });
    return stop('done');
  });
  // Each ordering runs several times: which body the runtime starts first varies from run to run.
  for (let round = 0; round < 10; round++) {
    // result, result: the first call gets the result.
    const twice = await twoSteps().runWithHandler({ n: 1 });
    const first = twice.result();
    const second = twice.result();
    const totals = twice.usageTotal();
    await assert.rejects(second, RESULT_TAKEN);
    assert.equal((await first).data, 2);
    assert.equal(await totals, null);

    // streamEvents, streamEvents (the handler already taken): the first call gets the stream
    // that saw the whole run, the second finds nothing left.
    const streamed = await ticking.runWithHandler(0);
    await streamed.result();
    const ticks = [];
    const subscribed = streamed.streamEvents((event) => { if (event.type === 'tick') ticks.push(event.i); });
    await assert.rejects(streamed.streamEvents(() => {}), STREAM_TAKEN);
    await subscribed;
    await eventually(() => ticks.length === 3);

    // abort, result: the abort reaches the run before result takes the handler.
    const stopped = await stuck().runWithHandler(0);
    const aborted = stopped.abort();
    await assert.rejects(stopped.result(), { message: 'workflow paused' });
    assert.equal(await aborted, undefined);
  }
});

test('pause, snapshot, then the run completes in place or resumed from the snapshot', async () => {
  const wf = twoSteps(30);
  const handler = await wf.runWithHandler({ n: 41 });
  const text = await pauseWithPending(handler);
  const snapshot = JSON.parse(text);
  assert.deepEqual(Object.keys(snapshot).sort(), ['collected_events', 'context_state', 'metadata',
    'pending_events', 'run_id', 'timestamp', 'version', 'workflow_name']);
  assert.equal(snapshot.version, 1);
  assert.equal(snapshot.workflow_name, 'two');
  assert.equal(snapshot.pending_events.length, 1);

  const resumed = await wf.resume(text);
  assert.equal((await resumed.result()).data, 42);

  await handler.resumeInPlace();
  assert.equal((await handler.result()).data, 42);
  await assert.rejects(wf.resume('not a snapshot'), { message: /^serialization error: / });
});

test('resume keeps sub-workflow steps and the workflow settings', async () => {
  const child = new Workflow('child');
  child.addStep('double', [START], async (event) => stop(event.n * 2));
  const wf = new Workflow('parent');
  wf.setTimeout(0.3);
  wf.addStep('first', [START], async (event) => {
    await sleep(30);
    return { type: 'job', n: event.n };
  });
  wf.addSubworkflowStep('sub', ['job'], ['done'], child);
  wf.addStep('last', ['done'], async (event) => stop(event.data));
  const handler = await wf.runWithHandler({ n: 4 });
  const text = await pauseWithPending(handler);
  await handler.abort();
  assert.equal((await (await wf.resume(text)).result()).data, 8);

  // The workflow's time-out holds for the resumed run too.
  const slow = new Workflow('slow');
  slow.setTimeout(0.2);
  slow.addStep('first', [START], async () => {
    await sleep(30);
    return { type: 'wait' };
  });
  slow.addStep('wait', ['wait'], () => new Promise(() => {}));
  const paused = await slow.runWithHandler(0);
  const slowText = await pauseWithPending(paused);
  await paused.abort();
  await assert.rejects((await slow.resume(slowText)).result(), { message: /^workflow timed out after/ });
});

test('abort ends the run; control members then find the channel closed', async () => {
  const handler = await stuck().runWithHandler(0);
  await handler.abort();
  // Control messages are taken until the loop has ended.
  let closed;
  for (let tries = 0; !closed && tries < 300; tries++) {
    await handler.pause().catch((err) => { closed = err; });
    await sleep(10);
  }
  assert.equal(closed.message, 'internal channel closed');
  assert.equal(closed.code, 'GenericFailure');
  await assert.rejects(handler.snapshot(), { message: 'internal channel closed' });
  await assert.rejects(handler.result(), { message: 'workflow paused' });
});

test('input requests are answered through respondToInput and respondToInputTyped', async () => {
  const wf = new Workflow('ask');
  wf.addStep('ask', [START], async () => ({ type: 'vornek::InputRequestEvent', request_id: 'r1', prompt: 'name?', metadata: {} }));
  wf.addStep('answer', ['vornek::InputResponseEvent'], async (event) => stop(event));
  for (const respond of [(h) => h.respondToInput('r1', null), (h) => h.respondToInputTyped({ requestId: 'r1', response: null })]) {
    const handler = await wf.runWithHandler(0);
    await inputRequested(handler);
    await respond(handler);
    assert.deepEqual((await handler.result()).data, { request_id: 'r1', response: null, type: 'vornek::InputResponseEvent' });
  }
  const handler = await stuck().runWithHandler(0);
  assert.throws(() => handler.respondToInputTyped({ requestId: 'r1' }),
    { message: 'Missing field `response`', code: 'InvalidArg' });
  assert.throws(() => handler.respondToInputTyped({ response: 1 }), { message: 'Missing field `requestId`' });
  assert.throws(() => handler.respondToInputTyped({ requestId: 7, response: 1 }),
    { message: /on JsInputResponseEvent\.requestId$/ });
  assert.throws(() => handler.respondToInput('r1', undefined), { message: /undefined cannot be represented/ });
  // Nothing checks that a request is pending: the response goes to the run (which has no step
  // for it, and so ends).
  await handler.respondToInput('nobody-asked', 1);
  await assert.rejects(handler.result(), { message: /vornek::InputResponseEvent/ });
});

test('the first streamEvents sees the whole run, later ones only what follows them', async () => {
  const wf = new Workflow('stream');
  wf.addStep('emit', [START], async (event, ctx) => {
    for (let i = 0; i < 3; i++) await ctx.writeEventToStream({ type: 'tick', i });
    return stop('done');
  });
  const handler = await wf.runWithHandler(0);
  await handler.result();
  const ticks = [];
  await handler.streamEvents((event) => { if (event.type === 'tick') ticks.push(event.i); });
  await eventually(() => ticks.length === 3);
  assert.deepEqual(ticks, [0, 1, 2]);
  await assert.rejects(handler.streamEvents(() => {}), {
    message: 'WorkflowHandler already consumed -- streamEvents() must be called before result() or pause()',
  });
  assert.throws(() => handler.streamEvents(5), { message: 'Create threadsafe function in ThreadsafeFunction::create failed' });
});

test('a handler dropped before result aborts its run once collected', async () => {
  let ticks = 0;
  const wf = new Workflow('ticking');
  wf.setTimeout(0);
  wf.addStep('tick', [START, 'tick'], async () => {
    ticks++;
    await sleep(5);
    return { type: 'tick' };
  });
  await wf.runWithHandler(0).then(() => undefined);
  await sleep(30);
  assert.ok(ticks > 0);
  await collectGarbage();
  // The run stops: the count holds still over a span of many step times.
  let still = false;
  for (let tries = 0; !still && tries < 50; tries++) {
    const before = ticks;
    await sleep(100);
    still = ticks === before;
    if (!still) await collectGarbage();
  }
  assert.ok(still, 'the run goes on');
});
