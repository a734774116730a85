'use strict';
// Asynchronous methods through the bridge, and JavaScript functions called from native threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);

test('an async method returns a pending promise even when its body is done at once', async () => {
  const promise = t.asyncEcho({ a: [1, 'two'] });
  assert.match(util.inspect(promise), /<pending>/);
  assert.deepEqual(await promise, { a: [1, 'two'] });
});

test('a body error rejects with its typed class and properties', async () => {
  await assert.rejects(
    t.asyncFail({ status: 9, reason: 'no key', className: 'AuthError', props: { provider: 'acme' } }),
    (e) => e instanceof t.AuthError && e.message === 'no key' && e.provider === 'acme' && !('code' in e));
  await assert.rejects(t.asyncFail({ status: 1, reason: 'bad input' }), { code: 'InvalidArg', message: 'bad input' });
});

test('a body that ends by an exception is rejected by the watcher', async () => {
  await assert.rejects(t.asyncPanic(true), { code: 'GenericFailure', message: 'the body gave up' });
  await assert.rejects(t.asyncPanic(false), { code: 'GenericFailure', message: 'Panic in async function' });
});

test('the settle hook runs once, after settlement, on both outcomes', async () => {
  for (const fail of [false, true]) {
    const states = [];
    const promise = t.asyncWithHook(() => states.push(util.inspect(promise)), fail);
    await promise.catch(() => {});
    assert.equal(states.length, 1);
    assert.doesNotMatch(states[0], /<pending>/);
    assert.match(states[0], fail ? /<rejected>/ : /'settled'/);
  }
});

test('calls from 8 native threads are all delivered, in order per thread', async () => {
  const last = new Map();
  let calls = 0;
  let outOfOrder = 0;
  const queued = await t.flood((thread, sequence) => {
    calls++;
    if (sequence !== (last.has(thread) ? last.get(thread) + 1 : 0)) outOfOrder++;
    last.set(thread, sequence);
  }, 8, 10000);
  assert.equal(queued, 80000);
  while (calls < queued) await new Promise((resolve) => setImmediate(resolve));
  assert.equal(calls, 80000);
  assert.equal(outOfOrder, 0);
});

test('a promise returned by a callback is awaited from native code', async () => {
  assert.deepEqual(await t.callAndAwait(async (v) => ({ got: v }), 7), { got: 7 });
  const rejection = new TypeError('rejected by the callback');
  await assert.rejects(t.callAndAwait(async () => { throw rejection; }, 0), (e) => e === rejection);
  const thrown = new RangeError('thrown by the callback');
  await assert.rejects(t.callAndAwait(() => { throw thrown; }, 0), (e) => e === thrown);
  await assert.rejects(t.callAndAwait(() => 42, 0), { message: 'Call the PromiseRaw::then failed' });
});

test('a callback that never settles does not hold up other work', async () => {
  const stuck = t.callAndAwait(() => new Promise(() => {}), 0);
  stuck.catch(() => {});
  const others = await Promise.all(Array.from({ length: 50 }, (_, i) => t.callAndAwait(async (v) => v * 2, i)));
  assert.deepEqual(others, Array.from({ length: 50 }, (_, i) => i * 2));
});

