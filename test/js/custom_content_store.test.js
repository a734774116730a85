'use strict';
// ContentStore.custom: stores made of JavaScript callbacks. What each callback receives, how
// its promise is awaited, how the resolved values are decoded, the failure texts, and
// subclasses.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { addonPath, testAddonPath, eventually } = require('./helpers');

const { ContentStore } = require(addonPath);
const t = require(testAddonPath);

const HANDLE = { id: 'h1', kind: 'image' };

// A store whose callbacks record their calls and answer from `answers` (functions of the
// argument), with working defaults.
function recordingStore(answers = {}, Class = ContentStore) {
  const calls = [];
  const callback = (name, fallback) => function (...args) {
    calls.push({ name, self: this, args });
    return (answers[name] ?? fallback)(...args);
  };
  const options = {
    put: callback('put', async () => ({ id: 'p', kind: 'image' })),
    resolve: callback('resolve', async () => ({ type: 'url', url: 'https://x.test/a' })),
    fetchBytes: callback('fetchBytes', async () => Buffer.from('bytes')),
  };
  for (const name of ['fetchStream', 'delete']) {
    if (answers[name]) options[name] = callback(name);
  }
  return { store: Class.custom(options), calls };
}

async function collect(iterator) {
  const chunks = [];
  for await (const chunk of iterator) chunks.push(Buffer.from(chunk));
  return chunks;
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected a rejection');
}

test('custom() refuses options it cannot build a store from, at once', () => {
  const fn = async () => {};
  const cases = [
    [{}, 'Missing field `put`', 'InvalidArg'],
    [5, 'Missing field `put`', 'InvalidArg'],
    [{ put: fn, resolve: fn }, 'Missing field `fetchBytes`', 'InvalidArg'],
    [{ put: 5, resolve: fn, fetchBytes: fn },
      /^ContentStore\.custom: failed to build threadsafe function for `put`: \w+/, 'GenericFailure'],
    [{ put: fn, resolve: fn, fetchBytes: null },
      /^ContentStore\.custom: failed to build threadsafe function for `fetchBytes`: /, 'GenericFailure'],
    [{ put: fn, resolve: fn, fetchBytes: fn, fetchStream: null },
      /^ContentStore: failed to build streaming threadsafe function for `fetchStream`: /,
      'GenericFailure'],
    [{ put: fn, resolve: fn, fetchBytes: fn, delete: 'x' },
      /^ContentStore\.custom: failed to build threadsafe function for `delete`: /, 'GenericFailure'],
    [{ put: fn, resolve: fn, fetchBytes: fn, name: null },
      / on CustomContentStoreOptions\.name$/, 'StringExpected'],
  ];
  for (const [options, message, code] of cases) {
    assert.throws(() => ContentStore.custom(options), (error) => {
      if (typeof message === 'string') assert.equal(error.message, message);
      else assert.match(error.message, message);
      assert.equal(error.code, code);
      return true;
    }, JSON.stringify(options));
  }
  assert.throws(() => ContentStore.custom(undefined), / on CustomContentStoreOptions\.put$/);
});

test('callbacks get one snake_case argument with this = null, hint keys only when set', async () => {
  const { store, calls } = recordingStore({ delete: async () => 'ignored' });
  await store.put(Buffer.from([0, 7, 255]), {});
  await store.put('https://x.test/a.png', { mimeType: 'image/png', kind: 'image' });
  await store.put('/tmp/a b.txt', { displayName: 'a', byteSize: 3 });
  const handle = { id: 'h', kind: 'audio', mimeType: 'audio/wav', byteSize: 9, displayName: 'd' };
  await store.resolve(handle);
  await store.fetchBytes(HANDLE);
  assert.equal(await store.delete(HANDLE), undefined);

  for (const call of calls) {
    assert.equal(call.self, null);
    assert.equal(call.args.length, 1);
  }
  assert.deepEqual(calls.map((c) => [c.name, c.args[0]]), [
    ['put', [{ type: 'bytes', data: [0, 7, 255] }, {}]],
    ['put', [{ type: 'url', url: 'https://x.test/a.png' }, { mime_type: 'image/png', kind_hint: 'image' }]],
    ['put', [{ type: 'local_path', path: '/tmp/a b.txt' }, { display_name: 'a', byte_size: 3 }]],
    ['resolve', { id: 'h', kind: 'audio', mime_type: 'audio/wav', byte_size: 9, display_name: 'd' }],
    ['fetchBytes', HANDLE],
    ['delete', HANDLE],
  ]);
  assert.deepEqual(Object.keys(calls[0].args[0][0]), ['type', 'data']);
});

