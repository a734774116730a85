'use strict';
// Model end to end against a fake OpenAI-compatible server on 127.0.0.1: what reaches the wire
// and what comes back (responses, tool calls, streams, typed errors), the decorators counted at
// the server, and the in-process lifecycle members of models that have no in-process model.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');
const { startFakeVendor, vendorHeaders } = require('./fake_vendor');

const v = require(addonPath);
const { Model, ChatMessage } = v;

const key = 'sk-e2e-Zq8v3LmN0pX';
// Priced below by registerFromModelInfo; no other test prices it.
const pricedModel = 'e2e-server-priced-m1';
const hi = () => [ChatMessage.user('hi')];

// The two ways to reach an OpenAI-compatible server: the compatible configuration and the
// OpenAI factory with a base URL. `tokenField` is where each puts the token limit.
const routes = [
  {
    name: 'openaiCompat',
    provider: 'acme',
    model: pricedModel,
    tokenField: 'max_tokens',
    make: (url, apiKey = key) =>
      Model.openaiCompat('acme', { providerName: 'acme', baseUrl: url, apiKey, defaultModel: pricedModel }),
  },
  {
    name: 'openai',
    provider: 'openai',
    model: 'gpt-4.1',
    tokenField: 'max_completion_tokens',
    make: (url, apiKey = key) => Model.openai({ apiKey, baseUrl: url }),
  },
];

const usage = { prompt_tokens: 1000, completion_tokens: 500, total_tokens: 1500 };
const textReply = (content = 'hello', model = pricedModel) => ({
  json: {
    id: 'c1', object: 'chat.completion', model,
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage,
  },
});
const toolCallReply = {
  json: {
    id: 'c2', object: 'chat.completion', model: pricedModel,
    choices: [{
      index: 0,
      message: {
        role: 'assistant', content: null,
        tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } }],
      },
      finish_reason: 'tool_calls',
    }],
  },
};

const data = (payload) => `data: ${JSON.stringify(payload)}\n\n`;
const chunk = (delta, finish = null) =>
  data({ id: 's', object: 'chat.completion.chunk', model: pricedModel, choices: [{ index: 0, delta, finish_reason: finish }] });
const done = 'data: [DONE]\n\n';

const weatherTool = {
  name: 'get_weather',
  description: 'Weather of a city',
  parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};

const body = (request) => JSON.parse(request.body);
const header = (request, name) =>
  vendorHeaders(request).filter(([n]) => n.toLowerCase() === name).map(([, value]) => value);

// Every text an error shows: message, stack, own properties and its cause chain.
function errorTexts(error, seen = new Set()) {
  if (error === null || typeof error !== 'object' || seen.has(error)) return [];
  seen.add(error);
  const texts = [String(error.message), String(error.stack)];
  for (const name of Object.getOwnPropertyNames(error)) {
    const value = error[name];
    if (value !== null && typeof value === 'object') texts.push(...errorTexts(value, seen));
    else texts.push(String(value));
  }
  return texts;
}

// The own properties of a typed error beyond `name`, `message` and `stack`, as [name, value]
// pairs in their order.
function extraProperties(error) {
  return Object.getOwnPropertyNames(error)
    .filter((n) => !['name', 'message', 'stack'].includes(n))
    .map((n) => [n, error[n]]);
}

function assertKeyless(error) {
  for (const text of errorTexts(error)) assert.ok(!text.includes(key) && !text.includes(key.slice(3)), text);
}

test('complete: the response object, with the cost of the registered price; what the server saw', async (ctx) => {
  v.registerFromModelInfo({
    id: pricedModel, provider: 'acme', pricing: { input_per_million: 2, output_per_million: 6 },
    capabilities: {
      chat: true, streaming: true, tool_use: true, structured_output: false, vision: false, image_generation: false,
      embeddings: false, video_generation: false, text_to_speech: false, speech_to_text: false,
      audio_generation: false, three_d_generation: false,
    },
  });
  for (const route of routes) {
    const vendor = await startFakeVendor(ctx, { defaultReply: textReply() });
    const response = await route.make(vendor.url).complete(hi());
    const { timing, ...rest } = response;
    assert.deepEqual(rest, {
      toolCalls: [], model: pricedModel, images: [], audio: [], videos: [], citations: [], artifacts: [], metadata: null,
      content: 'hello',
      usage: {
        promptTokens: 1000, completionTokens: 500, totalTokens: 1500, reasoningTokens: 0, cachedInputTokens: 0,
        audioInputTokens: 0, audioOutputTokens: 0,
      },
      finishReason: 'stop', cost: 0.005,
    }, route.name);
    const [request] = vendor.requests;
    assert.equal(request.path, '/chat/completions', route.name);
    assert.deepEqual(header(request, 'authorization'), [`Bearer ${key}`], route.name);
    assert.equal(body(request).model, route.model, route.name);
    assert.deepEqual(body(request).messages, [{ role: 'user', content: 'hi' }], route.name);
  }
});

