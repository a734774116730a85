'use strict';
// Middleware layers and stacks: their readings, and what `apply` builds, counted at scripted
// providers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { t, said, unavailable, hi, callsOf, completeText, quickRetry } = require('./decorated_models');

const { Model, Middleware, CacheMiddleware, RetryMiddleware, MiddlewareStack } = t;

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

const stringError = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;

test('a Middleware reads its label; typed layers read as "cache" and "retry"', () => {
  const rows = [
    [new Middleware(), 'middleware'],
    [new Middleware(undefined), 'middleware'],
    [new Middleware(null), 'middleware'],
    [new Middleware({}), 'middleware'],
    [new Middleware({ label: undefined }), 'middleware'],
    [new Middleware({ label: 'audit' }), 'audit'],
    [new Middleware({ label: '' }), ''],
    [new Middleware({ label: 'cache' }), 'cache'],
    [new CacheMiddleware().toMiddleware(), 'cache'],
    [new RetryMiddleware({ maxRetries: 7 }).toMiddleware(), 'retry'],
  ];
  for (const [layer, label] of rows) {
    assert.ok(layer instanceof Middleware);
    assert.equal(layer.label, label);
  }
  fails(() => new Middleware({ label: null }), 'StringExpected', `${stringError('Null')} on JsMiddlewareConfig.label`);
  fails(() => new Middleware({ label: 5 }), 'StringExpected', `${stringError('Number 5 ')} on JsMiddlewareConfig.label`);
});

test('CacheMiddleware reads ttlSeconds and RetryMiddleware maxRetries by the settings rules', () => {
  const ttl = [
    [undefined, 300], [null, 300], [{}, 0], [{ strategy: 'auto' }, 0], [{ ttlSeconds: 0 }, 0],
    [{ ttlSeconds: 2.9 }, 2], [{ ttlSeconds: -5 }, 0], [{ ttlSeconds: NaN }, 0],
    [{ ttlSeconds: 4294967295 }, 4294967295], [{ ttlSeconds: 1e12 }, 4294967295], [{ ttlSeconds: Infinity }, 4294967295],
  ];
  for (const [config, seconds] of ttl) assert.equal(new CacheMiddleware(config).ttlSeconds, seconds, JSON.stringify(config));
  const retries = [[undefined, 3], [null, 3], [{}, 0], [{ jitter: false }, 0], [{ maxRetries: 0 }, 0], [{ maxRetries: 9 }, 9]];
  for (const [config, count] of retries) assert.equal(new RetryMiddleware(config).maxRetries, count, JSON.stringify(config));
  fails(() => new CacheMiddleware({ strategy: 'bogus' }), 'InvalidArg',
    'value `bogus` does not match any variant of enum `JsCacheStrategy` on JsCacheConfig.strategy');
  fails(() => new RetryMiddleware({ maxRetries: null }), 'NumberExpected',
    'Failed to convert napi value Null into rust type `u32` on JsRetryConfig.maxRetries');
});

test('a stack counts every entry; appends return undefined and a failed one appends nothing', () => {
  const stack = new MiddlewareStack();
  assert.equal(stack.length, 0);
  const labelled = new Middleware({ label: 'x' });
  assert.equal(stack.layer(labelled), undefined);
  assert.equal(stack.layer(labelled), undefined);
  assert.equal(stack.withCache(), undefined);
  assert.equal(stack.withRetry({ maxRetries: 1 }), undefined);
  assert.equal(stack.length, 4);
  fails(() => stack.layer({}), 'InvalidArg', 'Failed to recover `JsMiddleware` type from napi value');
  fails(() => stack.layer(new CacheMiddleware()), 'InvalidArg', 'Failed to recover `JsMiddleware` type from napi value');
  fails(() => stack.withCache({ strategy: 'x' }), 'InvalidArg',
    'value `x` does not match any variant of enum `JsCacheStrategy` on JsCacheConfig.strategy');
  fails(() => stack.withRetry({ jitter: 1 }), 'BooleanExpected',
    'Failed to convert napi value into rust type `bool` on JsRetryConfig.jitter');
  fails(() => stack.apply({}), 'InvalidArg', 'Failed to recover `JsModel` type from napi value');
  assert.equal(stack.length, 4);
  assert.throws(() => MiddlewareStack.prototype.layer.call(labelled, labelled), { name: 'TypeError', message: 'Illegal invocation' });
  fails(() => { 'use strict'; stack.length = 9; }, undefined, "Cannot set property length of #<MiddlewareStack> which has only a getter");
});

