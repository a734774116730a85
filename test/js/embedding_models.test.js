'use strict';
// OpenAiEmbeddingModel and OpenAiCompatEmbeddingModel: their factories, getters and `embed`
// against a fake vendor on 127.0.0.1. The compatible models come from the callbacks that the
// Cohere, Together and Fireworks provider classes register as their static `embeddingModel`,
// reached here as plain functions of the test addon.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { testAddonPath } = require('./helpers');
const { startFakeVendor, errorReplies } = require('./fake_vendor');

const t = require(testAddonPath);
const { OpenAiEmbeddingModel, OpenAiCompatEmbeddingModel } = t;

const factories = {
  cohere: t.cohereEmbeddingModel,
  together: t.togetherEmbeddingModel,
  fireworks: t.fireworksEmbeddingModel,
};

// [vendor, key variable, default model, dimensions]
const vendorRows = [
  ['cohere', 'COHERE_API_KEY', 'embed-v4.0', 1024],
  ['together', 'TOGETHER_API_KEY', 'togethercomputer/m2-bert-80M-8k-retrieval', 768],
  ['fireworks', 'FIREWORKS_API_KEY', 'nomic-ai/nomic-embed-text-v1.5', 768],
];

// Two vectors listed out of their index order; 0.1 is not a 32-bit float.
const twoVectors = {
  json: {
    object: 'list',
    data: [
      { object: 'embedding', index: 1, embedding: [-2, 0.5] },
      { object: 'embedding', index: 0, embedding: [0.1, 3] },
    ],
    model: 'm',
  },
};

test('the vendor factories: defaults, a given model, and no receiver needed', () => {
  for (const [vendor, , model, dimensions] of vendorRows) {
    const make = factories[vendor];
    for (const options of [{ apiKey: 'k' }, { apiKey: 'k', baseUrl: 'http://127.0.0.1:9' }]) {
      const m = make(options);
      assert.ok(m instanceof OpenAiCompatEmbeddingModel, vendor);
      assert.equal(m.modelId, model, vendor);
      assert.equal(m.dimensions, dimensions, vendor);
    }
    // The dimensions belong to the vendor, not to the model.
    assert.equal(make({ apiKey: 'k', model: 'm' }).modelId, 'm');
    assert.equal(make({ apiKey: 'k', model: 'm' }).dimensions, dimensions);
    assert.equal(make({ apiKey: 'k', model: '' }).modelId, '');
  }
});

test('OpenAiEmbeddingModel.create: fixed model and dimensions, subclasses, detached calls', () => {
  for (const options of [{ apiKey: 'k' }, { apiKey: 'k', model: 'other', baseUrl: 'http://127.0.0.1:9' }]) {
    const m = OpenAiEmbeddingModel.create(options);
    assert.equal(Object.getPrototypeOf(m), OpenAiEmbeddingModel.prototype);
    assert.equal(m.modelId, 'text-embedding-3-small');
    assert.equal(m.dimensions, 1536);
  }
  class Mine extends OpenAiEmbeddingModel {}
  const mine = Mine.create({ apiKey: 'k' });
  assert.ok(mine instanceof Mine);
  assert.equal(mine.dimensions, 1536);
  const detached = OpenAiEmbeddingModel.create;
  assert.throws(() => detached({ apiKey: 'k' }),
    { message: 'Failed to create instance of class `OpenAiEmbeddingModel`' });
});

test('option conversion errors name the field', () => {
  const cases = [
    [{ apiKey: null }, / on JsProviderOptions\.apiKey$/],
    [{ apiKey: 'k', model: 5 }, / on JsProviderOptions\.model$/],
    [{ apiKey: 'k', baseUrl: 5 }, / on JsProviderOptions\.baseUrl$/],
  ];
  const makers = [['OpenAiEmbeddingModel.create', (o) => OpenAiEmbeddingModel.create(o)],
    ...Object.entries(factories)];
  for (const [name, make] of makers) {
    for (const [options, message] of cases) {
      assert.throws(() => make(options), { message }, `${name} ${JSON.stringify(options)}`);
    }
  }
});

