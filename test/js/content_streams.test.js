'use strict';
// Content streams across the boundary: native streams read with for await, JavaScript async
// iterables read as native streams, and what each side is told when the other lets go early.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { testAddonPath, eventually } = require('./helpers');

const t = require(testAddonPath);

const bytes = (...values) => Buffer.from(values);
const asArrays = (items) => items.map((item) => (Buffer.isBuffer(item) ? [...item] : item));

test('a native stream reaches for await as Buffers, empty chunks included, and is not pulled after its end', async () => {
  const { id, iterator } = t.scriptedStream([bytes(1, 2), Buffer.alloc(0), bytes(3)]);
  assert.equal(iterator[Symbol.asyncIterator](), iterator);
  assert.equal(iterator.next.name, 'next');
  assert.equal(iterator[Symbol.asyncIterator].name, '[Symbol.asyncIterator]');
  assert.equal(iterator.return.name, 'return');
  assert.deepEqual(Reflect.ownKeys(iterator), ['next', 'return', Symbol.asyncIterator]);
  // Iterators of other streams keep the two members only.
  assert.deepEqual(Reflect.ownKeys(t.numbers(1, -1)), ['next', Symbol.asyncIterator]);

  const chunks = [];
  for await (const chunk of iterator) chunks.push(chunk);
  assert.ok(chunks.every((chunk) => Buffer.isBuffer(chunk)));
  assert.deepEqual(asArrays(chunks), [[1, 2], [], [3]]);
  assert.deepEqual(t.streamProbe(id), { pulls: 4, ended: true, dropped: true });

  assert.deepEqual(await iterator.next(), { value: undefined, done: true });
  assert.deepEqual(await iterator.return(), { value: undefined, done: true });
  assert.equal(t.streamProbe(id).pulls, 4);

  const empty = t.scriptedStream([]);
  assert.deepEqual(await empty.iterator.next(), { value: undefined, done: true });
  assert.deepEqual(await empty.iterator.next(), { value: undefined, done: true });
  assert.equal(t.streamProbe(empty.id).pulls, 1);
});

test('a script writing into the Buffer of a chunk does not change the chunk the stream still shares', async () => {
  const size = 64 * 1024;
  const { iterator } = t.scriptedStream([Buffer.alloc(size, 1), bytes(2)], { repeat: 2 });
  const seen = [];
  for await (const chunk of iterator) {
    seen.push([chunk.length, chunk[0], chunk[chunk.length - 1]]);
    chunk.fill(9);
  }
  assert.deepEqual(seen, [[size, 1, 1], [1, 2, 2], [size, 1, 1], [1, 2, 2]]);
});

test('an error item rejects one next() with a plain Error, and the stream goes on', async () => {
  const { iterator } = t.scriptedStream([bytes(1), 'the disk went away', bytes(2)]);
  assert.deepEqual([...(await iterator.next()).value], [1]);
  const failure = await iterator.next().then(() => assert.fail('resolved'), (error) => error);
  assert.equal(failure.constructor, Error);
  assert.equal(failure.message, 'ByteStream chunk failed: request failed: the disk went away');
  assert.equal(failure.code, 'GenericFailure');
  assert.deepEqual([...(await iterator.next()).value], [2]);
  assert.deepEqual(await iterator.next(), { value: undefined, done: true });
});

test('overlapping and detached next() calls get different chunks, in call order', async () => {
  const { iterator } = t.scriptedStream([bytes(1), bytes(2), bytes(3)], { delayMs: 5 });
  const detached = iterator.next;
  const results = await Promise.all([iterator.next(), detached(), detached.call(undefined), iterator.next()]);
  assert.deepEqual(results.map((r) => (r.done ? 'end' : r.value[0])), [1, 2, 3, 'end']);
});

// Leaves a for-await loop over [1], [2], [3] after its first chunk: the scripted stream `id` has
// been pulled `pulls` times (once, unless chunks were at hand) and dropped, and the iterator
// answers the end from then on.
async function breakAfterFirst(iterator, id, pulls = 1) {
  for await (const chunk of iterator) {
    assert.deepEqual([...chunk], [1]);
    break;
  }
  assert.deepEqual(t.streamProbe(id), { pulls, ended: false, dropped: true });
  assert.deepEqual(await iterator.next(), { value: undefined, done: true });
  assert.equal(t.streamProbe(id).pulls, pulls);
}