test('a callback that does not answer with a promise fails its call as a ProviderError', async () => {
  const cases = [
    ['returns a plain object', () => ({ id: 'x', kind: 'image' }),
      /^custom error: ContentStore `put` dispatch failed: \w+, Call the PromiseRaw::then failed$/],
    ['throws', () => { throw new Error('thrown'); },
      /^custom error: ContentStore `put` dispatch failed: PendingException, Error: thrown\n/],
    ['rejects', async () => { throw new Error('boom'); },
      /^custom error: ContentStore `put` raised: GenericFailure, Error: boom$/],
    ['resolves to a function', async () => () => {},
      /^custom error: ContentStore `put` raised: /],
  ];
  for (const [what, put, message] of cases) {
    const { store } = recordingStore({ put });
    const error = await rejection(store.put(Buffer.from('a'), {}));
    assert.equal(error.name, 'ProviderError', what);
    assert.equal(error.provider, 'custom', what);
    assert.match(error.message, message, what);
  }
  // A failed call leaves the store usable.
  let first = true;
  const { store } = recordingStore({
    put: async () => { if (first) { first = false; throw new Error('once'); } return HANDLE; },
  });
  await assert.rejects(store.put(Buffer.from('a'), {}), /raised: GenericFailure, Error: once/);
  assert.deepEqual(await store.put(Buffer.from('a'), {}), HANDLE);
});

