'use strict';
// EmbeddingModel (constructor-made and cloud-factory instances) and usage metering of its calls
// through UsageEmitter, NoopUsageEmitter and UsageRecordingEmbeddingModel, against a fake vendor
// on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const { addonPath, testAddonPath } = require('./helpers');
const { startFakeVendor, errorReplies } = require('./fake_vendor');
const { usageEvents } = require('./usage_events');

const v = require(addonPath);
const { EmbeddingModel, UsageEmitter, NoopUsageEmitter, UsageRecordingEmbeddingModel } = v;

const helpersPath = path.join(__dirname, 'helpers.js');
const runId = '3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b';

// An embeddings reply listing its vectors in the reverse of their `index` order.
function embeddingsReply({ usage } = {}) {
  return {
    json: {
      object: 'list',
      model: 'served-model',
      data: [
        { object: 'embedding', index: 1, embedding: [0.5, -2] },
        { object: 'embedding', index: 0, embedding: [0.1, 3] },
      ],
      ...(usage ? { usage } : {}),
    },
  };
}

const mustOverride = (e) =>
  e.constructor === Error && e.message === 'subclass must override embed()' && e.code === 'GenericFailure';

test('a constructor-made model answers its config and has no native embed', async () => {
  const rows = [
    { args: [], modelId: '', dimensions: 0 },
    { args: [null], modelId: '', dimensions: 0 },
    { args: [{}], modelId: '', dimensions: 0 },
    { args: [{ modelId: 'm', dimensions: 3, baseUrl: 'http://127.0.0.1:1' }], modelId: 'm', dimensions: 3 },
    { args: [{ modelId: null, dimensions: null, baseUrl: null }], modelId: '', dimensions: 0 },
    { args: [{ modelId: '', dimensions: 0 }], modelId: '', dimensions: 0 },
  ];
  for (const row of rows) {
    const model = new EmbeddingModel(...row.args);
    assert.equal(model.modelId, row.modelId, JSON.stringify(row.args));
    assert.equal(model.dimensions, row.dimensions, JSON.stringify(row.args));
    await assert.rejects(model.embed(['a', 'b']), mustOverride);
  }
});

test('constructor and embed argument failures are thrown at once', () => {
  const rows = [
    { make: () => new EmbeddingModel({ dimensions: 'x' }),
      message: 'Failed to convert napi value String into rust type `u32` on EmbeddingModelConfig.dimensions' },
    { make: () => new EmbeddingModel({ modelId: 5 }), message: / on EmbeddingModelConfig\.modelId$/ },
    { make: () => new EmbeddingModel({ baseUrl: {} }), message: / on EmbeddingModelConfig\.baseUrl$/ },
    { make: () => EmbeddingModel(), message: "Class constructor EmbeddingModel cannot be invoked without 'new'" },
    { make: () => new EmbeddingModel().embed('not a list'), message: 'Failed to get Array length' },
    { make: () => new EmbeddingModel().embed([1]), message: 'Failed to convert JavaScript value `Number 1 ` into rust type `String`' },
  ];
  for (const row of rows) assert.throws(row.make, { message: row.message });
});

test('a subclass brings its own embed; one without inherits the rejection', async () => {
  class Doubling extends EmbeddingModel {
    async embed(texts) {
      return { embeddings: texts.map((t) => [t.length * 2]), model: this.modelId, metadata: null };
    }
  }
  class Bare extends EmbeddingModel {}
  assert.deepEqual(await new Doubling({ modelId: 'd' }).embed(['abc']), { embeddings: [[6]], model: 'd', metadata: null });
  await assert.rejects(new Bare().embed(['x']), mustOverride);
});

