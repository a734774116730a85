'use strict';
// Model: its constructor for JavaScript subclasses, modelId, the in-process lifecycle members,
// the decorators, and instances made by native code from inside a subclass constructor. Models
// with a provider come from the test addon's scripted models.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const { Model, ChatMessage } = t;

const msgs = () => [ChatMessage.user('hi')];
const reply = (content, model = 'scripted') => ({ response: { content, model } });
const unavailable = { error: { variant: 'ProviderHttp', provider: 'acme', status: 503, endpoint: 'http://127.0.0.1/x', body: 'down' } };
const unauthorized = { error: { variant: 'Auth', message: 'bad key' } };

test('constructor: a config is read key by key, in order, and the first bad key is named', () => {
  const cases = [
    [{ modelId: null }, / on ModelConfig\.modelId$/],
    [{ contextLength: 'big' }, / on ModelConfig\.contextLength$/],
    [{ modelId: 'm', baseUrl: 7 }, / on ModelConfig\.baseUrl$/],
    [{ memoryEstimateBytes: null }, / on ModelConfig\.memoryEstimateBytes$/],
    [{ maxOutputTokens: 'x', contextLength: 'y' }, / on ModelConfig\.contextLength$/],
    [{ maxOutputTokens: {} }, / on ModelConfig\.maxOutputTokens$/],
  ];
  for (const [config, message] of cases) {
    assert.throws(() => new Model(config), message, JSON.stringify(config));
  }
});

test('constructor: modelId comes from the config, else it is empty', () => {
  const cases = [
    [undefined, ''],
    [null, ''],
    [{}, ''],
    [{ modelId: undefined, contextLength: 8192 }, ''],
    [{ modelId: 'm', contextLength: 8192, extra: true }, 'm'],
  ];
  for (const [config, id] of cases) assert.equal(new Model(config).modelId, id);
  assert.throws(() => Model(), /cannot be invoked without 'new'/);
});

test('a model with a provider answers modelId from the provider', () => {
  assert.equal(t.scriptedModel({ modelId: 'p-1' }).modelId, 'p-1');
});

test('a subclass that overrides nothing is told to, by rejection; arguments still throw', async () => {
  class Bare extends Model {}
  const m = new Bare({ modelId: 'b' });
  await assert.rejects(m.complete([]), { message: 'subclass must override complete()', code: 'GenericFailure' });
  await assert.rejects(m.completeWithOptions([], {}), { message: 'subclass must override completeWithOptions()' });
  let called = 0;
  await assert.rejects(m.stream([], () => called++), { message: 'subclass must override stream()' });
  await assert.rejects(m.streamWithOptions([], () => called++, {}), { message: 'subclass must override streamWithOptions()' });
  assert.equal(called, 0);
  // Argument failures are thrown before any promise exists.
  assert.throws(() => m.complete([{ role: 'user' }]), { message: 'Failed to recover `JsChatMessage` type from napi value' });
  assert.throws(() => m.complete({}), { message: 'Failed to get Array length' });
  assert.throws(() => m.stream([], 'no function'), { message: 'Create threadsafe function in ThreadsafeFunction::create failed' });
  assert.throws(() => m.completeWithOptions([], { temperature: null }), / on JsModelOptions\.temperature$/);
});

test('a subclass overriding complete shadows the native member', async () => {
  class Echo extends Model {
    async complete(messages) { return { content: `n=${messages.length}` }; }
  }
  assert.deepEqual(await new Echo().complete(msgs()), { content: 'n=1' });
});

test('lifecycle without an in-process model: load and unload reject plainly, the rest answer', async () => {
  class Sub extends Model {}
  const cloud = t.scriptedModel({});
  for (const m of [cloud, new Sub(), Model.withFallback([t.scriptedLocalModel({})]), cloud.withCache()]) {
    await assert.rejects(m.load('ignored'), (e) => {
      assert.equal(e.constructor, Error);
      assert.equal(e.message, 'load() is only supported for local in-process providers (mistralrs, llama.cpp, candle)');
      return true;
    });
    await assert.rejects(m.unload(), { message: 'unload() is only supported for local in-process providers', code: 'GenericFailure' });
    assert.equal(await m.isLoaded(), false);
    assert.equal(await m.memoryBytes(), null);
  }
});

test('lifecycle with an in-process model: withCache and withRetry share it, withFallback drops it', async () => {
  const local = t.scriptedLocalModel({ modelId: 'l', memoryBytes: 1234 });
  const cached = local.withCache();
  const retrying = cached.withRetry();
  const fallback = Model.withFallback([local]);
  assert.equal(await local.isLoaded(), false);
  assert.equal(await cached.load(), undefined);
  for (const m of [local, cached, retrying]) assert.equal(await m.isLoaded(), true);
  assert.equal(await fallback.isLoaded(), false);
  await assert.rejects(fallback.load(), /load\(\) is only supported/);
  assert.equal(await retrying.memoryBytes(), 1234);
  await local.unload();
  assert.equal(await cached.isLoaded(), false);

  assert.equal(await t.scriptedLocalModel({}).memoryBytes(), null);
  assert.equal(await t.scriptedLocalModel({ memoryBytes: 'max' }).memoryBytes(), 9223372036854775807);

  const failing = t.scriptedLocalModel({ loadError: { variant: 'Provider', provider: 'engine', message: 'no weights' } });
  await assert.rejects(failing.load(), (e) => {
    assert.equal(e.name, 'ProviderError');
    assert.ok(e instanceof t.VornekError);
    assert.equal(e.provider, 'engine');
    return true;
  });
  assert.equal(await failing.isLoaded(), false);
});

