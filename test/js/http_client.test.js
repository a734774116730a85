'use strict';
// HttpClient from JavaScript: the native send that asks for an override, the callback transport
// of fromCallback as native code sends through it (test addon), the HTTP settings presets, and
// the OpenAI-compatible configuration reader.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { testAddonPath, collectGarbage } = require('./helpers');
const { startFakeVendor, vendorHeaders } = require('./fake_vendor');

const t = require(testAddonPath);
const { HttpClient } = t;

const request = { method: 'GET', url: 'http://127.0.0.1:9/x', headers: [['Accept', 'text/plain']] };
const ok = (body = 'ok', headers = []) => ({ status: 200, headers, body: Buffer.from(body) });

// A plain Error of the binding: no class of the module's own, code = the status name.
function plainError(message, code = 'GenericFailure') {
  return (e) => e.constructor === Error && e.message === message && e.code === code;
}

// Fails the test if anything reaches Node as an uncaught exception while `body` runs.
async function noUncaught(body) {
  const seen = [];
  const listener = (error) => seen.push(error);
  process.on('uncaughtException', listener);
  try {
    return await body();
  } finally {
    await sleep(20);
    process.off('uncaughtException', listener);
    assert.deepEqual(seen, []);
  }
}

test('the native send rejects asking for an override, whatever the instance holds', async () => {
  let called = 0;
  const clients = [new HttpClient(), HttpClient.fromCallback(async () => { called++; return ok(); })];
  for (const client of clients) {
    await assert.rejects(client.send(request), plainError('subclass must override send()'));
    await assert.rejects(client.send({ ...request, body: Buffer.from('b') }),
      plainError('subclass must override send()'));
  }
  assert.equal(called, 0);
  assert.ok(clients[1] instanceof HttpClient);
});

test('send reads its request at the call: a bad one throws and makes no promise', () => {
  const client = new HttpClient();
  const { method, url, headers } = request;
  const rows = [
    { request: { url, headers }, message: 'Missing field `method`', code: 'InvalidArg' },
    { request: { method, headers }, message: 'Missing field `url`', code: 'InvalidArg' },
    { request: { method, url }, message: 'Missing field `headers`', code: 'InvalidArg' },
    { request: { method, url, headers, body: undefined }, ok: true },
    { request: { method: 5, url, headers }, suffix: ' on JsHttpRequest.method' },
    { request: { method: null, url, headers }, suffix: ' on JsHttpRequest.method' },
    { request: { method, url, headers: [[1]] }, suffix: ' on JsHttpRequest.headers' },
    { request: { method, url, headers: 'h' }, suffix: ' on JsHttpRequest.headers' },
    { request: { method, url, headers, body: 'text' }, suffix: ' on JsHttpRequest.body' },
  ];
  for (const row of rows) {
    const label = JSON.stringify(row.request);
    if (row.ok) {
      client.send(row.request).catch(() => {});
      continue;
    }
    assert.throws(() => client.send(row.request), (e) => {
      if (row.message) return e.message === row.message && e.code === row.code;
      return e.message.endsWith(row.suffix) && !e.message.startsWith('Missing field');
    }, label);
  }
  assert.throws(() => HttpClient.prototype.send.call({}, request), { name: 'TypeError', message: 'Illegal invocation' });
});

test('a subclass send replaces the native one; fromCallback is a static of the class', async () => {
  class Mine extends HttpClient {
    async send(req) { return { status: 204, headers: [], body: Buffer.from(req.url) }; }
  }
  const reply = await new Mine().send(request);
  assert.equal(reply.body.toString(), request.url);
  assert.equal(typeof HttpClient.fromCallback, 'function');
  assert.equal(new HttpClient().fromCallback, undefined);
  assert.throws(() => HttpClient.fromCallback('not a function'),
    { message: 'Create threadsafe function in ThreadsafeFunction::create failed' });
  assert.throws(() => HttpClient(), { message: "Class constructor HttpClient cannot be invoked without 'new'" });
});