test('completeWithOptions: narrowed numbers and tools on the wire; tool calls back; tool results out', async (ctx) => {
  for (const route of routes) {
    const vendor = await startFakeVendor(ctx, { defaultReply: textReply() });
    const model = route.make(vendor.url);
    vendor.enqueue(toolCallReply);
    const typed = new v.TypedTool('get_time', 'Time in a zone', { type: 'object' }, () => 'noon');
    const response = await model.completeWithOptions(hi(), { temperature: 0.7, maxTokens: -1, tools: [weatherTool, typed] });
    assert.deepEqual(response.toolCalls, [{ id: 'call_1', name: 'get_weather', arguments: { city: 'Oslo' } }], route.name);
    assert.equal(response.finishReason, 'tool_calls', route.name);
    assert.equal(response.content, undefined, route.name);

    const sent = vendor.requests[0].body.toString();
    assert.match(sent, /"temperature":0\.699999988079071[,}]/, route.name);
    assert.ok(sent.includes(`"${route.tokenField}":4294967295`), `${route.name}: ${sent}`);
    assert.deepEqual(body(vendor.requests[0]).tools, [
      { type: 'function', function: weatherTool },
      { type: 'function', function: { name: 'get_time', description: 'Time in a zone', parameters: { type: 'object' } } },
    ], route.name);

    await model.complete([
      ChatMessage.user('weather in Oslo?'),
      ChatMessage.toolResultParts('call_1', 'get_weather', [{ partType: 'text', text: 'sunny, 12 C' }]),
    ]);
    const tool = body(vendor.requests[1]).messages[1];
    assert.equal(tool.role, 'tool', route.name);
    assert.equal(tool.tool_call_id, 'call_1', route.name);
    assert.match(JSON.stringify(tool.content), /sunny, 12 C/, route.name);
  }
});

test('stream: deltas in order, a streamed tool call with parsed arguments, then the closing chunk', async (ctx) => {
  const call = (piece) => chunk({ tool_calls: [piece] });
  for (const route of routes) {
    const vendor = await startFakeVendor(ctx);
    vendor.enqueue({
      sse: [
        chunk({ role: 'assistant', content: 'It ' }),
        chunk({ content: 'is ' }),
        chunk({ content: 'cold' }),
        call({ index: 0, id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '' } }),
        call({ index: 0, function: { arguments: '{"city":' } }),
        call({ index: 0, function: { arguments: '"Oslo"}' } }),
        chunk({}, 'tool_calls'),
        done,
      ],
    });
    const seen = [];
    assert.equal(await route.make(vendor.url).stream(hi(), (c) => seen.push(c)), undefined, route.name);
    assert.deepEqual(seen.filter((c) => c.delta).map((c) => c.delta), ['It ', 'is ', 'cold'], route.name);
    const withCalls = seen.filter((c) => c.toolCalls.length > 0);
    assert.deepEqual(withCalls.map((c) => [c.toolCalls, c.finishReason]),
      [[[{ id: 'call_1', name: 'get_weather', arguments: { city: 'Oslo' } }], 'tool_calls']], route.name);
    assert.deepEqual(seen.at(-1), { toolCalls: [], citations: [], artifacts: [], finishReason: 'stop' }, route.name);
    assert.ok(seen.indexOf(withCalls[0]) > seen.findIndex((c) => c.delta === 'cold'), route.name);
    assert.equal(body(vendor.requests[0]).stream, true, route.name);
  }
});

// The failing answers of the server and the error each gives, one-shot.
function errorRows(route, url) {
  const endpoint = `${url}/chat/completions`;
  const { provider } = route;
  return [
    {
      reply: { status: 401, json: { error: { message: 'invalid api key' } } },
      name: 'AuthError', message: 'authentication failed: authentication failed',
    },
    {
      reply: { status: 429, headers: [['retry-after', '2']], json: { error: { message: 'slow down' } } },
      name: 'RateLimitError', message: 'rate limited: retry after 2000ms',
    },
    {
      reply: {
        status: 503, headers: [['x-request-id', 'req-9'], ['retry-after', '1.5']], json: { error: { message: 'overloaded' } },
      },
      name: 'ProviderError',
      properties: { provider, status: 503, endpoint, requestId: 'req-9', detail: 'overloaded', retryAfterMs: 1500 },
      message: `${provider} HTTP 503 at ${endpoint}: overloaded (request-id=req-9)`,
    },
    {
      reply: { status: 500, text: '' },
      name: 'ProviderError', properties: { provider, status: 500, endpoint }, message: `${provider} HTTP 500 at ${endpoint}: `,
    },
    {
      reply: { status: 404, text: 'no such model' },
      name: 'VornekError', message: 'completion error: model not found: no such model',
    },
  ];
}

