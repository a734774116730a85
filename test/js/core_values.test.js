'use strict';
// The value classes of the workflow-state area: StateValue, BytesWrapper, StepOutput, the kind
// enumerations, WorkflowSnapshot (from a real paused run), SubExecutable run by a workflow's
// sub-pipeline step, and the PeerClient base methods.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');

const {
  StateValue, StateValueKind, BytesWrapper, StepOutput, StepOutputKind, StepRegistration, WorkflowSnapshot,
  SubExecutable, SubPipelineStep, PeerClient, Workflow,
} = require(addonPath);

const START = 'vornek::StartEvent';
const STOP = 'vornek::StopEvent';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Step handlers and sub-executables are weak threadsafe functions: a timer holds the process open
// while a run waits for them.
const keepAlive = setInterval(() => {}, 1000);
test.after(() => clearInterval(keepAlive));

test('StateValue kinds and read-back, one row per factory and payload', () => {
  const cases = [
    { make: () => StateValue.json(null), kind: 'Json', json: null },
    { make: () => StateValue.json({ b: [1, 'x'], a: true }), kind: 'Json', json: { a: true, b: [1, 'x'] } },
    { make: () => StateValue.json('text'), kind: 'Json', json: 'text' },
    { make: () => StateValue.bytes(Buffer.from([1, 2, 255])), kind: 'Bytes', bytes: [1, 2, 255] },
    { make: () => StateValue.bytes(Buffer.alloc(0)), kind: 'Bytes', bytes: [] },
    { make: () => StateValue.native(Buffer.from('opaque')), kind: 'Native', native: [...Buffer.from('opaque')] },
  ];
  for (const c of cases) {
    const value = c.make();
    const label = `${c.kind} ${JSON.stringify(c.json ?? c.bytes ?? c.native)}`;
    assert.ok(value instanceof StateValue, label);
    assert.equal(value.kind, c.kind, label);
    assert.deepEqual([value.isJson(), value.isBytes(), value.isNative()],
      ['Json', 'Bytes', 'Native'].map((k) => k === c.kind), label);
    assert.deepEqual(value.asJson(), c.kind === 'Json' ? c.json : null, label);
    // An empty byte string still reads back as a Buffer, not as null.
    const bytes = value.asBytes();
    assert.deepEqual(bytes && [...bytes], c.bytes ?? null, label);
    const native = value.asNative();
    assert.deepEqual(native && [...native], c.native ?? null, label);
  }
});

test('StateValue and BytesWrapper keep private copies of their bytes', () => {
  const source = Buffer.from([1, 2, 3]);
  const bytes = StateValue.bytes(source);
  const native = StateValue.native(source);
  const wrapper = new BytesWrapper(source);
  source[0] = 9;
  bytes.asBytes()[1] = 9;
  native.asNative()[1] = 9;
  wrapper.toBuffer()[2] = 9;
  assert.deepEqual([...bytes.asBytes()], [1, 2, 3]);
  assert.deepEqual([...native.asNative()], [1, 2, 3]);
  assert.deepEqual([...wrapper.toBuffer()], [1, 2, 3]);
  assert.equal(wrapper.length, 3);
  assert.equal(new BytesWrapper(Buffer.alloc(0)).length, 0);

  // JSON values come back as new objects on every call.
  const json = StateValue.json({ list: [1] });
  const first = json.asJson();
  first.list.push(2);
  assert.notEqual(json.asJson(), first);
  assert.deepEqual(json.asJson(), { list: [1] });
});