test('with no key anywhere every factory throws an AuthError naming its variable', () => {
  const script = `
    require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const t = require(${JSON.stringify(testAddonPath)});
    const out = [];
    const attempt = (make) => {
      try { make(); out.push('made'); } catch (e) { out.push([e instanceof t.AuthError, e.message]); }
    };
    for (const options of [undefined, null, {}, { apiKey: '' }]) attempt(() => t.OpenAiEmbeddingModel.create(options));
    for (const f of ['cohere', 'together', 'fireworks']) attempt(() => t[f + 'EmbeddingModel']());
    console.log(JSON.stringify(out));`;
  const child = spawnSync(process.execPath, ['-e', script], { env: {}, encoding: 'utf8', timeout: 20000 });
  assert.equal(child.status, 0, child.stderr);
  const text = (id, variable) =>
    [true, `authentication failed: no API key for ${id}: set the ${variable} environment variable or pass api_key in options`];
  const openai = text('openai', 'OPENAI_API_KEY');
  assert.deepEqual(JSON.parse(child.stdout),
    [openai, openai, openai, openai, ...vendorRows.map(([id, variable]) => text(id, variable))]);
});

test('embed sends the texts and resolves one exactly widened vector per text', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: twoVectors });
  for (const [id] of vendorRows) {
    const before = vendor.requests.length;
    const m = factories[id]({ apiKey: `sk-${id}`, baseUrl: vendor.url, model: 'm' });
    assert.deepEqual(await m.embed(['a', 'b']), [[0.10000000149011612, 3], [-2, 0.5]]);
    const request = vendor.requests[before];
    assert.equal(request.path, '/embeddings');
    assert.deepEqual(JSON.parse(request.body), { input: ['a', 'b'], model: 'm' });
    assert.ok(request.headers.some(([n, v]) => n.toLowerCase() === 'authorization' && v === `Bearer sk-${id}`));
  }
});

test('an empty list is sent as it is', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: { json: { data: [], model: 'm' } } });
  const m = t.togetherEmbeddingModel({ apiKey: 'k', baseUrl: vendor.url });
  assert.deepEqual(await m.embed([]), []);
  assert.equal(vendor.requests.length, 1);
  assert.deepEqual(JSON.parse(vendor.requests[0].body).input, []);
});

test('two embeds on one instance settle independently', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: twoVectors });
  vendor.enqueue(errorReplies[500]);
  const m = t.cohereEmbeddingModel({ apiKey: 'k', baseUrl: vendor.url });
  const results = await Promise.allSettled([m.embed(['a']), m.embed(['b'])]);
  assert.deepEqual(results.map((r) => r.status).sort(), ['fulfilled', 'rejected']);
  assert.equal(vendor.requests.length, 2);
});

test('a vendor failure rejects with a plain Error carrying the class prefix', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  for (const status of [401, 429, 500]) {
    vendor.enqueue(errorReplies[status]);
    const m = t.fireworksEmbeddingModel({ apiKey: 'k', baseUrl: vendor.url });
    await assert.rejects(m.embed(['x']), (e) => {
      assert.match(e.message, /^openai-compat embed: /, String(status));
      assert.equal(e.constructor, Error);
      assert.equal(e instanceof t.VornekError, false);
      assert.equal(e.provider, undefined);
      assert.equal(e.status, undefined);
      return true;
    });
  }
});

test('a bad list of texts throws at once and sends nothing', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: twoVectors });
  const compat = t.cohereEmbeddingModel({ apiKey: 'k', baseUrl: vendor.url });
  const openai = OpenAiEmbeddingModel.create({ apiKey: 'k' });
  for (const m of [compat, openai]) {
    assert.throws(() => m.embed(), { message: 'Failed to get Array length' });
    assert.throws(() => m.embed('x'), { message: 'Failed to get Array length' });
    assert.throws(() => m.embed(null), { message: 'Failed to get Array length' });
    assert.throws(() => m.embed(['a', 1]),
      { message: 'Failed to convert JavaScript value `Number 1 ` into rust type `String`' });
  }
  assert.equal(vendor.requests.length, 0);
});