test('leaving a for-await loop drops the native stream at once; later next() gives the end', async () => {
  const { id, iterator } = t.scriptedStream([bytes(1), bytes(2), bytes(3)]);
  await breakAfterFirst(iterator, id);

  // return() waits for the next() calls before it; those after it see the end.
  const queued = t.scriptedStream([bytes(1), bytes(2)], { delayMs: 5 });
  const [first, returned, after] = await Promise.all([
    queued.iterator.next(), queued.iterator.return(), queued.iterator.next(),
  ]);
  assert.deepEqual([...first.value], [1]);
  assert.deepEqual(returned, { value: undefined, done: true });
  assert.deepEqual(after, { value: undefined, done: true });
  assert.deepEqual(t.streamProbe(queued.id), { pulls: 1, ended: false, dropped: true });
});

test('chunks at hand cross together, yet each next() gets one, in order, and an error ends their run', async () => {
  const failed = (message) => ({ message: `ByteStream chunk failed: request failed: ${message}`, code: 'GenericFailure' });
  const { id, iterator } = t.scriptedStream([bytes(1), bytes(2), 'the disk went away', bytes(3)], { ready: true });
  assert.deepEqual([...(await iterator.next()).value], [1]);
  // That step took what was at hand up to the error item, and nothing after it.
  assert.equal(t.streamProbe(id).pulls, 3);
  assert.deepEqual([...(await iterator.next()).value], [2]);
  await assert.rejects(iterator.next(), failed('the disk went away'));
  assert.deepEqual([...(await iterator.next()).value], [3]);
  assert.deepEqual(await iterator.next(), { value: undefined, done: true });
  assert.deepEqual(t.streamProbe(id), { pulls: 5, ended: true, dropped: true });

  // Overlapping calls, return() among them: answered in call order across the items at hand.
  const cases = [
    [[bytes(1), bytes(2), 'broken', bytes(3)], ['next', 'next', 'next', 'next', 'next'], [1, 2, 'broken', 3, 'end']],
    [[bytes(1), bytes(2), bytes(3)], ['next', 'return', 'next'], [1, 'end', 'end']],
    [[bytes(1), bytes(2), bytes(3)], ['next', 'next', 'return', 'next'], [1, 2, 'end', 'end']],
  ];
  for (const [items, calls, expected] of cases) {
    const stream = t.scriptedStream(items, { ready: true });
    const settled = await Promise.allSettled(calls.map((call) => stream.iterator[call]()));
    const seen = settled.map((s) => (s.status === 'rejected' ? s.reason.message.split(': ').pop()
      : s.value.done ? 'end' : s.value.value[0]));
    assert.deepEqual(seen, expected, calls.join());
  }

  // Runs longer than one crossing: every chunk, its own size and in its place.
  const many = Array.from({ length: 300 }, (_, i) => Buffer.alloc(i % 7, i % 256));
  const read = [];
  for await (const chunk of t.scriptedStream(many, { ready: true }).iterator) read.push(chunk);
  assert.deepEqual(read, many);
});

test('leaving a for-await loop drops the chunks at hand with the stream', async () => {
  const { id, iterator } = t.scriptedStream([bytes(1), bytes(2), bytes(3)], { ready: true });
  await breakAfterFirst(iterator, id, 3);
});

// An async iterable whose next() answers each step in turn (a function: called, its result or
// throw is what next() does), counting calls of next() and return().
function steppedIterable(steps) {
  const calls = { next: 0, return: 0 };
  const iterator = {
    next() {
      const step = steps[Math.min(calls.next++, steps.length - 1)];
      return step();
    },
    return() {
      calls.return++;
      return Promise.resolve({ done: true });
    },
  };
  return { calls, iterable: { [Symbol.asyncIterator]: () => iterator } };
}

const chunk = (value) => () => Promise.resolve({ value, done: false });
const end = (value) => () => Promise.resolve({ value, done: true });
const typeRefused =
  'request failed: AsyncIterable next() rejected: GenericFailure, AsyncIterable chunk `value` must be Buffer / Uint8Array';