test('the settings presets: the provider defaults, and no settings at all', () => {
  const defaults = t.defaultHttpClientConfig();
  assert.deepEqual(defaults, { requestTimeoutMs: 60000, connectTimeoutMs: 10000 });
  assert.deepEqual(Object.keys(defaults), ['requestTimeoutMs', 'connectTimeoutMs']);
  const unlimited = t.unlimitedHttpClientConfig();
  assert.deepEqual(unlimited, {});
  assert.deepEqual(Reflect.ownKeys(unlimited), []);
  // Each call makes a new object: changing one changes no later one.
  defaults.requestTimeoutMs = 1;
  assert.equal(t.defaultHttpClientConfig().requestTimeoutMs, 60000);
});

test('the callback gets each request as a plain object and its answer comes back as the response', async () => {
  const seen = [];
  const client = HttpClient.fromCallback(async (req) => {
    seen.push(req);
    return {
      status: 201,
      // Lists of three keep their first two texts; shorter ones are skipped.
      headers: [['x-a', '1', 'dropped'], ['x-lonely'], [], ['x-b', '2']],
      body: Buffer.from(`answer ${seen.length}`),
    };
  });
  const bodiless = await t.httpClientSend(client, {
    method: 'GET',
    url: 'http://example.test/p?q=1#frag',
    headers: [['Accept', 'a'], ['Accept', 'b']],
    query: [['k', 'v w']],
  });
  assert.deepEqual(Object.keys(seen[0]), ['method', 'url', 'headers']);
  assert.deepEqual(seen[0], {
    method: 'GET', url: 'http://example.test/p?q=1&k=v+w', headers: [['Accept', 'a'], ['Accept', 'b']],
  });
  assert.equal(bodiless.status, 201);
  assert.deepEqual(bodiless.headers, [['x-a', '1'], ['x-b', '2']]);
  assert.equal(bodiless.body.toString(), 'answer 1');

  await t.httpClientSend(client, { method: 'POST', url: 'http://example.test/', body: 'héllo' });
  assert.deepEqual(Object.keys(seen[1]), ['method', 'url', 'headers', 'body']);
  assert.ok(Buffer.isBuffer(seen[1].body));
  assert.equal(seen[1].body.toString(), 'héllo');
  assert.equal(seen[1].method, 'POST');

  // An empty body is a body.
  await t.httpClientSend(client, { method: 'PUT', url: 'http://example.test/', body: '' });
  assert.equal(seen[2].body.length, 0);

  const streamed = await t.httpClientStream(client, { method: 'GET', url: 'http://example.test/s' });
  assert.equal(streamed.status, 201);
  const pieces = [];
  for await (const piece of streamed.body) pieces.push(piece.data);
  assert.equal(Buffer.concat(pieces).toString(), 'answer 4');
});

test('every failure of the callback is that request\'s error, and nothing reaches Node uncaught', async () => {
  const rows = [
    { name: 'no body', answer: () => ({ status: 200, headers: [] }), message: 'InvalidArg, Missing field `body`' },
    { name: 'no status', answer: () => ({ headers: [], body: Buffer.from('') }), message: 'InvalidArg, Missing field `status`' },
    { name: 'no headers', answer: () => ({ status: 200, body: Buffer.from('') }), message: 'InvalidArg, Missing field `headers`' },
    {
      name: 'body as text', answer: () => ({ status: 200, headers: [], body: 'text' }),
      check: (m) => m.endsWith(' on JsHttpResponse.body'),
    },
    {
      name: 'status as text', answer: () => ({ status: '200', headers: [], body: Buffer.from('') }),
      check: (m) => m.endsWith(' on JsHttpResponse.status'),
    },
    {
      name: 'status past 16 bits', answer: () => ({ status: 70000, headers: [], body: Buffer.from('') }),
      check: (m) => m.endsWith(' on JsHttpResponse.status'),
    },
    {
      name: 'header of a number', answer: () => ({ status: 200, headers: [[1, 2]], body: Buffer.from('') }),
      check: (m) => m.endsWith(' on JsHttpResponse.headers'),
    },
    { name: 'fulfils with undefined', answer: () => undefined, check: (m) => m.endsWith(' on JsHttpResponse.status') },
    { name: 'rejects', answer: () => Promise.reject(new Error('nope')), message: 'GenericFailure, Error: nope' },
    { name: 'async throw', fn: async () => { throw new TypeError('bad'); }, message: 'GenericFailure, TypeError: bad' },
    { name: 'sync throw', fn: () => { throw new Error('at once'); }, message: 'GenericFailure, Error: at once' },
    { name: 'sync throw of a text', fn: () => { throw 'plain'; }, message: 'GenericFailure, plain' },
    { name: 'no promise: undefined', fn: () => undefined, check: (m) => m.endsWith('Call the PromiseRaw::then failed') },
    { name: 'no promise: a number', fn: () => 42, check: (m) => m.endsWith('Call the PromiseRaw::then failed') },
    {
      name: 'no promise: the response itself', fn: () => ok(),
      check: (m) => m.endsWith('Call the PromiseRaw::then failed'),
    },
    {
      name: 'a then that throws', fn: () => ({ then() { throw new Error('then broke'); } }),
      check: (m) => m.endsWith('Call the PromiseRaw::then failed'),
    },
  ];
  await noUncaught(async () => {
    for (const row of rows) {
      const client = HttpClient.fromCallback(row.fn ?? (async () => row.answer()));
      const report = await t.httpClientSend(client, { url: 'http://example.test/' });
      assert.equal(report.error?.kind, 'Request', row.name);
      const text = report.error.message;
      assert.ok(text.startsWith('request failed: '), `${row.name}: ${text}`);
      const detail = text.slice('request failed: '.length);
      if (row.message) assert.equal(detail, row.message, row.name);
      else assert.ok(row.check(detail), `${row.name}: ${text}`);
    }
  });
});

