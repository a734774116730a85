'use strict';
// RetryMemoryBackend: its factories, the policy they read from the options argument, and which
// back-end the retrying back-end repeats (read through the test addon: the class shows nothing
// of its own to JavaScript).
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const { RetryMemoryBackend, InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend } = t;

const policy = (maxRetries, initialDelayMs, maxDelayMs, honorRetryAfter = true, jitter = true) =>
  ({ maxRetries, initialDelayMs, maxDelayMs, honorRetryAfter, jitter });
const policyOf = (retry) => {
  const { wrapsHandle, ...config } = t.retryMemoryBackendInfo(retry);
  return config;
};

test('the policy read from the options argument', () => {
  const backend = new InMemoryBackend();
  const cases = [
    ['no options', [], policy(3, 1000, 30000)],
    ['undefined', [undefined], policy(3, 1000, 30000)],
    ['null', [null], policy(3, 1000, 30000)],
    ['an empty object', [{}], policy(0, 0, 0)],
    ['maxRetries only', [{ maxRetries: 5 }], policy(5, 0, 0)],
    ['every key', [{ maxRetries: 2, initialDelayMs: 10, maxDelayMs: 40, honorRetryAfter: false, jitter: false }],
      policy(2, 10, 40, false, false)],
    ['fractions truncate', [{ initialDelayMs: 1.9, maxDelayMs: 2.99 }], policy(0, 1, 2)],
    ['negatives and NaN give 0', [{ initialDelayMs: -5, maxDelayMs: NaN }], policy(0, 0, 0)],
    ['2^64 and beyond saturate', [{ maxDelayMs: 2 ** 64, initialDelayMs: Infinity }],
      policy(0, 18446744073709551615, 18446744073709551615)],
  ];
  for (const [name, options, expected] of cases) {
    assert.deepEqual(policyOf(RetryMemoryBackend.wrapInMemory(backend, ...options)), expected, name);
  }
});

test('a bad option is thrown with the key it came from, after the back-end was checked', () => {
  const backend = new InMemoryBackend();
  assert.throws(() => RetryMemoryBackend.wrapInMemory(backend, { maxRetries: 'three' }),
    (e) => e.message.endsWith(' on JsRetryConfig.maxRetries'));
  assert.throws(() => RetryMemoryBackend.wrapInMemory({}, { maxRetries: 'three' }),
    { message: 'Failed to recover `JsInMemoryBackend` type from napi value' });
});

test('each factory repeats the very back-end of its handle; wrap picks the class itself', async () => {
  const file = path.join(os.tmpdir(), `vornek-retry-${process.pid}-absent.jsonl`);
  const handles = {
    wrapInMemory: new InMemoryBackend(),
    wrapJsonl: await JsonlBackend.create(file),
    wrapValkey: ValkeyBackend.create('redis://127.0.0.1:1'),
    wrapUpstash: UpstashBackend.create('http://127.0.0.1:1', 'token'),
  };
  for (const [factory, handle] of Object.entries(handles)) {
    for (const made of [RetryMemoryBackend[factory](handle), RetryMemoryBackend.wrap(handle, {})]) {
      assert.ok(made instanceof RetryMemoryBackend, factory);
      assert.equal(t.retryMemoryBackendInfo(made, handle).wrapsHandle, true, factory);
    }
    // The other single-class factories refuse this handle, naming their own class.
    for (const [other, expected] of [['wrapInMemory', 'JsInMemoryBackend'], ['wrapJsonl', 'JsJsonlBackend'],
      ['wrapValkey', 'JsValkeyBackend'], ['wrapUpstash', 'JsUpstashBackend']]) {
      if (other === factory) continue;
      assert.throws(() => RetryMemoryBackend[other](handle),
        { message: `Failed to recover \`${expected}\` type from napi value` }, `${other}(${factory} handle)`);
    }
  }
  // A subclass instance made by a factory passes too.
  class MyValkey extends ValkeyBackend {}
  const mine = MyValkey.create('redis://127.0.0.1:1');
  assert.equal(t.retryMemoryBackendInfo(RetryMemoryBackend.wrap(mine), mine).wrapsHandle, true);
});

test('wrap refuses what is none of the four back-end classes', () => {
  class Unbuilt extends InMemoryBackend {}
  class Custom extends t.MemoryBackend {}
  const refused = [
    ['a plain object', {}],
    ['undefined', undefined],
    ['a MemoryBackend subclass instance', new Custom()],
    ['an InMemoryBackend subclass object never constructed', Object.create(Unbuilt.prototype)],
    ['a RetryMemoryBackend', RetryMemoryBackend.wrapInMemory(new InMemoryBackend())],
    ['a proxy whose prototype trap throws', new Proxy({}, { getPrototypeOf() { throw new Error('trap'); } })],
  ];
  for (const [name, value] of refused) {
    assert.throws(() => RetryMemoryBackend.wrap(value),
      { code: 'InvalidArg', message: 'Value is none of these types `JsInMemoryBackend`, `Either`, ' }, name);
  }
  assert.throws(() => RetryMemoryBackend.wrapJsonl({}),
    { code: 'InvalidArg', message: 'Failed to recover `JsJsonlBackend` type from napi value' });
});

test('the Upstash class check asks the class, not the wrapped value', () => {
  class MyUpstash extends UpstashBackend {}
  const passing = [UpstashBackend.create('http://127.0.0.1:1', 'k'), MyUpstash.create('http://127.0.0.1:1', 'k'),
    Object.create(MyUpstash.prototype)];
  for (const value of passing) assert.equal(t.validateUpstashBackend(value), undefined);
  for (const value of [{}, 5, null, new InMemoryBackend(), ValkeyBackend.create('redis://127.0.0.1:1')]) {
    assert.throws(() => t.validateUpstashBackend(value),
      { code: 'InvalidArg', message: 'Value is not instanceof class `JsUpstashBackend`' }, String(value));
  }
});

test('the classes without a constructor refuse new; their factories still hand out instances', () => {
  for (const Class of [RetryMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend]) {
    assert.throws(() => new Class(), { message: 'Class contains no `constructor`, can not new it!' }, Class.name);
  }
  assert.ok(new InMemoryBackend(1, 2) instanceof InMemoryBackend);
  assert.deepEqual(Object.getOwnPropertyNames(RetryMemoryBackend.prototype), ['constructor']);
});
