'use strict';
// RetryModel, CachedModel and FallbackModel: what their constructors accept, and calls through
// them counted at a fake server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { errorReplies } = require('./fake_vendor');
const {
  vornek, said, streamed, modelAtServer, hi, completeText, streamText, quickRetry,
} = require('./decorated_models');

const { Model, RetryModel, CachedModel, FallbackModel } = vornek;

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

const notAModel = 'Failed to recover `JsModel` type from napi value';
const classes = [['RetryModel', RetryModel], ['CachedModel', CachedModel], ['FallbackModel', FallbackModel]];
// Each class's constructor arguments for a list of models (one for the single-model classes).
const build = {
  RetryModel: (m, settings) => new RetryModel(m, settings),
  CachedModel: (m, settings) => new CachedModel(m, settings),
  FallbackModel: (m) => new FallbackModel([m]),
};

class Sub extends Model {}

test('constructors refuse what is not a Model with a provider', async (ctx) => {
  const { model } = await modelAtServer(ctx);
  const sub = new Sub({ modelId: 'sub' });
  const rows = [
    [() => new RetryModel({}), 'InvalidArg', notAModel],
    [() => new RetryModel(), 'InvalidArg', notAModel],
    [() => new CachedModel(5), 'InvalidArg', notAModel],
    [() => new RetryModel(new RetryModel(model)), 'InvalidArg', notAModel],
    [() => new FallbackModel('abc'), 'ArrayExpected', 'Failed to get Array length'],
    [() => new FallbackModel([model, {}]), 'InvalidArg', notAModel],
    [() => new FallbackModel([]), 'InvalidArg', 'FallbackModel requires at least one model'],
    // The empty list is refused before any element is looked at.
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
  assert.equal(typeof model.modelId, 'string');
});

test('each class answers modelId with its wrapped model\'s id and unwraps only its own objects', async (ctx) => {
  const { model: first } = await modelAtServer(ctx, 'first');
  const { model: second } = await modelAtServer(ctx, 'second');
  assert.equal(new RetryModel(first).modelId, first.modelId);
  assert.equal(new CachedModel(first, null).modelId, first.modelId);
  assert.equal(new FallbackModel([first, second]).modelId, first.modelId);
  assert.equal(new FallbackModel([second]).modelId, second.modelId);
  for (const [name, cls] of classes) {
    const wrapper = build[name](first);
    assert.ok(wrapper instanceof cls);
    assert.ok(!(wrapper instanceof Model));
    for (const member of ['complete', 'completeWithOptions', 'stream', 'streamWithOptions']) {
      fails(() => cls.prototype[member].call(first, hi()), 'InvalidArg',
        `Failed to unwrap exclusive reference of \`Js${name}\` type from napi value`);
    }
  }
});

test('toModel gives a new Model per call over the one decorator, with no local model', async (ctx) => {
  const { vendor, model } = await modelAtServer(ctx);
  const cached = new CachedModel(model);
  const [a, b] = [cached.toModel(), cached.toModel()];
  assert.ok(a instanceof Model && b instanceof Model);
  assert.notEqual(a, b);
  assert.equal(a.modelId, model.modelId);
  vendor.enqueue(said('stored'));
  assert.equal(await completeText(cached), 'stored');
  // Both models and the class object share one store: no further request.
  assert.equal(await completeText(a), 'stored');
  assert.equal(await completeText(b), 'stored');
  assert.equal(vendor.requests.length, 1);
  // A second CachedModel over the same model keeps a store of its own.
  vendor.enqueue(said('own store'));
  assert.equal(await completeText(new CachedModel(model)), 'own store');
  assert.equal(vendor.requests.length, 2);
  // A model from toModel can be decorated again (here in front of the shared store); it has no
  // local model.
  assert.equal(await completeText(a.withRetry(quickRetry)), 'stored');
  assert.equal(vendor.requests.length, 2);
  assert.equal(await a.isLoaded(), false);
  assert.equal(await a.memoryBytes(), null);
  await assert.rejects(a.unload(), { message: 'unload() is only supported for local in-process providers' });
});

test('RetryModel retries through two 503s; CachedModel caches completions, not streams', async (ctx) => {
  const { vendor, model } = await modelAtServer(ctx);
  vendor.enqueue(errorReplies[503], errorReplies[503], said('third time'));
  assert.equal(await completeText(new RetryModel(model, quickRetry)), 'third time');
  assert.equal(vendor.requests.length, 3);

  const cached = new CachedModel(model);
  vendor.enqueue(streamed('a', 'b'), streamed('c', 'd'));
  assert.deepEqual(await streamText(cached), { settled: undefined, text: 'ab' });
  assert.deepEqual(await streamText(cached), { settled: undefined, text: 'cd' });
  assert.equal(vendor.requests.length, 5);

  // strategy "none" forwards every call.
  const passing = new CachedModel(model, { strategy: 'none', ttlSeconds: 300, maxEntries: 10 });
  vendor.enqueue(said('one'), said('two'));
  assert.equal(await completeText(passing), 'one');
  assert.equal(await completeText(passing), 'two');
  assert.equal(vendor.requests.length, 7);
});

test('FallbackModel skips a 503 model, stops at a 401 one, and keeps every error it passed', async (ctx) => {
  const a = await modelAtServer(ctx, 'alpha');
  const b = await modelAtServer(ctx, 'beta');
  a.vendor.enqueue(errorReplies[503]);
  b.vendor.enqueue(said('from beta'));
  assert.equal(await completeText(new FallbackModel([a.model, b.model])), 'from beta');

  a.vendor.enqueue(errorReplies[401]);
  await assert.rejects(new FallbackModel([a.model, b.model]).complete(hi()), vornek.AuthError);
  assert.equal(b.vendor.requests.length, 1);

  // Both fail: the last model's error, with the first model's as its cause.
  a.vendor.enqueue(errorReplies[503]);
  b.vendor.enqueue({ status: 503, headers: [['x-request-id', 'req-9']], json: { error: { message: 'overloaded' } } });
  const error = await new FallbackModel([a.model, b.model]).complete(hi()).then(
    () => assert.fail('resolved'), (e) => e);
  assert.ok(error instanceof vornek.ProviderError);
  assert.equal(error.provider, 'beta');
  assert.equal(error.message, `beta HTTP 503 at ${b.vendor.url}/chat/completions: overloaded (request-id=req-9)`);
  assert.ok(error.cause instanceof vornek.ProviderError);
  assert.equal(error.cause.provider, 'alpha');
  assert.equal(error.cause.status, 503);
  assert.equal(error.cause.cause, undefined);
  assert.deepEqual(Object.keys(error), ['name', 'provider', 'status', 'endpoint', 'requestId', 'detail']);
});

test('streams through a wrapper deliver every chunk before the promise settles', async (ctx) => {
  const { vendor, model } = await modelAtServer(ctx);
  const deltas = Array.from({ length: 200 }, (_, i) => `${i},`);
  vendor.enqueue(streamed(...deltas));
  const { settled, text } = await streamText(new RetryModel(model));
  assert.equal(settled, undefined);
  assert.equal(text, deltas.join(''));
  vendor.enqueue(streamed());
  assert.deepEqual(await streamText(new FallbackModel([model])), { settled: undefined, text: '' });
});