test('the cloud factories: defaults, overrides, and the instance class', () => {
  const rows = [
    { make: () => EmbeddingModel.openai({ apiKey: 'k', model: 'other', baseUrl: 'http://127.0.0.1:1' }),
      modelId: 'text-embedding-3-small', dimensions: 1536 },
    { make: () => EmbeddingModel.cohere({ apiKey: 'k', model: 'x' }), modelId: 'x', dimensions: 1024 },
    { make: () => EmbeddingModel.cohere({ apiKey: 'k' }), modelId: 'embed-v4.0', dimensions: 1024 },
    { make: () => EmbeddingModel.together({ apiKey: 'k' }), modelId: 'togethercomputer/m2-bert-80M-8k-retrieval',
      dimensions: 768 },
    { make: () => EmbeddingModel.together({ apiKey: 'k', model: 'big' }), modelId: 'big', dimensions: 768 },
    { make: () => EmbeddingModel.fireworks({ apiKey: 'k' }), modelId: 'nomic-ai/nomic-embed-text-v1.5',
      dimensions: 768 },
  ];
  for (const row of rows) {
    const model = row.make();
    assert.ok(model instanceof EmbeddingModel);
    assert.deepEqual([model.modelId, model.dimensions], [row.modelId, row.dimensions]);
  }
  class Mine extends EmbeddingModel {
    constructor() {
      super();
      throw new Error('a factory must not build through the constructor body');
    }
  }
  assert.throws(() => new Mine(), { message: 'a factory must not build through the constructor body' });
  // A factory called on a subclass makes a subclass instance; its constructor still runs.
  class Quiet extends EmbeddingModel {}
  const quiet = Quiet.cohere({ apiKey: 'k' });
  assert.ok(quiet instanceof Quiet);
  assert.equal(quiet.modelId, 'embed-v4.0');
});

test('bad factory options name the key; a key of the wrong type never shows its value', () => {
  const secret = 'sk-live-0123456789abcdef';
  const rows = [
    { options: { apiKey: 5 }, message: 'Failed to convert JavaScript value of type `Number` into rust type `String` on JsProviderOptions.apiKey' },
    { options: { apiKey: Buffer.from(secret) }, message: 'Failed to convert JavaScript value of type `Object` into rust type `String` on JsProviderOptions.apiKey' },
    { options: { apiKey: { key: secret } }, message: 'Failed to convert JavaScript value of type `Object` into rust type `String` on JsProviderOptions.apiKey' },
    { options: { apiKey: null }, message: 'Failed to convert JavaScript value of type `Null` into rust type `String` on JsProviderOptions.apiKey' },
    { options: { apiKey: 'k', model: 7 }, message: / on JsProviderOptions\.model$/ },
    { options: { apiKey: 'k', baseUrl: false }, message: / on JsProviderOptions\.baseUrl$/ },
  ];
  for (const factory of ['openai', 'cohere', 'together', 'fireworks']) {
    for (const row of rows) {
      let caught;
      assert.throws(() => EmbeddingModel[factory](row.options), (e) => {
        caught = e;
        return true;
      });
      if (typeof row.message === 'string') assert.equal(caught.message, row.message, factory);
      else assert.match(caught.message, row.message, factory);
      assert.ok(!caught.message.includes(secret) && !caught.message.includes('0123456789'), factory);
    }
  }
});

test('with no key anywhere every cloud factory throws the authentication error', () => {
  const script = `
    const { addonPath } = require(${JSON.stringify(helpersPath)});
    const v = require(addonPath);
    const out = {};
    for (const f of ['openai', 'cohere', 'together', 'fireworks']) {
      try { v.EmbeddingModel[f]({}); out[f] = 'made'; } catch (e) { out[f] = [e instanceof v.AuthError, e.name, e.message.includes(f.toUpperCase() + '_API_KEY')]; }
    }
    try { v.EmbeddingModel.openai(); out.none = 'made'; } catch (e) { out.none = [e instanceof v.AuthError, e.name, e.message.includes('OPENAI_API_KEY')]; }
    console.log(JSON.stringify(out));`;
  const child = spawnSync(process.execPath, ['-e', script], { env: {}, encoding: 'utf8', timeout: 20000 });
  assert.equal(child.status, 0, child.stderr);
  const auth = [true, 'AuthError', true];
  assert.deepEqual(JSON.parse(child.stdout), { openai: auth, cohere: auth, together: auth, fireworks: auth, none: auth });
});