test('resolved values are decoded per callback', async () => {
  const refused = (callback, text) => `custom error: ContentStore \`${callback}\` ${text}`;
  const handleFault = /^custom error: ContentStore `put` must return a ContentHandle: .+/;
  const sourceFault = /^custom error: ContentStore `resolve` must return a MediaSource object: .+/;
  const shape = (callback, got) =>
    refused(callback, `must return Buffer / Uint8Array / number[] (got ${got})`);
  const cases = [
    // put: a handle in wire form
    ['put', { id: 'a', kind: 'image', mime_type: 'image/png', byte_size: 4, display_name: 'n', x: 1 },
      { id: 'a', kind: 'image', mimeType: 'image/png', byteSize: 4, displayName: 'n' }],
    ['put', { id: 'a', kind: 'image', mimeType: 'image/png' }, { id: 'a', kind: 'image' }],
    ['put', { id: 'a', kind: 'data', mime_type: null }, { id: 'a', kind: 'data' }],
    ['put', ['a', 'font'], { id: 'a', kind: 'font' }],
    ['put', { id: 'a', kind: 'Image' }, handleFault],
    ['put', undefined, handleFault],
    ['put', { kind: 'image' }, handleFault],
    ['put', { id: 'a', kind: 'image', byte_size: -1 }, handleFault],
    // resolve: a media source
    ['resolve', { type: 'base64', data: 'aGk=' }, { type: 'base64', data: 'aGk=' }],
    ['resolve', { type: 'handle', handle: { id: 'z', kind: 'cad' } },
      { type: 'handle', handle: { id: 'z', kind: 'cad' } }],
    ['resolve', { type: 'provider_file', provider: 'openai', id: 'f' },
      { type: 'provider_file', provider: 'openai', id: 'f' }],
    ['resolve', { type: 'nope' }, sourceFault],
    ['resolve', null, sourceFault],
    ['resolve', { url: 'u' }, sourceFault],
    // fetchBytes: bytes in any accepted form
    ['fetchBytes', Buffer.from('hi'), [104, 105]],
    ['fetchBytes', new Uint8Array([1, 2, 3]).subarray(1), [2, 3]],
    ['fetchBytes', 'aGk=', [104, 105]],
    ['fetchBytes', '', []],
    ['fetchBytes', [104, 1.0], [104, 1]],
    ['fetchBytes', [], []],
    ['fetchBytes', { data: [104, 105] }, [104, 105]],
    ['fetchBytes', { type: 'Buffer', data: [104, 105] }, [104, 105]],
    ['fetchBytes', 'aGk', refused('fetchBytes', 'returned a string that is not valid base64: ')],
    ['fetchBytes', 'aGl=', refused('fetchBytes', 'returned a string that is not valid base64: ')],
    ['fetchBytes', 'aG k=', refused('fetchBytes', 'returned a string that is not valid base64: ')],
    ['fetchBytes', 'aGk_', refused('fetchBytes', 'returned a string that is not valid base64: ')],
    ['fetchBytes', [1, 256], refused('fetchBytes', 'returned array element out of u8 range')],
    ['fetchBytes', [1.5], refused('fetchBytes', 'returned array element out of u8 range')],
    ['fetchBytes', [-1], refused('fetchBytes', 'returned array element out of u8 range')],
    ['fetchBytes', ['1'], refused('fetchBytes', 'returned array element out of u8 range')],
    ['fetchBytes', { data: [300] },
      refused('fetchBytes', 'returned Buffer-shaped object with non-u8 data element')],
    ['fetchBytes', null, shape('fetchBytes', 'null')],
    ['fetchBytes', undefined, shape('fetchBytes', 'null')],
    ['fetchBytes', true, shape('fetchBytes', 'boolean')],
    ['fetchBytes', 7, shape('fetchBytes', 'number')],
    ['fetchBytes', {}, shape('fetchBytes', 'object')],
    ['fetchBytes', { data: 'aGk=' }, shape('fetchBytes', 'object')],
    // fetchStream: one chunk for bytes, nothing but an empty chunk for undefined
    ['fetchStream', undefined, [[]]],
    ['fetchStream', null, [[]]],
    ['fetchStream', Buffer.from('hi'), [[104, 105]]],
    ['fetchStream', new Uint8Array([9]), [[9]]],
    ['fetchStream', 'aGk=', [[104, 105]]],
    ['fetchStream', { data: [1] }, [[1]]],
    ['fetchStream', [1, 256], /^custom error: ContentStore `fetchStream` raised: GenericFailure, .*custom error: ContentStore `fetchStream` returned array element out of u8 range/],
    ['fetchStream', 5, /^custom error: ContentStore `fetchStream` raised: .*\(got number\)/],
  ];
  for (const [callback, resolved, expected] of cases) {
    const { store } = recordingStore({ [callback]: async () => resolved });
    const what = `${callback} resolving to ${JSON.stringify(resolved)}`;
    const running = {
      put: () => store.put(Buffer.from('a'), {}),
      resolve: () => store.resolve(HANDLE),
      fetchBytes: async () => [...await store.fetchBytes(HANDLE)],
      fetchStream: async () => (await collect(await store.fetchStream(HANDLE))).map((c) => [...c]),
    }[callback];
    if (typeof expected === 'string' || expected instanceof RegExp) {
      const error = await rejection(running());
      assert.equal(error.name, 'ProviderError', what);
      if (typeof expected === 'string') assert.ok(error.message.startsWith(expected), `${what}: ${error.message}`);
      else assert.match(error.message, expected, what);
    } else {
      assert.deepEqual(await running(), expected, what);
    }
  }
});

test('a large array answer converts element by element', async () => {
  const bytes = Array.from({ length: 1 << 20 }, (_, i) => i & 0xff);
  const { store } = recordingStore({ fetchBytes: async () => bytes });
  const fetched = await store.fetchBytes(HANDLE);
  assert.equal(fetched.length, bytes.length);
  assert.equal(fetched[4097], 1);
});