test('a callback that never answers fails its request at the time-out; a cancelled caller stops at once', async () => {
  let calls = 0;
  const silent = HttpClient.fromCallback(() => { calls++; return new Promise(() => {}); });
  assert.equal(t.httpClientTransportInfo(silent).requestTimeoutMs, 60000);
  assert.match(t.httpClientTransportInfo(silent).debug, /^CallbackHttpTransport \{ request_timeout: .*, \.\. \}$/);
  assert.equal(t.httpClientTransportInfo(new HttpClient()), null);

  let started = Date.now();
  const report = await t.httpClientSend(silent, { url: 'http://example.test/' }, { timeoutMs: 150 });
  let elapsed = Date.now() - started;
  assert.deepEqual(report, { error: { kind: 'Request', message: 'request failed: operation timed out after 150 milliseconds' } });
  assert.ok(elapsed >= 140 && elapsed < 5000, `${elapsed} ms`);

  // The unanswered promise is collected while the request waits: it still ends at its time-out.
  started = Date.now();
  const pending = t.httpClientSend(silent, { url: 'http://example.test/' }, { timeoutMs: 400 });
  await collectGarbage();
  const collected = await pending;
  assert.equal(collected.error?.message, 'request failed: operation timed out after 400 milliseconds');
  assert.ok(Date.now() - started >= 390);

  // The default limit of 60 s stands; the caller gives up after 50 ms and is answered then.
  started = Date.now();
  const cancelled = await t.httpClientSend(silent, { url: 'http://example.test/' }, { cancelAfterMs: 50 });
  elapsed = Date.now() - started;
  assert.deepEqual(cancelled, { cancelled: true });
  assert.ok(elapsed < 5000, `${elapsed} ms`);
  assert.equal(calls, 3);
});

test('an answer after the time-out is dropped; the next request gets its own answer', async () => {
  const late = [];
  const client = HttpClient.fromCallback((req) => new Promise((resolve) => late.push(() => resolve(ok(req.url)))));
  const first = await t.httpClientSend(client, { url: 'http://example.test/1' }, { timeoutMs: 50 });
  assert.match(first.error.message, /timed out/);
  // The call itself may still be on its way to the callback when the time-out is reported.
  while (late.length === 0) await sleep(5);
  late.shift()();
  const second = t.httpClientSend(client, { url: 'http://example.test/2' });
  while (late.length === 0) await sleep(5);
  late.shift()();
  assert.equal((await second).body.toString(), 'http://example.test/2');
});

test('fifty concurrent requests each get their own answer', async () => {
  let inFlight = 0;
  let most = 0;
  const client = HttpClient.fromCallback(async (req) => {
    inFlight++;
    most = Math.max(most, inFlight);
    await sleep(Math.floor(Math.random() * 20));
    inFlight--;
    return ok(`for ${req.url}`, [['x-url', req.url]]);
  });
  const urls = Array.from({ length: 50 }, (_, i) => `http://example.test/${i}`);
  const reports = await Promise.all(urls.map((url) => t.httpClientSend(client, { url })));
  reports.forEach((report, i) => {
    assert.equal(report.body.toString(), `for ${urls[i]}`);
    assert.deepEqual(report.headers, [['x-url', urls[i]]]);
  });
  assert.ok(most > 1, 'the calls overlapped');
});

