'use strict';
// Typed events: DynamicEvent, internEventType, registerEventDeserializer, tryDeserializeEvent.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { testAddonPath } = require('./helpers');

const m = require(testAddonPath);

test('DynamicEvent keeps its type and a copy of its data; toJSON is the form steps receive', () => {
  const cases = [
    [{ a: 1 }, { a: 1, type: 'x' }],
    [5, { data: 5, type: 'x' }],
    [{ type: 'y' }, { type: 'x' }],
    [null, { data: null, type: 'x' }],
  ];
  for (const [data, json] of cases) {
    const event = new m.DynamicEvent('x', data);
    assert.equal(event.eventType, 'x');
    assert.deepEqual(event.toJSON(), json);
    assert.deepEqual(JSON.parse(JSON.stringify(event)), json);
  }
  const event = new m.DynamicEvent('x', { a: [1] });
  event.data.a.push(2);
  assert.deepEqual(event.data, { a: [1] });
  assert.notEqual(event.data, event.data);

  assert.throws(() => new m.DynamicEvent('x', undefined), /undefined cannot be represented/);
  assert.throws(() => new m.DynamicEvent(5, {}));
  assert.throws(() => m.DynamicEvent('x', {}));
  const getter = Object.getOwnPropertyDescriptor(m.DynamicEvent.prototype, 'eventType').get;
  assert.throws(() => getter.call({}), {
    message: 'Failed to unwrap exclusive reference of `JsDynamicEvent` type from napi value',
  });
});

test('internEventType answers its argument', () => {
  assert.equal(m.internEventType('typed::Interned'), 'typed::Interned');
  assert.equal(m.internEventType('typed::Interned'), 'typed::Interned');
  assert.throws(() => m.internEventType(1));
});

test('tryDeserializeEvent: built-in readers, JavaScript deserializers and their failures', async () => {
  // Built-in names answer the same whether or not a run has happened in this process.
  assert.deepEqual(await m.tryDeserializeEvent('vornek::StopEvent', '{"result": 3}'), { result: 3 });
  assert.equal(await m.tryDeserializeEvent('typed::Unknown', '{}'), null);
  await assert.rejects(m.tryDeserializeEvent('typed::Unknown', '{'), (e) => e.message.startsWith('invalid JSON: '));

  m.registerEventDeserializer('typed::A', async (value) => ({ seen: value }));
  assert.deepEqual(await m.tryDeserializeEvent('typed::A', '{"k": "v"}'), { seen: { k: 'v' } });
  m.registerEventDeserializer('typed::A', async () => 'replaced');
  assert.equal(await m.tryDeserializeEvent('typed::A', '1'), 'replaced');

  // A JavaScript reader never shadows a built-in one.
  m.registerEventDeserializer('vornek::StopEvent', async () => 'shadow');
  assert.deepEqual(await m.tryDeserializeEvent('vornek::StopEvent', '{"result": 1}'), { result: 1 });

  const failures = [
    [() => ({ plain: true }), 'deserializer call failed: '],
    [() => { throw new Error('thrown'); }, 'deserializer call failed: '],
    [async () => { throw new Error('rejected'); }, 'deserializer promise rejected: GenericFailure, Error: rejected'],
    [async () => undefined, 'deserializer promise rejected: '],
  ];
  for (const [fn, prefix] of failures) {
    m.registerEventDeserializer('typed::Fails', fn);
    await assert.rejects(m.tryDeserializeEvent('typed::Fails', '{}'), (e) => {
      assert.ok(e.message.startsWith(prefix), e.message);
      return true;
    });
  }
  m.registerEventDeserializer('typed::Null', async () => null);
  assert.equal(await m.tryDeserializeEvent('typed::Null', '{}'), null);
  assert.throws(() => m.registerEventDeserializer('typed::NotAFunction', 5));
});

test('each JavaScript environment sees only its own deserializers, and a finished worker leaves none behind', async () => {
  m.registerEventDeserializer('typed::Env', async () => 'main');
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData);
    (async () => {
      const before = await m.tryDeserializeEvent('typed::Env', '{}');
      m.registerEventDeserializer('typed::Env', async () => 'worker');
      m.registerEventDeserializer('typed::WorkerOnly', async () => 'worker');
      parentPort.postMessage([before, await m.tryDeserializeEvent('typed::Env', '{}')]);
    })();
  `, { eval: true, workerData: testAddonPath });
  const [answers] = await Promise.all([
    new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.deepEqual(answers, [null, 'worker']);
  assert.equal(await m.tryDeserializeEvent('typed::Env', '{}'), 'main');
  assert.equal(await m.tryDeserializeEvent('typed::WorkerOnly', '{}'), null);
});

test('a registered deserializer does not keep the process alive', () => {
  const script = `
    const m = require(${JSON.stringify(testAddonPath)});
    m.registerEventDeserializer('typed::Idle', async () => 1);
  `;
  const child = spawnSync(process.execPath, ['-e', script], { timeout: 20000 });
  assert.equal(child.status, 0, String(child.stderr));
});