test('a factory without apiKey takes the vendor variable of the environment', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: embeddingsReply() });
  const script = `
    const { addonPath } = require(${JSON.stringify(helpersPath)});
    const v = require(addonPath);
    v.EmbeddingModel.together({ baseUrl: process.argv[1] }).embed(['a']).then((r) => console.log(r.model));`;
  const child = spawn(process.execPath, ['-e', script, vendor.url], { env: { TOGETHER_API_KEY: 'sk-from-env' } });
  let stdout = '';
  child.stdout.on('data', (d) => (stdout += d));
  const [status] = await once(child, 'exit');
  assert.equal(status, 0);
  assert.equal(stdout.trim(), 'served-model');
  assert.ok(vendor.requests[0].headers.some(([n, value]) => n.toLowerCase() === 'authorization' && value === 'Bearer sk-from-env'));
});

test('embed through a fake vendor: the request, index order, exact widening and keys', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue(embeddingsReply());
  const model = EmbeddingModel.together({ apiKey: 'sk-t', baseUrl: `${vendor.url}/v1`, model: 'tiny' });
  const result = await model.embed(['first', 'second']);
  assert.deepEqual(Object.keys(result), ['embeddings', 'model', 'metadata']);
  assert.deepEqual(result, { embeddings: [[0.10000000149011612, 3], [0.5, -2]], model: 'served-model', metadata: null });
  const seen = vendor.requests[0];
  assert.equal(seen.method, 'POST');
  assert.equal(seen.path, '/v1/embeddings');
  assert.deepEqual(JSON.parse(seen.body), { input: ['first', 'second'], model: 'tiny' });
  assert.ok(seen.headers.some(([n, value]) => n.toLowerCase() === 'authorization' && value === 'Bearer sk-t'));

  vendor.enqueue(embeddingsReply({ usage: { prompt_tokens: 4, total_tokens: 4 } }));
  const withUsage = await model.embed(['x']);
  assert.deepEqual(Object.keys(withUsage), ['embeddings', 'model', 'metadata', 'usage']);
  assert.deepEqual(withUsage.usage, {
    promptTokens: 4, completionTokens: 0, totalTokens: 4, reasoningTokens: 0, cachedInputTokens: 0,
    audioInputTokens: 0, audioOutputTokens: 0,
  });

  vendor.enqueue(errorReplies[401]);
  await assert.rejects(model.embed(['x']), (e) => e instanceof v.AuthError);
});

test('concurrent embeds on one instance each get their own answer', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: embeddingsReply() });
  const model = EmbeddingModel.fireworks({ apiKey: 'k', baseUrl: vendor.url });
  const results = await Promise.all(Array.from({ length: 20 }, (_, i) => model.embed([`t${i}`])));
  for (const r of results) assert.equal(r.embeddings.length, 2);
  const inputs = vendor.requests.map((r) => JSON.parse(r.body).input[0]).sort();
  assert.deepEqual(inputs, Array.from({ length: 20 }, (_, i) => `t${i}`).sort());
});