test('decorator texts: subclass instances, empty lists, bad elements, bad settings', () => {
  class Sub extends Model {}
  const sub = new Sub();
  const real = t.scriptedModel({});
  const cases = [
    [() => sub.withCache(), { message: 'withCache() is not supported on subclassed Model instances', code: 'GenericFailure' }],
    [() => sub.withRetry(), { message: 'withRetry() is not supported on subclassed Model instances', code: 'GenericFailure' }],
    [() => Model.withFallback([]), { message: 'withFallback requires at least one model', code: 'InvalidArg' }],
    [() => Model.withFallback([real, sub]), { message: 'withFallback() is not supported on subclassed Model instances' }],
    [() => Model.withFallback([real, {}]), { message: 'Failed to recover `JsModel` type from napi value', code: 'InvalidArg' }],
    [() => Model.withFallback([ChatMessage.user('x')]), { message: 'Failed to recover `JsModel` type from napi value' }],
    [() => Model.withFallback('m'), { message: 'Failed to get Array length' }],
    // A bad settings object is reported before the missing provider.
    [() => sub.withCache({ ttlSeconds: null }), / on JsCacheConfig\.ttlSeconds$/],
    [() => real.withCache({ strategy: 'lru' }), / on JsCacheConfig\.strategy$/],
    [() => real.withCache({ maxEntries: '5' }), / on JsCacheConfig\.maxEntries$/],
    [() => sub.withRetry({ maxRetries: 'x' }), / on JsRetryConfig\.maxRetries$/],
  ];
  for (const [call, expected] of cases) assert.throws(call, expected, call.toString());
  assert.equal(Model.withFallback([real]).modelId, 'scripted');
});

test('decorated models keep the modelId of what they wrap; fallback keeps the first one', () => {
  const a = t.scriptedModel({ modelId: 'a' });
  const b = t.scriptedModel({ modelId: 'b' });
  assert.equal(a.withCache().modelId, 'a');
  assert.equal(a.withRetry({ maxRetries: 0 }).withCache({ strategy: 'none' }).modelId, 'a');
  assert.equal(Model.withFallback([b, a, b]).modelId, 'b');
  for (const m of [a.withCache(), a.withRetry(), Model.withFallback([a])]) assert.ok(m instanceof Model);
});

test('withCache serves a repeat from its own store; none and streams go through', async () => {
  const inner = t.scriptedModel({ replies: [reply('one'), reply('two'), reply('three'), reply('four')], streams: [{ count: 1 }] });
  const first = inner.withCache();
  const second = inner.withCache();
  assert.equal((await first.complete(msgs())).content, 'one');
  assert.equal((await first.complete(msgs())).content, 'one');
  assert.equal(t.scriptedRequests(inner).length, 1);
  assert.equal((await second.complete(msgs())).content, 'two');
  assert.equal(t.scriptedRequests(inner).length, 2);

  const none = inner.withCache({ strategy: 'none', ttlSeconds: 300, maxEntries: 10 });
  assert.equal((await none.complete(msgs())).content, 'three');
  assert.equal((await none.complete(msgs())).content, 'four');
  assert.equal(t.scriptedRequests(inner).length, 4);

  for (let i = 0; i < 2; i++) await first.stream(msgs(), () => {});
  assert.equal(t.scriptedRequests(inner).length, 6);
  // The original stays usable.
  assert.equal((await inner.complete(msgs())).content, 'four');
});

test('withRetry retries transient failures; zero retries give the first failure', async () => {
  const flaky = t.scriptedModel({ replies: [unavailable, unavailable, reply('ok')] });
  const retrying = flaky.withRetry({ maxRetries: 2, initialDelayMs: 1, maxDelayMs: 1, jitter: false });
  assert.equal((await retrying.complete(msgs())).content, 'ok');
  assert.equal(t.scriptedRequests(flaky).length, 3);

  const once = t.scriptedModel({ replies: [unavailable, reply('never')] });
  await assert.rejects(once.withRetry({ maxRetries: 0 }).complete(msgs()), { name: 'ProviderError', status: 503 });
  assert.equal(t.scriptedRequests(once).length, 1);
});