test('StateValue and BytesWrapper refuse arguments without a JSON or Buffer form', () => {
  for (const bad of [undefined, NaN, Infinity, () => 1, Symbol('s')]) {
    assert.throws(() => StateValue.json(bad), { code: 'InvalidArg' }, String(bad));
  }
  assert.throws(() => StateValue.json(), { message: 'undefined cannot be represented as a JsonValue' });
  for (const make of [StateValue.bytes, StateValue.native, (v) => new BytesWrapper(v)]) {
    assert.throws(() => make.call(StateValue, 'text'), { code: 'InvalidArg' });
  }
  // Getters refuse a receiver of another class (V8 itself refuses a method's foreign receiver).
  const kind = Object.getOwnPropertyDescriptor(StateValue.prototype, 'kind').get;
  assert.throws(() => kind.call(new BytesWrapper(Buffer.alloc(1))),
    { message: 'Failed to unwrap exclusive reference of `JsStateValue` type from napi value' });
  const length = Object.getOwnPropertyDescriptor(BytesWrapper.prototype, 'length').get;
  assert.throws(() => length.call(StateValue.json(1)),
    { message: 'Failed to unwrap exclusive reference of `JsBytesWrapper` type from napi value' });
});

test('the kind enumerations are fixed, non-enumerable texts', () => {
  for (const [enumeration, keys] of [[StateValueKind, ['Json', 'Bytes', 'Native']],
    [StepOutputKind, ['Single', 'Multiple', 'None']]]) {
    assert.deepEqual(Object.keys(enumeration), []);
    assert.deepEqual(Object.getOwnPropertyNames(enumeration), keys);
    for (const key of keys) assert.equal(enumeration[key], key);
    assert.throws(() => { 'use strict'; enumeration[keys[0]] = 'changed'; }, TypeError);
    assert.equal(enumeration[keys[0]], keys[0]);
  }
});

test('StepOutput factories, kinds and events', () => {
  const cases = [
    { output: StepOutput.none(), kind: 'None', events: [] },
    { output: StepOutput.single(null), kind: 'Single', events: [null] },
    { output: StepOutput.single({ type: 'a', n: 1 }), kind: 'Single', events: [{ type: 'a', n: 1 }] },
    { output: StepOutput.multiple([]), kind: 'Multiple', events: [] },
    { output: StepOutput.multiple([1, 'two', { three: 3 }]), kind: 'Multiple', events: [1, 'two', { three: 3 }] },
  ];
  for (const { output, kind, events } of cases) {
    assert.equal(output.kind, kind);
    assert.deepEqual([output.isSingle(), output.isMultiple(), output.isNone()],
      ['Single', 'Multiple', 'None'].map((k) => k === kind), kind);
    assert.deepEqual(output.events(), events, kind);
    assert.notEqual(output.events(), output.events());
  }
  assert.throws(() => StepOutput.multiple('not a list'), { code: 'ArrayExpected' });
  assert.throws(() => StepOutput.multiple([1, undefined]), { code: 'InvalidArg' });
  assert.throws(() => StepOutput.single(), { message: 'undefined cannot be represented as a JsonValue' });
  // A subclass receiver gets a subclass instance.
  class Mine extends StepOutput {}
  assert.ok(Mine.none() instanceof Mine);
  // StepRegistration has neither constructor nor factory; its members refuse other objects.
  const name = Object.getOwnPropertyDescriptor(StepRegistration.prototype, 'name').get;
  assert.throws(() => name.call(StepOutput.none()),
    { message: 'Failed to unwrap exclusive reference of `JsStepRegistration` type from napi value' });
});

// A run paused while the event its first step answered waits; the snapshot's compact JSON text.
async function pausedSnapshotText() {
  const wf = new Workflow('snap');
  wf.addStep('first', [START], async (event, ctx) => {
    await ctx.set('count', event.n);
    await ctx.setBytes('raw', Buffer.from([1, 2]));
    await sleep(20);
    return { type: 'next', n: event.n };
  });
  wf.addStep('second', ['next'], async (event) => ({ type: STOP, result: event.n }));
  const handler = await wf.runWithHandler({ n: 1 });
  await handler.pause();
  try {
    for (let tries = 0; tries < 200; tries++) {
      const text = await handler.snapshot();
      if (JSON.parse(text).pending_events.length === 1) return text;
      await sleep(10);
    }
    throw new Error('no pending event');
  } finally {
    await handler.abort();
  }
}

const getters = (s) => ({
  version: s.version, workflowName: s.workflowName, runId: s.runId, timestamp: s.timestamp,
  metadata: s.metadata, contextStateLen: s.contextStateLen, pendingEventsLen: s.pendingEventsLen,
});