test('usage-recording constructor failures, in argument order', () => {
  const cloud = EmbeddingModel.cohere({ apiKey: 'k' });
  const noop = new NoopUsageEmitter();
  const noneOf = 'Value is none of these types `JsUsageEmitter`, `JsNoopUsageEmitter`, ';
  const rows = [
    { args: [{}, noop, 'p'], message: 'Failed to recover `JsEmbeddingModel` type from napi value' },
    { args: [new EmbeddingModel(), {}, 'p'], message: noneOf },
    { args: [cloud, {}, 'p'], message: noneOf, code: 'InvalidArg' },
    { args: [cloud, undefined, 'p'], message: noneOf },
    { args: [cloud, Object.create(UsageEmitter.prototype), 'p'], message: noneOf },
    { args: [cloud, cloud, 'p'], message: noneOf },
    { args: [cloud, noop, 5], message: /String/ },
    { args: [cloud, noop, 'p', 7], message: /String/ },
    { args: [new EmbeddingModel({ modelId: 'm' }), noop, 'p'],
      message: 'UsageRecordingEmbeddingModel: source EmbeddingModel has no inner provider', code: 'GenericFailure' },
    { args: [cloud, noop, 'p', 'not-a-uuid'], message: /^invalid runId UUID: ./, code: 'GenericFailure' },
  ];
  for (const row of rows) {
    assert.throws(() => new UsageRecordingEmbeddingModel(...row.args),
      { message: row.message, ...(row.code ? { code: row.code } : {}) });
  }
  assert.throws(() => new UsageEmitter(), { message: 'Expect value to be Function, but received Undefined' });
  for (const getter of ['modelId', 'dimensions']) {
    const read = Object.getOwnPropertyDescriptor(UsageRecordingEmbeddingModel.prototype, getter).get;
    assert.throws(() => read.call(cloud),
      { message: 'Failed to unwrap exclusive reference of `JsUsageRecordingEmbeddingModel` type from napi value' });
  }
  // A subclass instance of an emitter class passes the check.
  class MyNoop extends NoopUsageEmitter {}
  assert.equal(new UsageRecordingEmbeddingModel(cloud, new MyNoop(), 'p').modelId, 'embed-v4.0');
});

test('a metered model answers the wrapped getters and results', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: embeddingsReply() });
  const inner = EmbeddingModel.cohere({ apiKey: 'k', baseUrl: vendor.url, model: 'x' });
  const metered = new UsageRecordingEmbeddingModel(inner, new NoopUsageEmitter(), 'cohere', null);
  assert.deepEqual([metered.modelId, metered.dimensions], ['x', 1024]);
  assert.deepEqual(Object.getOwnPropertyNames(UsageEmitter.prototype), ['constructor']);
  assert.deepEqual(Object.getOwnPropertyNames(NoopUsageEmitter.prototype), ['constructor']);
  assert.equal(metered.embed, undefined);
  assert.deepEqual(await inner.embed(['a']), {
    embeddings: [[0.10000000149011612, 3], [0.5, -2]], model: 'served-model', metadata: null,
  });
});

// The wrapper has no JavaScript `embed`: its native model is called through the test addon, as a
// component taking a native embedding model would call it.
const t = require(testAddonPath);

function meteredModel(vendor, emitter, id) {
  const inner = t.EmbeddingModel.together({ apiKey: 'k', baseUrl: vendor.url, model: 'tiny' });
  return new t.UsageRecordingEmbeddingModel(inner, emitter, 'acme', id);
}

// Collects the events a UsageEmitter of the test addon delivers; `next()` resolves with the next.
const eventCollector = () => usageEvents(t.UsageEmitter);

test('one successful metered embed emits one event; a failed one emits nothing', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const { emitter, next } = eventCollector();
  const metered = meteredModel(vendor, emitter, runId.toUpperCase());

  vendor.enqueue(errorReplies[500]);
  await assert.rejects(t.meteredEmbed(metered, ['x']), (e) => e instanceof t.ProviderError && e.status === 500);
  vendor.enqueue(embeddingsReply({ usage: { prompt_tokens: 7, total_tokens: 9 } }));
  assert.deepEqual(await t.meteredEmbed(metered, ['a', 'b']), {
    model: 'served-model', embeddings: [[0.10000000149011612, 3], [0.5, -2]],
  });
  // Events arrive in the order they were emitted: had the failed call emitted, its event would
  // come first.
  const event = await next();
  assert.equal(typeof event.latencyMs, 'number');
  assert.ok(event.latencyMs >= 0);
  assert.deepEqual({ ...event, latencyMs: 0 }, {
    provider: 'acme', model: 'tiny', modality: 'Embedding', promptTokens: 7, completionTokens: 0, totalTokens: 9,
    reasoningTokens: 0, cachedInputTokens: 0, audioInputTokens: 0, audioOutputTokens: 0, imageCount: 0,
    audioSeconds: 0, videoSeconds: 0, latencyMs: 0, runId,
  });
  assert.equal('costUsd' in event, false);

  // Without usage in the reply every count is 0.
  vendor.enqueue(embeddingsReply());
  await t.meteredEmbed(metered, ['c']);
  const bare = await next();
  assert.deepEqual([bare.promptTokens, bare.totalTokens, bare.runId], [0, 0, runId]);
});