test('withFallback skips a failing model, stops at an authentication failure', async () => {
  const down = t.scriptedModel({ modelId: 'down', replies: [unavailable] });
  const denied = t.scriptedModel({ modelId: 'denied', replies: [unauthorized] });
  const up = t.scriptedModel({ modelId: 'up', replies: [reply('served', 'up')] });
  const chain = Model.withFallback([down, up]);
  assert.equal(chain.modelId, 'down');
  assert.equal((await chain.complete(msgs())).content, 'served');
  assert.equal(t.scriptedRequests(down).length, 1);

  const stopped = Model.withFallback([denied, up]);
  await assert.rejects(stopped.complete(msgs()), { name: 'AuthError' });
  assert.equal(t.scriptedRequests(up).length, 1);
});

test('withFallback called on a subclass makes an instance of the subclass', () => {
  class Mine extends Model {}
  const m = Mine.withFallback([t.scriptedModel({ modelId: 'x' })]);
  assert.ok(m instanceof Mine);
  assert.equal(m.modelId, 'x');
  const detached = Model.withFallback;
  assert.throws(() => detached([t.scriptedModel({})]), { message: 'Failed to create instance of class `withFallback`' });
});

test('a subclass constructor reached by native creation may itself make a Model', async () => {
  class Holder extends Model {
    constructor() {
      super();
      this.inner = new Model({ modelId: 'i' });
      this.viaNative = t.scriptedModel({ modelId: 'n' }).withCache();
    }
  }
  const made = Holder.withFallback([t.scriptedModel({ modelId: 'outer', replies: [reply('r')] })]);
  assert.ok(made instanceof Holder);
  assert.equal(made.modelId, 'outer');
  assert.equal(made.inner.modelId, 'i');
  assert.equal(made.viaNative.modelId, 'n');
  await assert.rejects(made.inner.complete([]), { message: 'subclass must override complete()' });
  assert.equal((await made.complete(msgs())).content, 'r');
  // Made directly, the same constructor works as before.
  assert.equal(new Holder().inner.modelId, 'i');
});

test('the test addon registers key resolvers that factories ask (process-wide: no other test here needs a key to be missing)', () => {
  const saved = process.env.OPENAI_API_KEY;
  delete process.env.OPENAI_API_KEY;
  try {
    assert.throws(() => t.EmbeddingModel.openai(), { name: 'AuthError' });
    t.registerKeyResolver('anthropic', 'sk-not-for-openai');
    assert.throws(() => t.EmbeddingModel.openai(), { name: 'AuthError' });
    t.registerKeyResolver('openai', 'sk-resolved');
    assert.ok(t.EmbeddingModel.openai() instanceof t.EmbeddingModel);
  } finally {
    if (saved !== undefined) process.env.OPENAI_API_KEY = saved;
  }
});

test('decorator settings: an absent argument gives the defaults, a given object zeros', () => {
  const m = t.scriptedModel({});
  const cache = (arg) => t.decoratorSettings(m.withCache(arg));
  const cases = [
    [undefined, ['300', '1000', 'content_hash']],
    [null, ['300', '1000', 'content_hash']],
    [{}, ['0', '0', 'content_hash']],
    [{ ttlSeconds: undefined, strategy: 'auto' }, ['0', '0', 'auto']],
    [{ ttlSeconds: 2.9, maxEntries: 5, strategy: 'none' }, ['2', '5', 'none']],
    [{ ttlSeconds: -5, maxEntries: -1, strategy: 'anthropic_ephemeral' }, ['0', '18446744073709551615', 'anthropic_ephemeral']],
    [{ ttlSeconds: NaN }, ['0', '0', 'content_hash']],
    [{ ttlSeconds: 1e30 }, ['18446744073709551615', '0', 'content_hash']],
    [{ ttlSeconds: 4294967295 }, ['4294967295', '0', 'content_hash']],
  ];
  for (const [arg, [ttl, max, strategy]] of cases) {
    assert.deepEqual(cache(arg), { kind: 'cache', ttlSeconds: ttl, maxEntries: max, strategy }, String(JSON.stringify(arg)));
  }
  const retry = (arg) => t.decoratorSettings(m.withRetry(arg));
  assert.deepEqual(retry(), { kind: 'retry', maxRetries: 3, initialDelayMs: '1000', maxDelayMs: '30000', honorRetryAfter: true, jitter: true });
  assert.deepEqual(retry(null), retry());
  assert.deepEqual(retry({ maxRetries: 5 }), { kind: 'retry', maxRetries: 5, initialDelayMs: '0', maxDelayMs: '0', honorRetryAfter: true, jitter: true });
  assert.deepEqual(retry({ initialDelayMs: 2.5, maxDelayMs: -1, honorRetryAfter: false, jitter: false }),
    { kind: 'retry', maxRetries: 0, initialDelayMs: '2', maxDelayMs: '0', honorRetryAfter: false, jitter: false });
  assert.deepEqual(t.decoratorSettings(Model.withFallback([m, m])), { kind: 'fallback', models: 2 });
  assert.equal(t.decoratorSettings(m), null);
});