test('the seam refuses values that are no HttpClient, and instances without a transport', () => {
  assert.throws(() => t.httpClientSend({}, { url: 'http://example.test/' }),
    { message: 'Failed to recover `JsHttpClient` type from napi value' });
  assert.throws(() => t.httpClientSend(new HttpClient(), { url: 'http://example.test/' }),
    { message: 'the HttpClient has no transport' });
});

test('a program that made a callback client exits by itself', () => {
  const script = `
    const { addonPath } = require(${JSON.stringify(path.join(__dirname, 'helpers'))});
    const { HttpClient } = require(addonPath);
    globalThis.kept = HttpClient.fromCallback(async () => ({ status: 200, headers: [], body: Buffer.alloc(0) }));
    console.log('made');
  `;
  const child = spawnSync(process.execPath, ['-e', script], { timeout: 10000, encoding: 'utf8' });
  assert.equal(child.error, undefined);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'made\n');
});

// The OpenAI-compatible configuration, read as the provider classes read it.
const config = {
  providerName: 'Acme',
  baseUrl: 'http://127.0.0.1:9/v1',
  apiKey: 'sk-acme-secret',
  defaultModel: 'acme-large',
};

test('the configuration reader: defaults, authentication, header and query lists', () => {
  assert.deepEqual(t.openAiCompatConfig(config), {
    debug: 'JsOpenAiCompatConfig { provider_name: "Acme", base_url: "http://127.0.0.1:9/v1", ' +
      'api_key: "<redacted>", default_model: "acme-large", auth_method: None, custom_header_name: None, ' +
      'extra_headers: None, query_params: None, supports_model_listing: None }',
    providerName: 'Acme',
    baseUrl: 'http://127.0.0.1:9/v1',
    apiKey: 'sk-acme-secret',
    defaultModel: 'acme-large',
    auth: 'bearer',
    extraHeaders: [],
    queryParams: [],
    supportsModelListing: false,
  });
  const rows = [
    [{ authMethod: 'bearer' }, 'bearer'],
    [{ authMethod: 'azure-api-key' }, 'azure-api-key'],
    [{ authMethod: 'key-prefix' }, 'key-prefix'],
    [{ authMethod: 'key-prefix', customHeaderName: 'X-Acme-Key' }, { header: 'X-Acme-Key' }],
    [{ customHeaderName: 'X-Acme-Key' }, { header: 'X-Acme-Key' }],
  ];
  for (const [extra, auth] of rows) assert.deepEqual(t.openAiCompatConfig({ ...config, ...extra }).auth, auth);

  const lists = t.openAiCompatConfig({
    ...config,
    apiKey: '',
    extraHeaders: [['X-A', '1', 'dropped'], ['X-Alone'], ['X-B', '2']],
    queryParams: [['k', 'v'], []],
    supportsModelListing: true,
  });
  assert.equal(lists.apiKey, '');
  assert.deepEqual(lists.extraHeaders, [['X-A', '1'], ['X-B', '2']]);
  assert.deepEqual(lists.queryParams, [['k', 'v']]);
  assert.equal(lists.supportsModelListing, true);
  // Header and query values can be credentials too: the debug text shows the names only.
  assert.match(lists.debug,
    /extra_headers: Some\(\[\["X-A", "<redacted>", "<redacted>"\], \["X-Alone"\], \["X-B", "<redacted>"\]\]\)/);
  assert.doesNotMatch(lists.debug, /dropped/);
});

