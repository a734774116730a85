'use strict';
// The run context as step handlers see it: `Context`, `StateNamespace` and `SessionNamespace`.
const test = require('node:test');
const assert = require('node:assert/strict');
const helpers = require('./helpers');

const { testAddonPath } = helpers;

const m = require(testAddonPath);

const START = 'vornek::StartEvent';
const STOP = 'vornek::StopEvent';
const NO_CONSTRUCTOR = 'Class contains no `constructor`, can not new it!';

const inStep = (body) => helpers.inStep(m, body);

test('state values: defaults, null, bytes and JSON, through the context and its namespaces', async () => {
  await inStep(async (ctx) => {
    assert.equal(await ctx.get('absent'), null);
    assert.equal(await ctx.get('absent', 5), 5);
    assert.equal(await ctx.get('absent', null), null);
    assert.equal(await ctx.get('absent', undefined), null);
    assert.deepEqual(Object.keys(await ctx.get('absent', { b: 1, a: 2 })), ['a', 'b']);

    await ctx.set('n', null);
    assert.equal(await ctx.get('n', 7), 7);
    assert.equal(await ctx.get('n'), null);

    const stored = Buffer.from([1, 2, 3]);
    await ctx.setBytes('bytes', stored);
    assert.deepEqual(await ctx.get('bytes'), [1, 2, 3]);
    const back = await ctx.getBytes('bytes');
    assert.ok(Buffer.isBuffer(back));
    assert.notEqual(back, stored);
    assert.deepEqual([...back], [1, 2, 3]);

    const fallback = Buffer.from('d');
    await ctx.set('json', { a: 1 });
    assert.equal(await ctx.getBytes('json'), null);
    assert.equal(await ctx.getBytes('json', fallback), fallback);
    await ctx.setBytes('empty', Buffer.alloc(0));
    assert.equal((await ctx.getBytes('empty', fallback)).length, 0);

    // One state for the context and every namespace read from it.
    const state = ctx.state;
    assert.ok(state instanceof m.StateNamespace);
    assert.notEqual(ctx.state, state);
    await state.set('shared', 1);
    assert.equal(await ctx.get('shared'), 1);
    await ctx.setBytes('shared', Buffer.from([9]));
    assert.deepEqual([...(await ctx.state.getBytes('shared'))], [9]);
    await state.set('shared', 'json again');
    assert.equal(await ctx.getBytes('shared'), null);

    // Bytes are taken when the call is made, and what get answers is a copy.
    const changing = Buffer.from([1, 1]);
    const setting = ctx.setBytes('copied', changing);
    changing[0] = 9;
    await setting;
    assert.deepEqual([...(await ctx.getBytes('copied'))], [1, 1]);
    const value = await ctx.get('absent', { a: 1 });
    value.a = 2;
    await ctx.set('obj', value);
    value.a = 3;
    assert.deepEqual(await ctx.get('obj'), { a: 2 });
  });
});

test('session values: a stored null is a value; remove unbinds', async () => {
  await inStep(async (ctx) => {
    const session = ctx.session;
    assert.ok(session instanceof m.SessionNamespace);
    await session.set('k', null);
    assert.equal(await session.get('k', 5), null);
    assert.equal(await session.has('k'), true);
    await session.set('k', { v: 1 });
    assert.deepEqual(await ctx.session.get('k'), { v: 1 });
    assert.equal(await session.remove('k'), undefined);
    assert.equal(await session.remove('never'), undefined);
    assert.equal(await session.has('k'), false);
    assert.equal(await session.get('k', 7), 7);
    // State and session are apart.
    assert.equal(await ctx.get('k'), null);
  });
});

test('wrong arguments and receivers throw at the call; the classes cannot be constructed', async () => {
  for (const Class of [m.Context, m.StateNamespace, m.SessionNamespace]) {
    assert.throws(() => new Class(), { message: NO_CONSTRUCTOR });
  }
  const stateGetter = Object.getOwnPropertyDescriptor(m.Context.prototype, 'state').get;
  const notAContext = { message: 'Failed to unwrap exclusive reference of `JsContext` type from napi value' };
  assert.throws(() => stateGetter.call({}), notAContext);
  // A Context is unwrapped only by the module that made it: an object of another class and the
  // product addon's Context are refused as a plain object is.
  await inStep(async (ctx) => {
    assert.throws(() => stateGetter.call(ctx.state), notAContext);
    assert.ok(stateGetter.call(ctx) instanceof m.StateNamespace);
  });
  await helpers.inStep(require(helpers.addonPath), async (ctx) => {
    assert.throws(() => stateGetter.call(ctx), notAContext);
  });
  // Methods refuse foreign receivers before they run (the host checks the receiver's class).
  assert.throws(() => m.StateNamespace.prototype.get.call({}, 'k'));
  assert.throws(() => m.SessionNamespace.prototype.has.call({}, 'k'));
  await inStep(async (ctx) => {
    await ctx.set('k', 1);
    assert.throws(() => ctx.get('k', () => 1), /cannot be represented/);
    assert.throws(() => ctx.set('k'), /undefined cannot be represented/);
    assert.throws(() => ctx.session.set('k'), /undefined cannot be represented/);
    assert.throws(() => ctx.state.get(5));
    assert.throws(() => ctx.setBytes('k', 'not bytes'));
    assert.equal(await ctx.get('k'), 1);
  });
});