test('a JavaScript iterable is read step by step: Buffers, Uint8Arrays and views give their exact bytes', async () => {
  const backing = new Uint8Array([9, 4, 5, 9]);
  const cases = [
    { name: 'Buffer, Uint8Array, subarray view', steps: [chunk(bytes(1, 2)), chunk(Uint8Array.of(3)), chunk(backing.subarray(1, 3)), end()],
      items: [[1, 2], [3], [4, 5]], nextCalls: 4 },
    { name: 'done with a value ends without a chunk', steps: [end(bytes(7))], items: [], nextCalls: 1 },
    { name: 'no value or null is an empty chunk', steps: [() => Promise.resolve({ done: false }), chunk(null), chunk(undefined), end()],
      items: [[], [], []], nextCalls: 4 },
    { name: 'done left out counts as not done', steps: [() => Promise.resolve({ value: bytes(5) }), end()], items: [[5]], nextCalls: 2 },
    { name: 'a string value is refused, then the end', steps: [chunk(bytes(1)), chunk('text'), chunk(bytes(2))],
      items: [[1], { error: typeRefused }], nextCalls: 2, returns: 1 },
    { name: 'a number value is refused', steps: [chunk(5)], items: [{ error: typeRefused }], nextCalls: 1, returns: 1 },
    { name: 'a rejection, then the end', steps: [() => Promise.reject(new Error('boom'))],
      items: [{ error: /^request failed: AsyncIterable next\(\) rejected: GenericFailure, .*boom/ }], nextCalls: 1 },
    { name: 'a throwing next()', steps: [() => { throw new TypeError('no more'); }],
      items: [{ error: /^request failed: AsyncIterable next\(\) dispatch failed: PendingException, TypeError: no more/ }], nextCalls: 1 },
    { name: 'a next() that returns no promise', steps: [() => ({ value: bytes(1), done: false })],
      items: [{ error: /^request failed: AsyncIterable next\(\) dispatch failed: / }], nextCalls: 1 },
    { name: 'a done that is no boolean is refused', steps: [() => Promise.resolve({ done: 'yes', value: bytes(1) })],
      items: [{ error: /^request failed: AsyncIterable next\(\) rejected: BooleanExpected/ }], nextCalls: 1, returns: 1 },
    { name: 'a result that is no object is refused', steps: [() => Promise.resolve(undefined)],
      items: [{ error: /^request failed: AsyncIterable next\(\) rejected: / }], nextCalls: 1, returns: 1 },
    { name: 'a throwing getter is refused with what it threw',
      steps: [() => Promise.resolve({ get done() { throw new Error('getter broke'); } })],
      items: [{ error: /^request failed: AsyncIterable next\(\) rejected: .*getter broke/ }], nextCalls: 1, returns: 1 },
  ];
  for (const c of cases) {
    const { calls, iterable } = steppedIterable(c.steps);
    const report = await t.readIterable(iterable);
    assert.equal(report.ended, true, c.name);
    assert.equal(report.items.length, c.items.length, c.name);
    report.items.forEach((item, i) => {
      const expected = c.items[i];
      if (Array.isArray(expected)) {
        assert.ok(Buffer.isBuffer(item), c.name);
        assert.deepEqual([...item], expected, c.name);
      } else if (expected.error instanceof RegExp) {
        assert.match(item.error, expected.error, c.name);
      } else {
        assert.deepEqual(item, expected, c.name);
      }
    });
    assert.equal(calls.next, c.nextCalls, c.name);
    assert.equal(calls.return, c.returns ?? 0, c.name);
  }
});

test('an async generator is read to its end; a returned value ends it cleanly', async () => {
  async function* gen() {
    yield bytes(1, 2);
    yield Uint8Array.of(3);
    return 'x';
  }
  const report = await t.readIterable(gen());
  assert.deepEqual(report.items.map((item) => [...item]), [[1, 2], [3]]);
  assert.equal(report.ended, true);

  async function* refusing() {
    yield 'not bytes';
  }
  const refused = await t.readIterable(refusing());
  assert.deepEqual(refused, { items: [{ error: typeRefused }], ended: true });
});