test('failing answers reject with typed errors that never show the key', async (ctx) => {
  for (const route of routes) {
    const vendor = await startFakeVendor(ctx);
    for (const row of errorRows(route, vendor.url)) {
      vendor.enqueue(row.reply);
      const label = `${route.name} ${row.reply.status}`;
      const error = await route.make(vendor.url).complete(hi()).then(() => assert.fail(`${label} resolved`), (e) => e);
      assert.ok(error instanceof v[row.name] && error instanceof v.VornekError, label);
      assert.equal(error.name, row.name, label);
      assert.equal(error.message, row.message, label);
      assert.equal('code' in error, false, label);
      assert.deepEqual(extraProperties(error), Object.entries(row.properties ?? {}), label);
      assertKeyless(error);
    }
  }
});

test('streams: a 503 on opening rejects typed without detail; a bad line mid-stream rejects plainly after its chunks', async (ctx) => {
  for (const route of routes) {
    const vendor = await startFakeVendor(ctx);
    const endpoint = `${vendor.url}/chat/completions`;
    const model = route.make(vendor.url);
    vendor.enqueue({
      status: 503, headers: [['x-request-id', 'req-9'], ['retry-after', '1.5']], json: { error: { message: 'overloaded' } },
    });
    let calls = 0;
    const opening = await model.stream(hi(), () => calls++).then(() => assert.fail('resolved'), (e) => e);
    assert.ok(opening instanceof v.ProviderError, route.name);
    assert.equal(calls, 0, route.name);
    assert.deepEqual(extraProperties(opening), Object.entries(
      { provider: route.provider, status: 503, endpoint, requestId: 'req-9', retryAfterMs: 1500 }), route.name);
    assert.equal(opening.message, `${route.provider} HTTP 503 at ${endpoint}:  (request-id=req-9)`, route.name);
    assertKeyless(opening);

    vendor.enqueue({ sse: [chunk({ content: 'one' }), chunk({ content: 'two' }), 'data: {"choices": nope}\n\n', chunk({ content: 'never' }), done] });
    const seen = [];
    const midway = await model.stream(hi(), (c) => seen.push(c.delta)).then(() => assert.fail('resolved'), (e) => e);
    assert.deepEqual(seen, ['one', 'two'], route.name);
    assert.equal(midway.constructor, Error, route.name);
    assert.equal(midway.code, 'GenericFailure', route.name);
    assert.equal(midway.message,
      'completion error: stream error: failed to parse SSE chunk: expected ident at line 1 column 14', route.name);
    assert.deepEqual(Object.keys(midway), ['code'], route.name);
    assertKeyless(midway);
  }
});

test('decorators counted at the server: retry, cache, fallback; the originals stay usable', async (ctx) => {
  const route = routes[0];
  const vendor = await startFakeVendor(ctx, { defaultReply: textReply('fresh') });
  const base = route.make(vendor.url);
  const count = () => vendor.requests.length;

  // Retry through two 503s.
  vendor.enqueue({ status: 503, text: 'busy' }, { status: 503, text: 'busy' }, textReply('third time'));
  const retrying = base.withRetry({ maxRetries: 2, initialDelayMs: 1, maxDelayMs: 1, jitter: false });
  assert.equal((await retrying.complete(hi())).content, 'third time');
  assert.equal(count(), 3);

  // A cache serves a repeat without a request; a second cache has its own store.
  const cached = base.withCache();
  vendor.enqueue(textReply('cached once'));
  assert.equal((await cached.complete(hi())).content, 'cached once');
  assert.equal((await cached.complete(hi())).content, 'cached once');
  assert.equal(count(), 4);
  assert.equal((await base.withCache().complete(hi())).content, 'fresh');
  assert.equal(count(), 5);
  // Strategy none and streams always reach the server.
  const none = base.withCache({ strategy: 'none', ttlSeconds: 300, maxEntries: 10 });
  await none.complete(hi());
  await none.complete(hi());
  assert.equal(count(), 7);
  for (let i = 0; i < 2; i++) {
    vendor.enqueue({ sse: [chunk({ content: 's' }), done] });
    await cached.stream(hi(), () => {});
  }
  assert.equal(count(), 9);

  // Fallback: a 503 model is skipped, a 401 model stops the walk; the first modelId stays.
  const down = await startFakeVendor(ctx, { defaultReply: { status: 503, text: 'down' } });
  const denied = await startFakeVendor(ctx, { defaultReply: { status: 401, json: { error: { message: 'no' } } } });
  const downModel = Model.openaiCompat('down', { providerName: 'down', baseUrl: down.url, apiKey: key, defaultModel: 'down-m' });
  const deniedModel = route.make(denied.url);
  const skipping = Model.withFallback([downModel, base]);
  assert.equal(skipping.modelId, 'down-m');
  assert.equal((await skipping.complete(hi())).content, 'fresh');
  assert.equal(down.requests.length, 1);
  assert.equal(count(), 10);
  await assert.rejects(Model.withFallback([deniedModel, base]).complete(hi()), { name: 'AuthError' });
  assert.equal(denied.requests.length, 1);
  assert.equal(count(), 10);
  // A stream that cannot be opened is skipped too.
  vendor.enqueue({ sse: [chunk({ content: 'via ' }), chunk({ content: 'second' }), done] });
  let text = '';
  assert.equal(await skipping.stream(hi(), (c) => { text += c.delta ?? ''; }), undefined);
  assert.equal(text, 'via second');
  assert.equal(down.requests.length, 2);
  assert.equal(count(), 11);

  // Nothing above changed the models it started from.
  assert.equal((await base.complete(hi())).content, 'fresh');
  assert.equal(count(), 12);
  await assert.rejects(downModel.complete(hi()), { name: 'ProviderError', status: 503 });
});