test('runId is the same lowercase UUID in every step of a run and differs between runs', async () => {
  const ids = [];
  const wf = new m.Workflow('ids');
  wf.addStep('a', [START], async (ev, ctx) => {
    ids.push(await ctx.runId());
    return { type: 'B' };
  });
  wf.addStep('b', ['B'], async (ev, ctx) => {
    ids.push(await ctx.runId());
    return { type: STOP, result: null };
  });
  await wf.run({});
  await wf.run({});
  assert.match(ids[0], /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.equal(ids[1], ids[0]);
  assert.equal(ids[2], ids[3]);
  assert.notEqual(ids[2], ids[0]);
});

test('sendEvent routes an event into the run; writeEventToStream only reaches stream readers', async () => {
  const pings = [];
  let kept;
  const wf = new m.Workflow('send');
  wf.addStep('a', [START], async (ev, ctx) => {
    kept = ctx;
    await ctx.writeEventToStream({ type: 'Ping', n: 0 });
    await ctx.sendEvent({ type: 'Ping', n: 1 });
    return undefined;
  });
  wf.addStep('ping', ['Ping'], async (ev, ctx) => {
    pings.push(ev);
    await ctx.sendEvent({ type: STOP, result: 42 });
    return undefined;
  });
  const streamed = [];
  const result = await wf.runStreaming({}, (event) => streamed.push(event));
  assert.equal(result.data, 42);
  assert.deepEqual(pings, [{ n: 1, type: 'Ping' }]);
  assert.ok(streamed.some((e) => e.type === 'Ping' && e.n === 0));
  // After the run the context still answers; what it sends goes nowhere.
  assert.equal(await kept.sendEvent({ type: 'Ping', n: 2 }), undefined);
  assert.equal(pings.length, 1);
});

test('serializable session refs: insert, read back by any key form, reject bad keys, capacity texts', async () => {
  await inStep(async (ctx) => {
    const bytes = Buffer.from('abc');
    const inserting = ctx.insertSessionRefSerializable('t', bytes);
    bytes[0] = 0x7a; // copied at the call
    const key = await inserting;
    assert.match(key, /^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$/);
    for (const form of [key, key.toUpperCase(), `{${key}}`]) {
      const ref = await ctx.getSessionRefSerializable(form);
      assert.deepEqual(Object.keys(ref), ['typeName', 'bytes']);
      assert.equal(ref.typeName, 't');
      assert.equal(ref.bytes.toString(), 'abc');
    }
    assert.equal(await ctx.getSessionRefSerializable('00000000-0000-4000-8000-000000000000'), null);
    await assert.rejects(ctx.getSessionRefSerializable('x'), (e) => e.message.startsWith('invalid registry key `x`: '));

    await ctx.session.set('bound', 1);
    const filling = [];
    for (let i = 0; i < 9998; i++) filling.push(ctx.insertSessionRefSerializable('t', Buffer.alloc(0)));
    await Promise.all(filling);
    await assert.rejects(ctx.insertSessionRefSerializable('t', Buffer.alloc(0)), {
      message: 'session ref registry capacity exceeded (10000 entries) — too many live references in this workflow run',
    });
    await assert.rejects(ctx.session.set('new', 1), {
      message: 'session ref registry capacity exceeded in set_object: CapacityExceeded { cap: 10000 }',
    });
    assert.equal(await ctx.session.has('new'), false);
    await ctx.session.set('bound', 2); // its own place is freed first
    assert.equal(await ctx.session.get('bound'), 2);
  });
});

test('a tagged byte value survives a snapshot and comes back in a run resumed with serializable refs', async () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const wf = new m.Workflow('tagged');
  wf.setSessionPausePolicy('PickleOrSerialize');
  wf.addStep('first', [START], async (ev, ctx) => {
    await ctx.set('key', await ctx.insertSessionRefSerializable('t', Buffer.from('abc')));
    await sleep(30);
    return { type: 'next' };
  });
  wf.addStep('second', ['next'], async (ev, ctx) => {
    const ref = await ctx.getSessionRefSerializable(await ctx.get('key'));
    return { type: STOP, result: ref && [ref.typeName, ref.bytes.toString()] };
  });
  const handler = await wf.runWithHandler({});
  await handler.pause();
  let text;
  for (let tries = 0; tries < 200; tries++) {
    text = await handler.snapshot();
    if (JSON.parse(text).pending_events.length === 1) break;
    await sleep(10);
  }
  await handler.abort();
  assert.deepEqual((await (await wf.resumeWithSerializableRefs(text)).result()).data, ['t', 'abc']);
  assert.equal((await (await wf.resume(text)).result()).data, null);
});