test('defaults: metadata asks resolve, no delete calls nothing, no fetchStream gives one chunk', async () => {
  const { store, calls } = recordingStore({ fetchBytes: async () => Buffer.from('whole') });
  const handle = { id: 'm', kind: 'video', mimeType: 'video/mp4' };
  assert.deepEqual(await store.metadata(handle), handle);
  assert.deepEqual(calls.map((c) => c.name), ['resolve']);
  assert.equal(await store.delete(handle), undefined);
  assert.equal(calls.length, 1);
  const chunks = await collect(await store.fetchStream(handle));
  assert.deepEqual(chunks.map(String), ['whole']);
  assert.deepEqual(calls.map((c) => c.name), ['resolve', 'fetchBytes']);

  const failing = recordingStore({ resolve: async () => { throw new Error('unknown'); } }).store;
  await assert.rejects(failing.metadata(handle), /ContentStore `resolve` raised: GenericFailure, Error: unknown/);
});

test('100 concurrent puts each settle with their own handle', async () => {
  const { store } = recordingStore({
    put: ([body]) => new Promise((resolve) =>
      setTimeout(() => resolve({ id: String(body.data[0]), kind: 'data' }), Math.random() * 20)),
  });
  const handles = await Promise.all(
    Array.from({ length: 100 }, (_, i) => store.put(Buffer.from([i]), {})));
  assert.deepEqual(handles.map((h) => h.id), Array.from({ length: 100 }, (_, i) => String(i)));
});

test('a promise that never settles rejects its call once collected', async () => {
  const { store } = recordingStore({ fetchBytes: () => new Promise(() => {}) });
  let outcome;
  store.fetchBytes(HANDLE).then(() => { outcome = 'resolved'; }, (error) => { outcome = error; });
  await eventually(() => outcome !== undefined);
  assert.equal(outcome.name, 'ProviderError');
  assert.equal(outcome.message,
    'custom error: ContentStore `fetchBytes` raised: GenericFailure, oneshot canceled');
});

test('a body above 32 MiB reaches put as a stream of 1 MiB chunks', async () => {
  const size = 65 * 1024 * 1024;
  const body = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4096) body[i] = (i >>> 12) & 0xff;
  let seen;
  const { store } = recordingStore({
    put: async ([streamed, hint]) => {
      const { type, sizeHint, stream } = streamed;
      let total = 0;
      let chunks = 0;
      let sample = 0;
      for await (const chunk of stream) {
        total += chunk.length;
        chunks += 1;
        sample = (sample + chunk[chunk.length - 4096]) & 0xffff;
      }
      seen = { type, sizeHint, keys: Object.keys(streamed), hint, total, chunks, sample };
      return { id: 'big', kind: 'data' };
    },
  });
  assert.deepEqual(await store.put(body, { kind: 'data' }), { id: 'big', kind: 'data' });
  let expected = 0;
  for (let c = 1; c <= 65; c++) expected = (expected + body[c * 1024 * 1024 - 4096]) & 0xffff;
  assert.deepEqual(seen, {
    type: 'stream', sizeHint: size, keys: ['type', 'stream', 'sizeHint'], hint: { kind_hint: 'data' },
    total: size, chunks: 65, sample: expected,
  });
});

test('a body one byte above 32 MiB is already a stream, its last chunk that byte', async () => {
  const size = 32 * 1024 * 1024 + 1;
  let seen;
  const { store } = recordingStore({
    put: async ([streamed]) => {
      const lengths = [];
      for await (const chunk of streamed.stream) lengths.push(chunk.length);
      seen = { type: streamed.type, count: lengths.length, last: lengths.at(-1) };
      return { id: 'edge', kind: 'data' };
    },
  });
  await store.put(Buffer.alloc(size), {});
  assert.deepEqual(seen, { type: 'stream', count: 33, last: 1 });
});