test('calls on a function whose environment is gone are dropped', async () => {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const t = require(workerData);
    t.holdCallback(() => parentPort.postMessage('called'), false);
    setInterval(() => {}, 1000);
    parentPort.postMessage('held');`, { eval: true, workerData: testAddonPath });
  const messages = [];
  worker.on('message', (m) => messages.push(m));
  await new Promise((resolve) => worker.once('message', resolve));
  assert.equal(await t.callHeld(1), 'Ok');
  while (!messages.includes('called')) await new Promise((resolve) => setTimeout(resolve, 5));
  await worker.terminate();
  assert.equal(await t.callHeld(2), 'Closing');
  t.releaseHeld();
});

test('a weak callback does not keep Node running; a referenced one does until released', () => {
  const run = (source) => spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 20000 });
  const weak = run(`
    const t = require(${JSON.stringify(testAddonPath)});
    t.holdCallback(() => {}, false);`);
  assert.equal(weak.error, undefined);
  assert.equal(weak.status, 0);
  const referenced = run(`
    const t = require(${JSON.stringify(testAddonPath)});
    t.holdCallback(() => {}, true);
    const started = Date.now();
    setTimeout(() => { t.releaseHeld(); process.on('exit', () => console.log(Date.now() - started >= 200)); }, 200);`);
  assert.equal(referenced.error, undefined, 'the process did not exit after the release');
  assert.equal(referenced.stdout.trim(), 'true');
});

test('100,000 async calls leave no growth in handles or memory', async () => {
  const round = async (n) => {
    for (let i = 0; i < n; i += 1000) {
      await Promise.all(Array.from({ length: 1000 }, (_, j) => t.asyncEcho(i + j)));
    }
  };
  await round(50000);  // let allocators and the runtime reach their working size
  await collect();
  const before = { rss: process.memoryUsage().rss, resources: process.getActiveResourcesInfo().length };
  await round(100000);
  await collect();
  const after = { rss: process.memoryUsage().rss, resources: process.getActiveResourcesInfo().length };
  assert.ok(after.resources <= before.resources, `active resources grew: ${before.resources} -> ${after.resources}`);
  assert.ok(after.rss - before.rss < 32 * 1024 * 1024, `memory grew by ${after.rss - before.rss} bytes`);
});

async function collect() {
  const { collectGarbage } = require('./helpers');
  await collectGarbage(6);
}

// Each case twice: items that come one step at a time, and items at hand in runs behind each
// step, which the iterator hands out without a native call each.
for (const [shape, atHand] of [['one a step', false], ['in runs', true]]) {
  test(`a native async iterator yields every item to for await, then ends (${shape})`, async () => {
    const iterator = t.numbers(150, -1, atHand);
    assert.equal(iterator[Symbol.asyncIterator](), iterator);
    assert.equal(iterator.next.name, 'next');
    assert.equal(iterator[Symbol.asyncIterator].name, '[Symbol.asyncIterator]');
    const items = [];
    for await (const n of iterator) items.push(n);
    assert.deepEqual(items, Array.from({ length: 150 }, (_, i) => i));
    assert.deepEqual(await iterator.next(), { value: undefined, done: true });

    // Overlapping next() calls each get their own item, in call order, also where some are
    // answered from a run at hand and the others wait for a step.
    const overlapping = t.numbers(3, -1, atHand);
    const results = await Promise.all([overlapping.next(), overlapping.next(), overlapping.next(), overlapping.next()]);
    assert.deepEqual(results.map((r) => r.value), [0, 1, 2, undefined]);
    const mixed = t.numbers(100, -1, atHand);
    const first = await mixed.next();
    const rest = await Promise.all(Array.from({ length: 100 }, () => mixed.next()));
    assert.deepEqual([first, ...rest].map((r) => r.value), [...Array.from({ length: 100 }, (_, i) => i), undefined]);
  });

  test(`an error in the middle of a stream rejects that next() only (${shape})`, async () => {
    const iterator = t.numbers(4, 2, atHand);
    assert.deepEqual(await iterator.next(), { value: 0, done: false });
    assert.deepEqual(await iterator.next(), { value: 1, done: false });
    await assert.rejects(iterator.next(), { message: 'the stream broke' });
    assert.deepEqual(await iterator.next(), { value: 2, done: false });
    await assert.rejects((async () => { for await (const n of t.numbers(4, 1, atHand)) void n; })(), { message: 'the stream broke' });
    // Calls made together: the failure takes its own place among them.
    const together = t.numbers(4, 2, atHand);
    const settled = await Promise.allSettled(Array.from({ length: 6 }, () => together.next()));
    assert.deepEqual(settled.map((s) => (s.status === 'fulfilled' ? s.value.value : s.reason.message)),
      [0, 1, 'the stream broke', 2, 3, undefined]);
    // A conversion that throws rejects its own next() with what it threw; the others are kept.
    // The first call waits for the step; in runs, the rest are then at hand.
    const throwing = t.numbers(4, -1, atHand, 1);
    const converted = [await throwing.next(), ...await Promise.allSettled(Array.from({ length: 4 }, () => throwing.next()))];
    assert.deepEqual(converted.map((s) => (s.done === false ? s.value : s.status === 'fulfilled' ? s.value.value : s.reason.message)),
      [0, 'the conversion threw', 2, 3, undefined]);
  });
}

test('a parked error comes back as the very value that was thrown, once', () => {
  const thrown = new RangeError('a tool handler failed');
  const key = t.parkError(thrown);
  assert.match(key, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(t.takeParkedError(key), thrown);
  assert.equal(t.takeParkedError(key), null);
});

test('parked errors that are never taken do not pile up', () => {
  const first = t.parkError(new Error('never taken'));
  for (let i = 0; i < 1100; i++) t.parkError(new Error(`parked ${i}`));
  assert.equal(t.parkedErrorCount(), 1024);
  assert.equal(t.takeParkedError(first), null);
});