test('WorkflowSnapshot of a paused run: getters, and JSON and MessagePack forms read back equal', async () => {
  const text = await pausedSnapshotText();
  const raw = JSON.parse(text);
  const snapshot = WorkflowSnapshot.fromJson(text);
  const seen = getters(snapshot);
  assert.equal(seen.version, 1);
  assert.equal(seen.workflowName, 'snap');
  assert.equal(seen.runId, raw.run_id);
  assert.match(seen.runId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.match(seen.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
  assert.equal(Date.parse(seen.timestamp), Date.parse(raw.timestamp));
  assert.deepEqual(seen.metadata, raw.metadata);
  assert.equal(seen.contextStateLen, 2);
  assert.equal(seen.pendingEventsLen, 1);

  const pretty = snapshot.toJsonPretty();
  assert.deepEqual(JSON.parse(pretty), JSON.parse(snapshot.toJson()));
  assert.match(pretty, /^{\n  "version": 1,\n  "workflow_name": "snap",\n/);
  for (const copy of [WorkflowSnapshot.fromJson(snapshot.toJson()), WorkflowSnapshot.fromJson(pretty),
    WorkflowSnapshot.fromMsgpack(snapshot.toMsgpack())]) {
    assert.deepEqual(getters(copy), seen);
    assert.deepEqual(JSON.parse(copy.toJson()), JSON.parse(text));
  }
  assert.ok(Buffer.isBuffer(snapshot.toMsgpack()));

  // What a snapshot writes is what Workflow.resume takes.
  const wf = new Workflow('snap');
  wf.addStep('second', ['next'], async (event) => ({ type: STOP, result: event.n + 1 }));
  assert.equal((await (await wf.resume(snapshot.toJsonPretty())).result()).data, 2);
});

test('WorkflowSnapshot readers: versions, bad input, time stamps and empty maps', () => {
  const base = {
    version: 1, workflow_name: 'w', run_id: '67e55044-10b1-426f-9247-bb680e5fe0c8',
    timestamp: '2024-05-06T07:08:09Z', context_state: {}, collected_events: {}, pending_events: [], metadata: {},
  };
  const load = (fields) => WorkflowSnapshot.fromJson(JSON.stringify({ ...base, ...fields }));
  const empty = load({});
  assert.deepEqual(getters(empty), {
    version: 1, workflowName: 'w', runId: base.run_id, timestamp: '2024-05-06T07:08:09+00:00', metadata: {},
    contextStateLen: 0, pendingEventsLen: 0,
  });
  assert.equal(load({ version: 0 }).version, 0);
  assert.equal(load({ timestamp: '2024-05-06T07:08:09.12Z' }).timestamp, '2024-05-06T07:08:09.120+00:00');
  assert.equal(load({ timestamp: '2024-05-06T09:08:09.000001+02:00' }).timestamp,
    '2024-05-06T07:08:09.000001+00:00');
  assert.deepEqual(load({ metadata: { z: 1, a: { b: null } } }).metadata, { a: { b: null }, z: 1 });

  const newer = { message: 'snapshot version 2 is newer than supported version 1', code: 'GenericFailure' };
  assert.throws(() => load({ version: 2 }), newer);
  const v2 = load({}).toMsgpack();
  const versionAt = v2.indexOf(Buffer.from('version')) + 'version'.length;
  assert.equal(v2[versionAt], 1);
  v2[versionAt] = 2;
  assert.throws(() => WorkflowSnapshot.fromMsgpack(v2), newer);

  assert.throws(() => WorkflowSnapshot.fromJson('{'), { message: /^serialization error: / });
  assert.throws(() => WorkflowSnapshot.fromMsgpack(Buffer.from([0xc1])), { message: /^binary serialization error: / });
  assert.throws(() => WorkflowSnapshot.fromJson(1), { code: 'StringExpected' });
  assert.throws(() => WorkflowSnapshot.fromMsgpack('text'), { code: 'InvalidArg' });
  const version = Object.getOwnPropertyDescriptor(WorkflowSnapshot.prototype, 'version').get;
  assert.throws(() => version.call({}),
    { message: 'Failed to unwrap exclusive reference of `JsWorkflowSnapshot` type from napi value' });
  class Mine extends WorkflowSnapshot {}
  assert.ok(Mine.fromJson(empty.toJson()) instanceof Mine);
});

// Runs `executable` as the sub-pipeline step of a workflow; the run's result or its error text.
async function runSubExecutable(executable) {
  const wf = new Workflow('with-sub');
  // No retries: a failing executable fails the step at once.
  wf.addSubpipelineStepObj(SubPipelineStep.fromExecutable('sub', [START], [], executable, undefined, {}));
  wf.addStep('last', ['sub::output'], async (event) => ({ type: STOP, result: event }));
  try {
    return (await wf.run({ n: 21 })).data;
  } catch (err) {
    return err.message;
  }
}

test('a SubExecutable subclass runs as a sub-pipeline step; failures name what went wrong', async () => {
  class Double extends SubExecutable {
    async execute(input) {
      return { doubled: input.data.n * 2 };
    }
  }
  assert.deepEqual(await runSubExecutable(new Double()), { type: 'sub::output', doubled: 42 });

  const failed = "sub-workflow 'sub' failed: context error: ";
  const mustOverride = `${failed}SubExecutable subclass must override \`execute(input)\``;
  class Field extends SubExecutable {
    execute = async () => 1;  // set after the base constructor ran: not seen
  }
  class NumberExecute extends SubExecutable {}
  NumberExecute.prototype.execute = 5;
  const cases = [
    ['the base class itself', new SubExecutable(), mustOverride],
    ['a field set after super()', new Field(), mustOverride],
    ['an execute that is no function', new NumberExecute(), mustOverride],
    ['a plain object returned', new (class extends SubExecutable { execute() { return { x: 1 }; } })(),
      `${failed}SubExecutable: \`execute\` dispatch failed: `],
    ['a synchronous throw', new (class extends SubExecutable { execute() { throw new Error('boom'); } })(),
      `${failed}SubExecutable: \`execute\` dispatch failed: `],
    ['a rejection', new (class extends SubExecutable { async execute() { throw new Error('nope'); } })(),
      `${failed}SubExecutable: \`execute\` raised: `],
    ['undefined resolved', new (class extends SubExecutable { async execute() {} })(),
      `${failed}SubExecutable: \`execute\` raised: `],
  ];
  for (const [label, executable, prefix] of cases) {
    const message = await runSubExecutable(executable);
    assert.equal(typeof message, 'string', label);
    assert.ok(message.startsWith(prefix), `${label}: ${message}`);
  }
});

test('PeerClient base methods reject with their texts unless overridden', async () => {
  const base = new PeerClient();
  const request = { workflowName: 'w', stepIds: ['a'], input: null };
  await assert.rejects(base.invokeSubWorkflow(request), { message: 'subclass must override invokeSubWorkflow()' });
  await assert.rejects(base.derefSessionRef('k'), { message: 'subclass must override derefSessionRef()' });
  await assert.rejects(base.releaseSessionRef('k'), { message: 'subclass must override releaseSessionRef()' });

  class Deref extends PeerClient {
    async derefSessionRef(key) {
      return Buffer.from(key);
    }
  }
  const partial = new Deref();
  assert.deepEqual([...await partial.derefSessionRef('ab')], [97, 98]);
  await assert.rejects(partial.releaseSessionRef('k'), { message: 'subclass must override releaseSessionRef()' });

  // Arguments are read before the body exists: a bad one throws at once.
  assert.throws(() => base.invokeSubWorkflow({ stepIds: [], input: 1 }), { message: 'Missing field `workflowName`' });
  assert.throws(() => base.invokeSubWorkflow({ ...request, timeoutSecs: null }),
    { message: /on JsRemoteWorkflowRequest\.timeoutSecs$/ });
  assert.throws(() => base.releaseSessionRef(1), { code: 'StringExpected' });
});