test('the configuration reader\'s errors name the key; a key of the wrong type is never shown', () => {
  const without = (key) => Object.fromEntries(Object.entries(config).filter(([k]) => k !== key));
  const rows = [
    { value: without('apiKey'), message: 'Missing field `apiKey`', code: 'InvalidArg' },
    { value: without('providerName'), message: 'Missing field `providerName`', code: 'InvalidArg' },
    { value: without('baseUrl'), message: 'Missing field `baseUrl`', code: 'InvalidArg' },
    { value: without('defaultModel'), message: 'Missing field `defaultModel`', code: 'InvalidArg' },
    { value: { ...config, apiKey: undefined }, message: 'Missing field `apiKey`', code: 'InvalidArg' },
    {
      value: { ...config, authMethod: 'Bearer' },
      message: 'value `Bearer` does not match any variant of enum `JsAuthMethod` on JsOpenAiCompatConfig.authMethod',
      code: 'InvalidArg',
    },
    {
      value: { ...config, authMethod: 7 },
      check: (e) => e.message.startsWith('Failed to convert napi value into enum `JsAuthMethod`. ') &&
        e.message.endsWith(' on JsOpenAiCompatConfig.authMethod') && e.code === 'StringExpected',
    },
    { value: { ...config, providerName: null }, suffix: ' on JsOpenAiCompatConfig.providerName' },
    { value: { ...config, baseUrl: 1 }, suffix: ' on JsOpenAiCompatConfig.baseUrl' },
    { value: { ...config, defaultModel: false }, suffix: ' on JsOpenAiCompatConfig.defaultModel' },
    { value: { ...config, customHeaderName: 3 }, suffix: ' on JsOpenAiCompatConfig.customHeaderName' },
    { value: { ...config, extraHeaders: [['X-A', 1]] }, suffix: ' on JsOpenAiCompatConfig.extraHeaders' },
    { value: { ...config, queryParams: 'k=v' }, suffix: ' on JsOpenAiCompatConfig.queryParams' },
    { value: { ...config, supportsModelListing: null }, suffix: ' on JsOpenAiCompatConfig.supportsModelListing' },
    // The key: its type, never its value, whether it is a Buffer of the key's bytes or anything else.
    {
      value: { ...config, apiKey: Buffer.from('sk-from-a-file') },
      message: 'Failed to convert JavaScript value of type `Object` into rust type `String` on JsOpenAiCompatConfig.apiKey',
      code: 'StringExpected',
    },
    {
      value: { ...config, apiKey: 987654321 },
      message: 'Failed to convert JavaScript value of type `Number` into rust type `String` on JsOpenAiCompatConfig.apiKey',
      code: 'StringExpected',
    },
    {
      value: { ...config, apiKey: { key: 'sk-nested' } },
      message: 'Failed to convert JavaScript value of type `Object` into rust type `String` on JsOpenAiCompatConfig.apiKey',
      code: 'StringExpected',
    },
    {
      value: { ...config, apiKey: null },
      message: 'Failed to convert JavaScript value of type `Null` into rust type `String` on JsOpenAiCompatConfig.apiKey',
      code: 'StringExpected',
    },
  ];
  for (const row of rows) {
    const label = JSON.stringify(row.value);
    assert.throws(() => t.openAiCompatConfig(row.value), (e) => {
      if (row.check) return row.check(e);
      if (row.suffix) return e.message.endsWith(row.suffix) && !e.message.startsWith('Missing field');
      assert.equal(e.message, row.message, label);
      assert.equal(e.code, row.code, label);
      return true;
    }, label);
  }
  // The first failure ends the read: a missing key before a bad one is what is reported.
  assert.throws(() => t.openAiCompatConfig({ ...without('baseUrl'), authMethod: 'x' }), { message: 'Missing field `baseUrl`' });
});

test('a provider built from the configuration reports its default model and sends the key as configured', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const spec = (extra) => ({ kind: 'jsCompat', config: { ...config, baseUrl: `${vendor.url}/v1`, ...extra } });
  assert.equal(t.providerModelId(spec({})), 'acme-large');
  vendor.enqueue({ json: { model: 'other', choices: [{ message: { content: 'hi' }, finish_reason: 'stop' }] } });
  await t.providerComplete(spec({
    authMethod: 'key-prefix', customHeaderName: 'X-Acme-Key', extraHeaders: [['X-Extra', '1', '2'], ['X-Skip']],
  }), { messages: [{ role: 'user', content: 'hi' }], tools: [] });
  assert.deepEqual(vendorHeaders(vendor.requests.at(-1)), [
    ['Content-Type', 'application/json'], ['X-Acme-Key', 'sk-acme-secret'], ['X-Extra', '1'],
  ]);
  assert.throws(() => t.providerModelId(spec({ apiKey: Buffer.from('sk-bytes') })), (e) => !e.message.includes('sk-bytes') &&
    e.message.endsWith(' on JsOpenAiCompatConfig.apiKey'));
});