test('each wrapper keeps one run id of its own; a Noop emitter changes nothing', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: embeddingsReply() });
  const { emitter, next } = eventCollector();
  const first = meteredModel(vendor, emitter);
  const second = meteredModel(vendor, emitter, undefined);
  const seen = { first: [], second: [] };
  for (let i = 0; i < 2; i++) {
    await t.meteredEmbed(first, ['a']);
    seen.first.push((await next()).runId);
    await t.meteredEmbed(second, ['a']);
    seen.second.push((await next()).runId);
  }
  const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  assert.match(seen.first[0], uuid);
  assert.equal(seen.first[1], seen.first[0]);
  assert.equal(seen.second[1], seen.second[0]);
  assert.notEqual(seen.first[0], seen.second[0]);

  const quiet = meteredModel(vendor, new t.NoopUsageEmitter(), runId);
  const inner = t.EmbeddingModel.together({ apiKey: 'k', baseUrl: vendor.url, model: 'tiny' });
  const plain = await inner.embed(['z']);
  assert.deepEqual(await t.meteredEmbed(quiet, ['z']), { model: plain.model, embeddings: plain.embeddings });
});

test('an emitter does not keep a finished program alive, and still delivers its event', () => {
  const script = `
    const http = require('node:http');
    const { testAddonPath } = require(${JSON.stringify(helpersPath)});
    const t = require(testAddonPath);
    const reply = JSON.stringify({ model: 'm', data: [{ index: 0, embedding: [1] }],
      usage: { prompt_tokens: 2, total_tokens: 2 } });
    const server = http.createServer((req, res) => {
      req.resume();
      req.on('end', () => res.writeHead(200, { 'content-type': 'application/json' }).end(reply));
    });
    server.listen(0, '127.0.0.1', async () => {
      const inner = t.EmbeddingModel.cohere({ apiKey: 'k', baseUrl: 'http://127.0.0.1:' + server.address().port });
      const emitter = new t.UsageEmitter((event) => console.log(JSON.stringify(event)));
      const metered = new t.UsageRecordingEmbeddingModel(inner, emitter, 'p');
      globalThis.keep = [emitter, metered];
      try { await t.meteredEmbed(metered, ['a']); } finally { server.close(); server.closeAllConnections(); }
    });`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 5000 });
  assert.equal(child.error, undefined, 'the program did not end by itself within 5 s');
  assert.equal(child.status, 0, child.stderr);
  const event = JSON.parse(child.stdout);
  assert.deepEqual([event.provider, event.model, event.modality, event.promptTokens], ['p', 'embed-v4.0', 'Embedding', 2]);
});

test('an event callback that throws is an uncaught exception, not a lost event', () => {
  const script = `
    const http = require('node:http');
    const { testAddonPath } = require(${JSON.stringify(helpersPath)});
    const t = require(testAddonPath);
    process.on('uncaughtException', (e) => { console.log('uncaught: ' + e.message); });
    const server = http.createServer((req, res) => {
      req.resume();
      req.on('end', () => res.writeHead(200, { 'content-type': 'application/json' })
        .end(JSON.stringify({ model: 'm', data: [] })));
    });
    server.listen(0, '127.0.0.1', async () => {
      const inner = t.EmbeddingModel.fireworks({ apiKey: 'k', baseUrl: 'http://127.0.0.1:' + server.address().port });
      const metered = new t.UsageRecordingEmbeddingModel(inner, new t.UsageEmitter(() => { throw new Error('boom'); }), 'p');
      try { await t.meteredEmbed(metered, ['a']); console.log('resolved'); } finally { server.close(); server.closeAllConnections(); }
    });`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 5000 });
  assert.equal(child.error, undefined, 'the program did not end by itself within 5 s');
  assert.deepEqual(child.stdout.trim().split('\n').sort(), ['resolved', 'uncaught: boom']);
});