test('members refuse an instance of another class as this', () => {
  const compat = t.togetherEmbeddingModel({ apiKey: 'k' });
  const openai = OpenAiEmbeddingModel.create({ apiKey: 'k' });
  const text = (type) => ({ message: `Failed to unwrap exclusive reference of \`${type}\` type from napi value` });
  const getter = (cls, name) => Object.getOwnPropertyDescriptor(cls.prototype, name).get;
  for (const [cls, other, type] of [[OpenAiEmbeddingModel, compat, 'JsOpenAiEmbeddingModel'],
    [OpenAiCompatEmbeddingModel, openai, 'JsOpenAiCompatEmbeddingModel']]) {
    // Methods carry the class's signature, so the engine refuses other receivers first.
    assert.throws(() => cls.prototype.embed.call(other, ['a']), { name: 'TypeError', message: 'Illegal invocation' });
    assert.throws(() => cls.prototype.modelId, text(type));
    assert.throws(() => getter(cls, 'modelId').call(other), text(type));
    assert.throws(() => getter(cls, 'dimensions').call(other), text(type));
  }
  // A constructor of another native class is refused before anything is wrapped into its object.
  for (const other of [OpenAiCompatEmbeddingModel, t.Model, class extends OpenAiCompatEmbeddingModel {}]) {
    assert.throws(() => OpenAiEmbeddingModel.create.call(other, { apiKey: 'k' }),
      { message: 'Failed to initialize class `OpenAiEmbeddingModel`', code: 'InvalidArg' });
  }
});

// OpenAI's embedding model takes no base URL of its own; the test addon's vendor URL override
// points its fixed endpoint at the fake vendor.
test('OpenAiEmbeddingModel.embed reaches OpenAI\'s route and names its failures',
  { skip: typeof t.overrideVendorBaseUrl !== 'function' && 'the test addon has no vendor URL override' },
  async (ctx) => {
    const vendor = await startFakeVendor(ctx, { defaultReply: twoVectors });
    t.overrideVendorBaseUrl('openai', `${vendor.url}/v1`);
    let m;
    try {
      // The given base URL and model have no effect: the override, not 127.0.0.1:9, is reached.
      m = OpenAiEmbeddingModel.create({ apiKey: 'sk-o', baseUrl: 'http://127.0.0.1:9', model: 'other' });
    } finally {
      t.overrideVendorBaseUrl('openai', null);
    }
    assert.deepEqual(await m.embed(['a', 'b']), [[0.10000000149011612, 3], [-2, 0.5]]);
    assert.equal(vendor.requests[0].path, '/v1/embeddings');
    assert.deepEqual(JSON.parse(vendor.requests[0].body), { input: ['a', 'b'], model: 'text-embedding-3-small' });
    assert.ok(vendor.requests[0].headers.some(([n, v]) => n.toLowerCase() === 'authorization' && v === 'Bearer sk-o'));
    vendor.enqueue(errorReplies[401]);
    await assert.rejects(m.embed(['x']), (e) => {
      assert.match(e.message, /^openai embed: /);
      assert.equal(e.constructor, Error);
      assert.equal(e.provider, undefined);
      return true;
    });
  });

test('the provider classes\' static embeddingModel works detached',
  { skip: typeof t.CohereProvider !== 'function' && 'the provider classes are not registered' },
  () => {
    for (const [vendor, cls] of [['cohere', 'CohereProvider'], ['together', 'TogetherProvider'], ['fireworks', 'FireworksProvider']]) {
      const make = t[cls].embeddingModel;
      const [, , model, dimensions] = vendorRows.find(([id]) => id === vendor);
      const m = make({ apiKey: 'k' });
      assert.ok(m instanceof OpenAiCompatEmbeddingModel, cls);
      assert.deepEqual([m.modelId, m.dimensions], [model, dimensions], cls);
    }
  });