test('wrapper classes over a server model: toModel shares one store, each CachedModel has its own', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: textReply('fresh') });
  const base = routes[1].make(vendor.url);
  vendor.enqueue(textReply('stored'));
  const cached = new v.CachedModel(base);
  const [a, b] = [cached.toModel(), cached.toModel()];
  assert.ok(a instanceof Model && b instanceof Model && a !== b);
  assert.equal((await a.complete(hi())).content, 'stored');
  assert.equal((await b.complete(hi())).content, 'stored');
  assert.equal((await cached.complete(hi())).content, 'stored');
  assert.equal(vendor.requests.length, 1);
  assert.equal((await new v.CachedModel(base).complete(hi())).content, 'fresh');
  assert.equal(vendor.requests.length, 2);

  vendor.enqueue({ status: 503, text: 'busy' }, textReply('retried'));
  const retrying = new v.RetryModel(base, { maxRetries: 1, initialDelayMs: 1, maxDelayMs: 1, jitter: false });
  assert.equal((await retrying.toModel().complete(hi())).content, 'retried');
  assert.equal(vendor.requests.length, 4);
});

test('a fallback that ends on a final error rejects with it, the skipped error as its cause', async (ctx) => {
  const down = await startFakeVendor(ctx, {
    defaultReply: { status: 503, headers: [['x-request-id', 'req-9']], json: { error: { message: 'overloaded' } } },
  });
  const denied = await startFakeVendor(ctx, { defaultReply: { status: 401, json: { error: { message: 'no' } } } });
  const [first, second] = [routes[0].make(down.url), routes[1].make(denied.url)];
  for (const fallback of [Model.withFallback([first, second]), new v.FallbackModel([first, second])]) {
    const error = await fallback.complete(hi()).then(() => assert.fail('resolved'), (e) => e);
    assert.ok(error instanceof v.AuthError);
    assert.equal(error.message, 'authentication failed: authentication failed');
    assert.ok(error.cause instanceof v.ProviderError);
    assert.equal(error.cause.message, `acme HTTP 503 at ${down.url}/chat/completions: overloaded (request-id=req-9)`);
    assert.deepEqual(extraProperties(error.cause), Object.entries({
      provider: 'acme', status: 503, endpoint: `${down.url}/chat/completions`, requestId: 'req-9', detail: 'overloaded',
    }));
    assert.equal(error.cause.cause, undefined);
    assertKeyless(error);
  }
  assert.equal(down.requests.length, 2);
  assert.equal(denied.requests.length, 2);
});

test('lifecycle of models without an in-process model: cloud, subclass and fallback', async () => {
  class Sub extends Model {}
  const cloud = Model.openai({ apiKey: key, baseUrl: 'http://127.0.0.1:9' });
  const models = [
    ['cloud', cloud],
    ['compatible', routes[0].make('http://127.0.0.1:9')],
    ['subclass factory', Sub.openai({ apiKey: key })],
    ['subclass', new Sub({ modelId: 's' })],
    ['fallback', Model.withFallback([cloud])],
    ['wrapper toModel', new v.FallbackModel([cloud]).toModel()],
  ];
  for (const [label, model] of models) {
    await assert.rejects(model.load(), (e) => {
      assert.equal(e.constructor, Error, label);
      assert.equal(e.code, 'GenericFailure', label);
      assert.equal(e.message, 'load() is only supported for local in-process providers (mistralrs, llama.cpp, candle)', label);
      return true;
    });
    await assert.rejects(model.unload(), (e) => {
      assert.equal(e.constructor, Error, label);
      assert.equal(e.message, 'unload() is only supported for local in-process providers', label);
      return true;
    });
    assert.equal(await model.isLoaded(), false, label);
    assert.equal(await model.memoryBytes(), null, label);
  }
});
