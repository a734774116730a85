'use strict';
// ContentStore: the factories, the six methods over each built-in store, argument conversion and
// its errors, and what a `put` keeps of a Buffer.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { addonPath } = require('./helpers');
const { startFakeFileApi, syntheticBytes } = require('./fake_file_api');

const v = require(addonPath);
const { ContentStore } = v;

function tempDir(ctx) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-content-'));
  ctx.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const handleKeys = new Set(['id', 'kind', 'mimeType', 'byteSize', 'displayName']);
function assertHandle(handle, expected) {
  for (const key of Object.keys(handle)) assert.ok(handleKeys.has(key), `unexpected key ${key}`);
  assert.deepEqual(Object.keys(handle).slice(0, 2), ['id', 'kind']);
  for (const [key, value] of Object.entries(expected)) assert.deepEqual(handle[key], value, key);
}

// Resolves once `predicate()` (which may be async) holds; fails after `ms`.
async function until(predicate, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error('condition not reached in time');
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

async function collect(iterator) {
  const chunks = [];
  for await (const chunk of iterator) chunks.push(chunk);
  return chunks;
}

// How many descriptors of this process are open on `file`.
function descriptorsOn(file) {
  return fs.readdirSync('/proc/self/fd').filter((fd) => {
    try {
      return fs.readlinkSync(`/proc/self/fd/${fd}`) === file;
    } catch {
      return false;
    }
  }).length;
}

const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');

test('factories called on a subclass give instances of the subclass over their store', async (ctx) => {
  class Mine extends ContentStore {
    hello() { return 'mine'; }
  }
  const dir = tempDir(ctx);
  const made = [
    Mine.inMemory(), Mine.localFile(path.join(dir, 'a', 'b')), Mine.falStorage(''),
    Mine.geminiFiles('k'), Mine.openaiFiles('k', null), Mine.anthropicFiles('k', undefined),
  ];
  for (const store of made) {
    assert.ok(store instanceof Mine);
    assert.equal(store.hello(), 'mine');
  }
  assert.ok(fs.statSync(path.join(dir, 'a', 'b')).isDirectory());
  const handle = await made[0].put(Buffer.from('hi'), {});
  assert.deepEqual(await made[0].fetchBytes(handle), Buffer.from('hi'));
  assert.ok(ContentStore.inMemory() instanceof ContentStore);
});

test('a subclass overriding one method gets the base-class default for the others', async () => {
  class OnlyPut extends ContentStore {
    async put() { return { id: 'x', kind: 'other' }; }
  }
  const store = new OnlyPut();
  assert.deepEqual(await store.put(5), { id: 'x', kind: 'other' });
  const handle = { id: 'x', kind: 'other' };
  for (const method of ['resolve', 'fetchBytes', 'metadata', 'delete']) {
    await assert.rejects(store[method](handle), {
      code: 'GenericFailure',
      message: `ContentStore subclass must override \`${method}()\` (called the base-class default)`,
    });
  }
  await assert.rejects(new ContentStore().put(Buffer.from('a'), {}),
    { message: 'ContentStore subclass must override `put()` (called the base-class default)' });
  assert.throws(() => new ContentStore().fetchStream(handle), {
    code: 'GenericFailure',
    message: 'ContentStore subclass must override `fetchStream()` (called the base-class default)',
  });
});

test('bad arguments throw at once, before any promise', (ctx) => {
  const store = ContentStore.inMemory();
  const buf = Buffer.from('x');
  const file = path.join(tempDir(ctx), 'plain');
  fs.writeFileSync(file, 'x');
  const cases = [
    [() => store.put(5, {}), { code: 'InvalidArg', message: 'Value is none of these types `Buffer`, `String`, ' }],
    [() => store.put(buf), { message: 'Failed to get property with field `mimeType` on PutOptions.mimeType' }],
    [() => store.put(buf, { kind: 'Image' }),
      { code: 'InvalidArg', message: 'value `Image` does not match any variant of enum `JsContentKind` on PutOptions.kind' }],
    [() => store.put(buf, { kind: null }),
      { message: /^Failed to convert napi value into enum `JsContentKind`\. .* on PutOptions\.kind$/ }],
    [() => store.put(buf, { mimeType: 5 }), { message: / on PutOptions\.mimeType$/ }],
    [() => store.put(buf, { byteSize: -1 }), { code: 'InvalidArg', message: / on PutOptions\.byteSize$/ }],
    [() => store.resolve({ id: 'a' }), { code: 'InvalidArg', message: 'Missing field `kind`' }],
    [() => store.resolve({ id: null, kind: 'image' }), { code: 'InvalidArg', message: 'Missing field `id`' }],
    [() => store.fetchBytes({ id: 'a', kind: 'Image' }), { message: / on JsContentHandle\.kind$/ }],
    [() => store.metadata({ id: 'a', kind: 'image', byteSize: -2 }),
      { code: 'InvalidArg', message: / on JsContentHandle\.byteSize$/ }],
    [() => store.fetchStream(undefined), { message: /JsContentHandle\.id$/ }],
    [() => new ContentStore().delete(undefined), { message: /JsContentHandle\.id$/ }],
    // Methods carry their class's signature: the engine refuses foreign receivers before the call.
    [() => store.put.call({}, buf, {}), { name: 'TypeError', message: 'Illegal invocation' }],
    [() => store.fetchStream.call(Object.create(ContentStore.prototype), { id: 'a', kind: 'image' }),
      { name: 'TypeError', message: 'Illegal invocation' }],
    [() => ContentStore.localFile(file),
      (e) => e instanceof v.VornekError && e.message.startsWith(`request failed: LocalFileContentStore: failed to create root '${file}': `)],
    [() => ContentStore.localFile(5), { message: /String/ }],
    [() => ContentStore.openaiFiles('k', 5), { message: /String/ }],
  ];
  for (const [call, expected] of cases) assert.throws(call, expected, call.toString());
});

test('an API key of the wrong type is named by its type, never shown', () => {
  const key = Buffer.from('sk-SECRET-123');
  for (const factory of ['falStorage', 'geminiFiles', 'openaiFiles', 'anthropicFiles']) {
    for (const wrong of [key, { key: 'sk-SECRET-123' }, ['sk-SECRET-123']]) {
      let error;
      try {
        ContentStore[factory](wrong);
      } catch (e) {
        error = e;
      }
      assert.ok(error, factory);
      assert.match(error.message, /type `Object`/);
      assert.doesNotMatch(`${error.message} ${error.stack} ${JSON.stringify(error)}`, /SECRET/);
    }
  }
});

test('in memory: bytes, URLs and paths in, handles with only what is known out', async () => {
  const store = ContentStore.inMemory();
  const image = await store.put(png, { mimeType: 'image/png', displayName: 'dot.png' });
  assertHandle(image, { kind: 'image', mimeType: 'image/png', byteSize: png.length, displayName: 'dot.png' });
  assert.deepEqual(await store.resolve(image), { type: 'base64', data: png.toString('base64') });
  assert.deepEqual(await store.fetchBytes(image), png);
  assert.deepEqual(await store.metadata(image), image);

  const bare = await store.put(Buffer.from('plain words'), {});
  assert.deepEqual(Object.keys(bare).filter((k) => bare[k] === undefined), []);
  assert.ok(!('displayName' in bare));

  const url = await store.put('file:///no/such', { kind: 'document', byteSize: 2 ** 53 + 2 });
  assertHandle(url, { kind: 'document' });
  assert.deepEqual(await store.resolve(url), { type: 'url', url: 'file:///no/such' });
  assert.equal((await store.metadata(url)).byteSize, 2 ** 53 + 2);
  await assert.rejects(store.fetchBytes(url), (e) => e instanceof v.UnsupportedError);
  const local = await store.put('relative/path.txt', {});
  assert.deepEqual(await store.resolve(local), { type: 'file', path: 'relative/path.txt' });
  assert.deepEqual((await store.resolve(await store.put('://', {}))).type, 'url');

  assert.equal(await store.delete(image), undefined);
  await assert.rejects(store.fetchBytes(image), (e) => e instanceof v.VornekError && /not found/.test(e.message));
});

test('a Buffer given to put is copied during the call', async () => {
  const store = ContentStore.inMemory();
  const original = Buffer.alloc(4096, 7);
  const changed = Buffer.from(original);
  const putting = store.put(changed, {});
  changed.fill(0);
  assert.deepEqual(await store.fetchBytes(await putting), original);

  const moved = Buffer.from(new Uint8Array(original).buffer);
  const moving = store.put(moved, {});
  structuredClone(moved.buffer, { transfer: [moved.buffer] });
  assert.equal(moved.length, 0);
  assert.deepEqual(await store.fetchBytes(await moving), original);
});

test('a worker that puts and ends at once leaves the process sound', async () => {
  for (let round = 0; round < 4; round++) {
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { ContentStore } = require(workerData);
      const store = ContentStore.inMemory();
      for (let i = 0; i < 8; i++) store.put(Buffer.alloc(1 << 20, i), {});
      parentPort.postMessage('sent');
      process.exit(0);`, { eval: true, workerData: addonPath });
    const code = await new Promise((resolve, reject) => {
      worker.once('error', reject);
      worker.once('exit', resolve);
    });
    assert.equal(code, 0);
  }
  const store = ContentStore.inMemory();
  assert.deepEqual(await store.fetchBytes(await store.put(Buffer.from('still here'), {})), Buffer.from('still here'));
});

test('local files: written, adopted and refused bodies; ids cannot leave the root', async (ctx) => {
  const dir = tempDir(ctx);
  const root = path.join(dir, 'root');
  const store = ContentStore.localFile(root);
  const written = await store.put(png, { displayName: 'dot.png' });
  assertHandle(written, { kind: 'image', mimeType: 'image/png', byteSize: png.length, displayName: 'dot.png' });
  const source = await store.resolve(written);
  assert.equal(source.type, 'file');
  assert.equal(path.dirname(source.path), root);
  assert.deepEqual(fs.readFileSync(source.path), png);
  assert.deepEqual(await store.fetchBytes(written), png);
  assertHandle(await store.metadata(written), { id: written.id, kind: 'image' });

  const mine = path.join(dir, 'mine.txt');
  fs.writeFileSync(mine, 'my own words');
  const adopted = await store.put(mine, {});
  assert.deepEqual(await store.resolve(adopted), { type: 'file', path: mine });
  assert.deepEqual(await store.fetchBytes(adopted), Buffer.from('my own words'));

  await assert.rejects(store.put('https://example.invalid/x', {}),
    (e) => e instanceof v.UnsupportedError && e.message.includes('LocalFileContentStore: only Bytes and LocalPath'));
  await assert.rejects(store.fetchBytes({ id: '../x', kind: 'other' }),
    (e) => e instanceof v.VornekError && e.message.includes("handle '../x' not found"));

  await store.delete(written);
  await store.delete(adopted);
  assert.ok(!fs.existsSync(source.path));
  assert.ok(fs.existsSync(mine), 'an adopted file stays');
});

// Each file service on the fake: put, resolve, fetchBytes, metadata, delete and the requests
// they made.
test('OpenAI files: upload, download, delete and failures', async (ctx) => {
  const api = await startFakeFileApi(ctx);
  const store = ContentStore.openaiFiles('sk-test', api.base.openai);
  const handle = await store.put(png, { displayName: 'dot.png' });
  assertHandle(handle, { id: 'file-1', kind: 'image', mimeType: 'image/png', byteSize: png.length, displayName: 'dot.png' });
  assert.deepEqual(await store.resolve(handle), { type: 'provider_file', provider: 'openai', id: 'file-1' });
  assert.deepEqual(await store.fetchBytes(handle), png);
  assert.deepEqual(await store.metadata(handle), handle);
  await store.delete(handle);
  const [upload, download, removal] = await api.requests();
  assert.equal(upload.headers.authorization, 'Bearer sk-test');
  assert.deepEqual(upload.parts.map((p) => [p.name, p.filename ?? null]), [['purpose', null], ['file', 'dot.png']]);
  assert.equal(download.path, '/openai/v1/files/file-1/content');
  assert.deepEqual([removal.method, removal.path], ['DELETE', '/openai/v1/files/file-1']);

  await assert.rejects(store.put('https://example.invalid/a.png', {}), (e) => e instanceof v.UnsupportedError);
  await assert.rejects(store.fetchBytes({ id: '../x', kind: 'other' }),
    (e) => e instanceof v.ProviderError && e.status === 404);
  assert.equal((await api.requests()).at(-1).path, '/openai/v1/files/..%2Fx/content');

  await api.fail({ method: 'POST', path: '/openai/v1/files', status: 401 });
  await assert.rejects(store.put(png, {}), (e) => e instanceof v.AuthError);
  await api.fail({ method: 'POST', path: '/openai/v1/files', status: 500, headers: { 'x-request-id': 'req-9' } });
  await assert.rejects(store.put(png, {}), (e) => e instanceof v.ProviderError && e.provider === 'openai' &&
    e.status === 500 && e.endpoint === `${api.base.openai}/files` && e.requestId === 'req-9');
});

test('Anthropic files: handles of the store own, mapped to the service ids', async (ctx) => {
  const api = await startFakeFileApi(ctx);
  const store = ContentStore.anthropicFiles('ak', api.base.anthropic);
  const handle = await store.put(Buffer.from('%PDF-1.4 tiny'), { mimeType: 'application/pdf' });
  assert.match(handle.id, /^vornek_[0-9a-f]{16}$/);
  assertHandle(handle, { kind: 'document', mimeType: 'application/pdf' });
  assert.deepEqual(await store.resolve(handle), { type: 'provider_file', provider: 'anthropic', id: 'file_1' });
  assert.deepEqual(await store.fetchBytes(handle), Buffer.from('%PDF-1.4 tiny'));
  assert.deepEqual(Buffer.concat(await collect(await store.fetchStream(handle))), Buffer.from('%PDF-1.4 tiny'));
  await store.delete(handle);
  const requests = await api.requests();
  assert.equal(requests[0].headers['x-api-key'], 'ak');
  assert.equal(requests[0].headers['anthropic-beta'], 'files-api-2025-04-14');
  assert.deepEqual(requests.map((r) => `${r.method} ${r.path}`), ['POST /anthropic/v1/files',
    'GET /anthropic/v1/files/file_1/content', 'GET /anthropic/v1/files/file_1/content', 'DELETE /anthropic/v1/files/file_1']);
  await assert.rejects(store.resolve(handle), /not found/);

  await api.fail({ method: 'POST', path: '/anthropic/v1/files', status: 500, headers: { 'x-request-id': 'r5' } });
  await assert.rejects(store.put(png, {}), (e) => e instanceof v.ProviderError && e.status === 500 &&
    e.provider === 'anthropic_files' && e.endpoint === `${api.base.anthropic}/files`);
});

test('Gemini files: upload and delete; no download', async (ctx) => {
  const api = await startFakeFileApi(ctx);
  const store = ContentStore.geminiFiles('gk', api.base.gemini);
  const handle = await store.put(png, { displayName: 'dot.png' });
  assertHandle(handle, { id: `${api.base.gemini}/v1beta/files/g1`, kind: 'image', byteSize: png.length, displayName: 'dot.png' });
  assert.deepEqual(await store.resolve(handle), { type: 'provider_file', provider: 'gemini', id: handle.id });
  await assert.rejects(store.fetchBytes(handle),
    (e) => e instanceof v.UnsupportedError && e.message.includes('GeminiFilesStore::fetch_bytes is not supported'));
  await store.delete(handle);
  const requests = await api.requests();
  assert.equal(requests[0].headers['x-goog-api-key'], 'gk');
  assert.deepEqual(requests.map((r) => `${r.method} ${r.path}`),
    ['POST /gemini/upload/v1beta/files?uploadType=multipart', 'DELETE /gemini/v1beta/files/g1']);
  await api.fail({ method: 'POST', path: '/gemini/upload/v1beta/files', status: 401 });
  await assert.rejects(store.put(png, {}), (e) => e instanceof v.AuthError);
});

test('fal storage: uploads answered by their public URL, fetched without the key', async (ctx) => {
  const api = await startFakeFileApi(ctx);
  const store = ContentStore.falStorage('fk', api.base.fal);
  const handle = await store.put(png, {});
  assertHandle(handle, { id: `${api.base.fal}/files/f1`, kind: 'image', mimeType: 'image/png' });
  assert.deepEqual(await store.resolve(handle), { type: 'url', url: handle.id });
  assert.deepEqual(await store.fetchBytes(handle), png);
  assert.deepEqual(Buffer.concat(await collect(await store.fetchStream(handle))), png);
  await store.delete(handle);
  const requests = await api.requests();
  assert.deepEqual(requests.map((r) => `${r.method} ${r.path}`),
    ['POST /fal/storage/upload/initiate', 'PUT /fal/upload/f1', 'GET /fal/files/f1', 'GET /fal/files/f1']);
  assert.equal(requests[0].headers.authorization, 'Key fk');
  assert.equal(requests[2].headers.authorization, undefined);
  const url = await store.put('https://cdn.example/x.png', {});
  assert.equal(url.id, 'https://cdn.example/x.png');
  assert.equal((await api.requests()).length, 4, 'a URL is recorded, not fetched');
});

test('fetchStream: the content in the store chunks, failures before the first chunk rejecting', async (ctx) => {
  const memory = ContentStore.inMemory();
  const image = await memory.put(png, {});
  assert.deepEqual(await collect(await memory.fetchStream(image)), [png]);
  assert.deepEqual(await collect(await memory.fetchStream(await memory.put(Buffer.alloc(0), {}))), [Buffer.alloc(0)]);
  await assert.rejects(memory.fetchStream({ id: 'nope', kind: 'other' }), /handle 'nope' not found/);

  const local = ContentStore.localFile(tempDir(ctx));
  const content = syntheticBytes(0, 10000);
  const chunks = await collect(await local.fetchStream(await local.put(content, {})));
  assert.deepEqual(chunks.map((c) => c.length), [4096, 4096, 1808]);
  assert.deepEqual(Buffer.concat(chunks), content);

  const gemini = ContentStore.geminiFiles('k', 'http://127.0.0.1:9');
  await assert.rejects(gemini.fetchStream({ id: 'files/x', kind: 'image' }), (e) => e instanceof v.UnsupportedError);
});

test('fetchStream of a local file: leaving the loop closes the file', async (ctx) => {
  const store = ContentStore.localFile(tempDir(ctx));
  const handle = await store.put(syntheticBytes(0, 1 << 20), {});
  const { path: file } = await store.resolve(handle);
  for await (const chunk of await store.fetchStream(handle)) {
    assert.equal(chunk.length, 4096);
    assert.equal(descriptorsOn(file), 1);
    break;
  }
  await until(() => descriptorsOn(file) === 0);
});

test('fetchStream over HTTP: any size as it arrives, a cut body, a download left early', async (ctx) => {
  const api = await startFakeFileApi(ctx);
  const openai = ContentStore.openaiFiles('k', api.base.openai);
  const size = 5_000_000;
  let offset = 0;
  for await (const chunk of await openai.fetchStream({ id: `big-${size}`, kind: 'data' })) {
    assert.ok(chunk.equals(syntheticBytes(offset, chunk.length)), `bytes at ${offset}`);
    offset += chunk.length;
  }
  assert.equal(offset, size);

  // A body cut short ends the loop with the transport's failure, after the bytes that came.
  const fal = ContentStore.falStorage('k', api.base.fal);
  for (const [store, id, text] of [
    [openai, 'cut-100000-30000', /request failed/],
    [fal, `${api.base.fal}/files/cut-100000-30000`, /FalStorageStore: stream read error: /],
  ]) {
    let received = 0;
    await assert.rejects(async () => {
      for await (const chunk of await store.fetchStream({ id, kind: 'data' })) received += chunk.length;
    }, text);
    assert.ok(received <= 30000, `${received} bytes`);
  }

  const long = `big-${200 * 1024 * 1024}`;
  for await (const chunk of await openai.fetchStream({ id: long, kind: 'data' })) {
    assert.ok(chunk.length > 0);
    break;
  }
  await until(async () => (await api.downloads()).some((d) => d.path.includes(long) && d.closedEarly));
  const [left] = (await api.downloads()).filter((d) => d.path.includes(long));
  assert.ok(left.sent < left.size / 2, `${left.sent} of ${left.size} bytes sent`);
});