test('a reader dropped before the end tells the iterator: a generator runs its finally, a file stream closes', async () => {
  let finallyRan = 0;
  async function* gen() {
    try {
      for (let i = 0; ; i++) yield bytes(i);
    } finally {
      finallyRan++;
    }
  }
  const report = await t.readIterable(gen(), 2);
  assert.deepEqual(report.items.map((item) => [...item]), [[0], [1]]);
  await eventually(() => finallyRan === 1);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-streams-'));
  try {
    const file = path.join(dir, 'content.bin');
    fs.writeFileSync(file, Buffer.alloc(1 << 20, 7));
    const stream = fs.createReadStream(file, { highWaterMark: 4096 });
    const closed = new Promise((resolve) => stream.on('close', resolve));
    const read = await t.readIterable(stream, 2);
    assert.deepEqual(read.items.map((item) => item.length), [4096, 4096]);
    await closed;
    assert.equal(stream.destroyed, true);

    // Read to its end, nothing more is asked of it.
    const whole = fs.createReadStream(file);
    assert.equal(await t.countIterable(whole), 1 << 20);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('an iterable relayed through a native stream: its bytes, a refused value as one rejection, its finally after break', async () => {
  async function* mixed() {
    yield bytes(1, 2);
    yield Uint8Array.of(3);
    yield new Uint8Array([0, 4, 0]).subarray(1, 2);
  }
  const chunks = [];
  for await (const chunk of t.relayIterable(mixed())) chunks.push(chunk);
  assert.ok(chunks.every((chunk) => Buffer.isBuffer(chunk)));
  assert.deepEqual(asArrays(chunks), [[1, 2], [3], [4]]);

  async function* refusing() {
    yield 'text';
    yield bytes(1);
  }
  const relayed = t.relayIterable(refusing());
  const failure = await relayed.next().then(() => assert.fail('resolved'), (error) => error);
  assert.equal(failure.constructor, Error);
  assert.equal(failure.message, `ByteStream chunk failed: ${typeRefused}`);
  assert.deepEqual(await relayed.next(), { value: undefined, done: true });

  let finallyRan = 0;
  async function* endless() {
    try {
      for (;;) yield bytes(1);
    } finally {
      finallyRan++;
    }
  }
  for await (const chunk of t.relayIterable(endless())) {
    assert.deepEqual([...chunk], [1]);
    break;
  }
  await eventually(() => finallyRan === 1);
});

test('a next() whose promise is collected unsettled ends the stream with one error', () => {
  const script = `
    const t = require(${JSON.stringify(testAddonPath)});
    const iterable = { [Symbol.asyncIterator]: () => ({ next: () => new Promise(() => {}) }) };
    let report;
    t.readIterable(iterable).then((r) => { report = r; });
    (function wait() {
      if (report) return console.log(JSON.stringify(report));
      gc();
      setTimeout(wait, 5);
    })();`;
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), {
    items: [{ error: 'request failed: AsyncIterable next() rejected: GenericFailure, oneshot canceled' }],
    ended: true,
  });
});

test('fetchStream hands out the stream of the store; leaving the loop drops it', async () => {
  const { id, store } = t.scriptedContentStore([bytes(1), bytes(2), bytes(3)]);
  const handle = { id: 'any', kind: 'data' };
  const iterator = await store.fetchStream(handle);
  assert.deepEqual(Reflect.ownKeys(iterator), ['next', 'return', Symbol.asyncIterator]);
  await breakAfterFirst(iterator, id);
});

test('a native stream body put into a store: read to its end when taken, dropped when refused', async () => {
  const memory = t.ContentStore.inMemory();
  const taken = await t.putStreamBody(memory, [bytes(1, 2), Buffer.alloc(0), bytes(3)], { size: 3 });
  assert.deepEqual({ ...taken, handle: undefined }, { droppedEarly: false, pulls: 4, handle: undefined });
  assert.deepEqual([...(await memory.fetchBytes(taken.handle))], [1, 2, 3]);

  const broken = await t.putStreamBody(memory, [bytes(1), 'the producer broke', bytes(2)], {});
  assert.deepEqual(broken, { error: 'request failed: the producer broke', droppedEarly: true, pulls: 2 });

  const { store } = t.scriptedContentStore([]);
  const refused = await t.putStreamBody(store, [bytes(1)], { size: 1 });
  assert.deepEqual(refused, { error: 'unsupported: ScriptedStore', droppedEarly: true, pulls: 0 });
});

test('workers terminated in the middle of streams in both directions leave the process working', async () => {
  const { Worker } = require('node:worker_threads');
  const body = `
    const t = require(${JSON.stringify(testAddonPath)});
    const { parentPort } = require('node:worker_threads');
    async function* endless() { for (;;) yield Buffer.alloc(1024, 1); }
    const stuck = { [Symbol.asyncIterator]: () => ({ next: () => new Promise(() => {}), return: () => ({}) }) };
    t.readIterable(stuck);
    const { iterator } = t.scriptedStream([Buffer.alloc(10)], { repeat: 1e6 });
    (async () => { for await (const chunk of iterator) void chunk; })();
    (async () => {
      let n = 0;
      for await (const chunk of t.relayIterable(endless())) if (++n === 100) parentPort.postMessage('streaming');
    })();`;
  for (let i = 0; i < 10; i++) {
    const worker = new Worker(body, { eval: true });
    await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
      worker.once('exit', (code) => reject(new Error(`worker exited with ${code} before streaming`)));
    });
    await new Promise((resolve) => setTimeout(resolve, i % 5));
    await worker.terminate();
  }
  async function* two() {
    yield bytes(1, 2);
  }
  const report = await t.readIterable(two());
  assert.deepEqual(report.items.map((item) => [...item]), [[1, 2]]);
});