test('apply refuses a subclassed Model without provider and changes nothing', () => {
  class Sub extends Model {}
  const stack = new MiddlewareStack();
  stack.withRetry();
  fails(() => stack.apply(new Sub({ modelId: 's' })), 'GenericFailure',
    'MiddlewareStack.apply() cannot wrap a subclassed Model that has no concrete provider');
  assert.equal(stack.length, 1);
});

test('apply builds a new Model, first entry outermost, labelled entries changing nothing', async () => {
  // Empty and labelled-only stacks reach the provider directly.
  const plain = new MiddlewareStack();
  const labelled = new MiddlewareStack();
  labelled.layer(new Middleware({ label: 'cache' }));
  labelled.layer(new Middleware());
  for (const stack of [plain, labelled]) {
    const model = t.scriptedModel({ modelId: 'm', replies: [said('a'), said('b')] });
    const applied = stack.apply(model);
    assert.ok(applied instanceof Model);
    assert.notEqual(applied, model);
    assert.equal(applied.modelId, 'm');
    assert.equal(await completeText(applied), 'a');
    assert.equal(await completeText(applied), 'b');
    assert.equal(callsOf(model), 2);
  }

  // Retry outermost: every attempt consults the cache, and a 503 is never stored.
  const retryFirst = new MiddlewareStack();
  retryFirst.withRetry(quickRetry);
  retryFirst.withCache();
  const flaky = t.scriptedModel({ replies: [unavailable(), said('after retry'), said('never')] });
  const retrying = retryFirst.apply(flaky);
  assert.equal(await completeText(retrying), 'after retry');
  assert.equal(await completeText(retrying), 'after retry');
  assert.equal(callsOf(flaky), 2);

  // Cache outermost: it stores the outcome of the whole retried call.
  const cacheFirst = new MiddlewareStack();
  cacheFirst.layer(new CacheMiddleware().toMiddleware());
  cacheFirst.layer(new RetryMiddleware(quickRetry).toMiddleware());
  const model = t.scriptedModel({ replies: [unavailable(), said('retried once'), said('second store'), said('direct')] });
  const caching = cacheFirst.apply(model);
  assert.equal(await completeText(caching), 'retried once');
  assert.equal(await completeText(caching), 'retried once');
  assert.equal(callsOf(model), 2);

  // Each apply builds its own store; the model given is unchanged.
  assert.equal(await completeText(cacheFirst.apply(model)), 'second store');
  assert.equal(await completeText(model), 'direct');
  assert.equal(callsOf(model), 4);

  // A retry layer that allows no retries gives up on the first 503.
  const noRetry = new MiddlewareStack();
  noRetry.withRetry({});
  const down = t.scriptedModel({ replies: [unavailable()] });
  await assert.rejects(noRetry.apply(down).complete(hi()), t.ProviderError);
  assert.equal(callsOf(down), 1);
});

test('the Model from apply has no local model, even over a local one', async () => {
  const local = t.scriptedLocalModel({ replies: [said('x')] });
  const stack = new MiddlewareStack();
  stack.withCache();
  const applied = stack.apply(local);
  await local.load();
  assert.equal(await local.isLoaded(), true);
  assert.equal(await applied.isLoaded(), false);
  assert.equal(await applied.memoryBytes(), null);
});
