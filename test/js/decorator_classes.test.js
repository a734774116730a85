'use strict';
// RetryModel, CachedModel and FallbackModel: what their constructors accept, and calls through
// them counted at scripted providers.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  t, said, unavailable, unauthorized, hi, callsOf, completeText, streamText, quickRetry,
} = require('./decorated_models');

const { Model, RetryModel, CachedModel, FallbackModel } = t;

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

const notAModel = 'Failed to recover `JsModel` type from napi value';
const classes = [['RetryModel', RetryModel], ['CachedModel', CachedModel], ['FallbackModel', FallbackModel]];
// Each class over one model.
const build = {
  RetryModel: (m) => new RetryModel(m),
  CachedModel: (m) => new CachedModel(m),
  FallbackModel: (m) => new FallbackModel([m]),
};

class Sub extends Model {}

test('constructors refuse what is not a Model with a provider', () => {
  const model = t.scriptedModel({ modelId: 'm' });
  const sub = new Sub({ modelId: 'sub' });
  const rows = [
    [() => new RetryModel({}), 'InvalidArg', notAModel],
    [() => new RetryModel(), 'InvalidArg', notAModel],
    [() => new CachedModel(5), 'InvalidArg', notAModel],
    [() => new RetryModel(new RetryModel(model)), 'InvalidArg', notAModel],
    [() => new FallbackModel('abc'), 'ArrayExpected', 'Failed to get Array length'],
    [() => new FallbackModel([model, {}]), 'InvalidArg', notAModel],
    [() => new FallbackModel([]), 'InvalidArg', 'FallbackModel requires at least one model'],
    [() => new RetryModel(sub), 'GenericFailure', 'RetryModel cannot wrap a subclassed Model that has no concrete provider'],
    [() => new CachedModel(sub), 'GenericFailure', 'CachedModel cannot wrap a subclassed Model that has no concrete provider'],
    [() => new FallbackModel([model, sub]), 'GenericFailure',
      'FallbackModel cannot wrap a subclassed Model that has no concrete provider'],
    // Settings are read before the provider is looked for.
    [() => new CachedModel(sub, { strategy: 'bogus' }), 'InvalidArg',
      'value `bogus` does not match any variant of enum `JsCacheStrategy` on JsCacheConfig.strategy'],
    [() => new RetryModel(sub, { maxRetries: 'x' }), 'NumberExpected',
      'Failed to convert napi value String into rust type `u32` on JsRetryConfig.maxRetries'],
    [() => RetryModel(model), 'GenericFailure', "Class constructor RetryModel cannot be invoked without 'new'"],
  ];
  for (const [fn, code, message] of rows) fails(fn, code, message);
  // The models given stay usable.
  assert.equal(model.modelId, 'm');
});

test('each class answers modelId with its wrapped model\'s id and takes only its own objects as this', () => {
  const first = t.scriptedModel({ modelId: 'first' });
  const second = t.scriptedModel({ modelId: 'second' });
  assert.equal(new RetryModel(first).modelId, 'first');
  assert.equal(new CachedModel(first, null).modelId, 'first');
  assert.equal(new FallbackModel([first, second]).modelId, 'first');
  assert.equal(new FallbackModel([second]).modelId, 'second');
  for (const [name, cls] of classes) {
    const wrapper = build[name](first);
    assert.ok(wrapper instanceof cls);
    assert.ok(!(wrapper instanceof Model));
    for (const member of ['complete', 'completeWithOptions', 'stream', 'streamWithOptions', 'toModel']) {
      assert.throws(() => cls.prototype[member].call(first, hi()), { name: 'TypeError', message: 'Illegal invocation' });
    }
  }
});

test('toModel gives a new Model per call over the one decorator, with no local model', async () => {
  const model = t.scriptedLocalModel({ modelId: 'm', replies: [said('stored'), said('own store')] });
  const cached = new CachedModel(model);
  const [a, b] = [cached.toModel(), cached.toModel()];
  assert.ok(a instanceof Model && b instanceof Model);
  assert.notEqual(a, b);
  assert.equal(a.modelId, 'm');
  assert.equal(await completeText(cached), 'stored');
  // Both models and the class object share one store: no further call.
  assert.equal(await completeText(a), 'stored');
  assert.equal(await completeText(b), 'stored');
  assert.equal(callsOf(model), 1);
  // A second CachedModel over the same model keeps a store of its own.
  assert.equal(await completeText(new CachedModel(model)), 'own store');
  assert.equal(callsOf(model), 2);
  // A model from toModel can be decorated again (here in front of the shared store).
  assert.equal(await completeText(a.withRetry(quickRetry)), 'stored');
  assert.equal(callsOf(model), 2);
  // The wrapped model is local; the one from toModel is not.
  await model.load();
  assert.equal(await model.isLoaded(), true);
  assert.equal(await a.isLoaded(), false);
  assert.equal(await a.memoryBytes(), null);
  await assert.rejects(a.unload(), { message: 'unload() is only supported for local in-process providers' });
});