test('a native stream body reaches put as a stream, and is dropped when put stops reading', async () => {
  const seen = [];
  const store = t.ContentStore.custom({
    put: async ([{ type, stream, sizeHint }, hint]) => {
      const chunks = [];
      for await (const chunk of stream) {
        chunks.push([...chunk]);
        if (chunks.length === 2) break;
      }
      seen.push({ type, sizeHint, hint, chunks });
      return { id: 's', kind: 'data' };
    },
    resolve: async () => null,
    fetchBytes: async () => [],
  });
  const chunks = [Buffer.from([1]), Buffer.from([2, 3]), Buffer.from([4])];
  assert.deepEqual(await t.putStreamBody(store, chunks, { size: 4 }),
    { handle: { id: 's', kind: 'data' }, droppedEarly: true, pulls: 2 });
  assert.deepEqual(await t.putStreamBody(store, chunks.slice(0, 1), {}),
    { handle: { id: 's', kind: 'data' }, droppedEarly: false, pulls: 2 });
  assert.deepEqual(seen, [
    { type: 'stream', sizeHint: 4, hint: {}, chunks: [[1], [2, 3]] },
    { type: 'stream', sizeHint: null, hint: {}, chunks: [[1]] },
  ]);
});

test('fetchStream may answer with an async iterable', async () => {
  const { store } = recordingStore({
    fetchStream: async () => (async function* () {
      yield Buffer.from('ab');
      yield new Uint8Array([99]);
    })(),
  });
  assert.deepEqual((await collect(await store.fetchStream(HANDLE))).map(String), ['ab', 'c']);
});

test('custom() on a subclass makes an instance of it whose methods reach the callbacks', async () => {
  class Logged extends ContentStore {
    async put(body, options) { return { ...(await super.put(body, options)), logged: true }; }
  }
  const { store, calls } = recordingStore({}, Logged);
  assert.ok(store instanceof Logged);
  assert.deepEqual(await store.put(Buffer.from('a'), {}), { id: 'p', kind: 'image', logged: true });
  assert.deepEqual([...await store.fetchBytes(HANDLE)], [...Buffer.from('bytes')]);
  assert.deepEqual(calls.map((c) => c.name), ['put', 'fetchBytes']);

  const bare = new Logged();
  await assert.rejects(bare.fetchBytes(HANDLE),
    { message: 'ContentStore subclass must override `fetchBytes()` (called the base-class default)' });
});

test('a custom store stays collectable while its callbacks live on', async () => {
  const registry = new FinalizationRegistry((name) => collected.add(name));
  const collected = new Set();
  const options = { put: async () => HANDLE, resolve: async () => null, fetchBytes: async () => [] };
  (() => {
    const store = ContentStore.custom(options);
    registry.register(store, 'store');
  })();
  await eventually(() => collected.has('store'));
});

test('workers torn down mid-call leave the process and the main store working', () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const addon = ${JSON.stringify(addonPath)};
    const workerSource = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const { ContentStore } = require(workerData);
      const later = (ms, value) => new Promise((resolve) => setTimeout(() => resolve(value), ms));
      const store = ContentStore.custom({
        put: async ([body]) => later(body.data.length, { id: 'p', kind: 'data' }),
        resolve: async () => null,
        fetchBytes: () => new Promise(() => {}),
        fetchStream: async () => (async function* () { for (;;) yield await later(1, Buffer.alloc(8)); })(),
      });
      const handle = { id: 'h', kind: 'data' };
      store.fetchBytes(handle).catch(() => {});
      store.fetchStream(handle).then(async (it) => { for await (const c of it) void c; }).catch(() => {});
      for (let i = 0; i < 50; i++) store.put(Buffer.alloc(i % 10), {}).catch(() => {});
      parentPort.postMessage('ready');\`;
    async function oneWorker(delay) {
      const worker = new Worker(workerSource, { eval: true, workerData: addon });
      await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
      await new Promise((resolve) => setTimeout(resolve, delay));
      await worker.terminate();
    }
    (async () => {
      for (let round = 0; round < 3; round++) await Promise.all([oneWorker(0), oneWorker(3), oneWorker(8)]);
      const { ContentStore } = require(addon);
      const store = ContentStore.custom({
        put: async () => ({ id: 'main', kind: 'data' }), resolve: async () => null, fetchBytes: async () => [1],
      });
      console.log((await store.put(Buffer.from('x'), {})).id, [...await store.fetchBytes({ id: 'main', kind: 'data' })]);
    })().catch((e) => { console.error(e); process.exit(1); });`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), 'main [ 1 ]');
});