test('RetryModel retries through two 503s; CachedModel caches completions, not streams', async () => {
  const flaky = t.scriptedModel({ replies: [unavailable(), unavailable(), said('third time')] });
  assert.equal(await completeText(new RetryModel(flaky, quickRetry)), 'third time');
  assert.equal(callsOf(flaky), 3);
  // No retries allowed: the first 503 is the answer.
  const failing = t.scriptedModel({ replies: [unavailable()] });
  await assert.rejects(new RetryModel(failing, { maxRetries: 0 }).complete(hi()), t.ProviderError);
  assert.equal(callsOf(failing), 1);

  const model = t.scriptedModel({ replies: [said('one'), said('two')], streams: [{ count: 2 }] });
  const cached = new CachedModel(model);
  assert.deepEqual(await streamText(cached), { settled: undefined, text: '01' });
  assert.deepEqual(await streamText(cached), { settled: undefined, text: '01' });
  assert.equal(callsOf(model), 2);
  // strategy "none" forwards every call.
  const passing = new CachedModel(model, { strategy: 'none', ttlSeconds: 300, maxEntries: 10 });
  assert.equal(await completeText(passing), 'one');
  assert.equal(await completeText(passing), 'two');
  assert.equal(callsOf(model), 4);
});

test('FallbackModel skips a 503 model, stops at a 401 one, and keeps every error it passed', async () => {
  const down = t.scriptedModel({ modelId: 'down', replies: [unavailable('alpha')] });
  const spare = t.scriptedModel({ modelId: 'spare', replies: [said('from spare')] });
  assert.equal(await completeText(new FallbackModel([down, spare])), 'from spare');

  const locked = t.scriptedModel({ replies: [unauthorized] });
  await assert.rejects(new FallbackModel([locked, spare]).complete(hi()), t.AuthError);
  assert.equal(callsOf(spare), 1);

  // All fail: the last model's error, the earlier ones as its cause chain.
  const busy = t.scriptedModel({ modelId: 'busy', replies: [unavailable('beta')] });
  const error = await new FallbackModel([down, busy]).complete(hi()).then(() => assert.fail('resolved'), (e) => e);
  assert.ok(error instanceof t.ProviderError);
  assert.equal(error.message, 'beta HTTP 503 at https://beta.test/chat/completions: ');
  assert.deepEqual(Object.keys(error), ['name', 'provider', 'status', 'endpoint']);
  assert.ok(error.cause instanceof t.ProviderError);
  assert.equal(error.cause.provider, 'alpha');
  assert.equal(error.cause.cause, undefined);
  // A final error after a transient one keeps that one too.
  const chained = await new FallbackModel([down, locked]).complete(hi()).then(() => assert.fail('resolved'), (e) => e);
  assert.ok(chained instanceof t.AuthError);
  assert.equal(chained.cause.provider, 'alpha');
});

test('streams through a wrapper deliver every chunk before the promise settles', async () => {
  for (const [name] of classes) {
    const model = t.scriptedModel({ streams: [{ count: 500 }, { items: [] }] });
    const wrapper = build[name](model);
    let seen = 0;
    const settled = await wrapper.stream(hi(), (chunk) => { assert.equal(chunk.delta, String(seen)); seen += 1; });
    assert.equal(settled, undefined);
    assert.equal(seen, 500, name);
    assert.deepEqual(await streamText(wrapper), { settled: undefined, text: '' });
  }
  // An error after three chunks: those three arrive, the promise rejects with a plain error.
  const broken = t.scriptedModel({
    streams: [{ items: [{ chunk: { delta: 'a' } }, { chunk: { delta: 'b' } }, { chunk: { delta: 'c' } }, { error: { variant: 'Timeout', ms: 7 } }] }],
  });
  let text = '';
  const rejected = await new RetryModel(broken).stream(hi(), (c) => { text += c.delta; }).then(() => assert.fail('resolved'), (e) => e);
  assert.equal(text, 'abc');
  assert.equal(rejected.message, 'timed out after 7ms');
  assert.equal(rejected.code, 'GenericFailure');
  assert.ok(!(rejected instanceof t.VornekError));
});
