'use strict';
// The four call members of Model over a scripted native model: what the request carries, what
// the promise settles with, how streams deliver their chunks and when they settle.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const { ChatMessage } = t;

const msgs = () => [ChatMessage.user('hi')];
const reply = (content) => ({ response: { content, model: 'scripted' } });
const rateLimited = { variant: 'RateLimited', ms: 2000 };

const tool = { name: 'get_weather', description: 'Weather of a city', parameters: { type: 'object', properties: { city: { type: 'string' } } } };

test('options reach the request as the provider sees them', async () => {
  const cases = [
    [{}, {}],
    [{ temperature: 0.7 }, { temperature: Math.fround(0.7) }],
    [{ topP: 0.9 }, { top_p: Math.fround(0.9) }],
    [{ maxTokens: 4294967297 }, { max_tokens: 1 }],
    [{ maxTokens: -1 }, { max_tokens: 4294967295 }],
    [{ maxTokens: 2.9 }, { max_tokens: 2 }],
    [{ maxTokens: 0 }, { max_tokens: 0 }],
    [{ model: '' }, { model: '' }],
    [{ model: 'override' }, { model: 'override' }],
    [{ responseFormat: { type: 'json_object' } }, { response_format: { type: 'json_object' } }],
    [{ responseFormat: null }, { response_format: null }],
    [{ responseFormat: undefined, temperature: undefined }, {}],
    [{ tools: [] }, {}],
  ];
  const m = t.scriptedModel({ modelId: 'm', replies: [reply('ok')] });
  for (const [options] of cases) await m.completeWithOptions(msgs(), options);
  await m.complete(msgs());
  const requests = t.scriptedRequests(m);
  const plain = requests[requests.length - 1];
  assert.equal(plain.messages.length, 1);
  assert.deepEqual(plain.tools, []);
  cases.forEach(([options, expected], i) => {
    const request = requests[i];
    for (const key of ['temperature', 'top_p', 'max_tokens', 'model', 'response_format']) {
      if (key in expected) assert.deepEqual(request[key], expected[key], `${JSON.stringify(options)}: ${key}`);
      else assert.equal(request[key] ?? null, null, `${JSON.stringify(options)}: ${key} unset`);
    }
    assert.deepEqual(request.tools, [], JSON.stringify(options));
  });
  assert.equal(m.modelId, 'm');
});

test('tools replace the request list in order; empty messages are passed on', async () => {
  const m = t.scriptedModel({ replies: [reply('ok')] });
  const second = { name: 'b', description: 'second', parameters: null };
  await m.completeWithOptions([], { tools: [tool, second] });
  await m.complete([]);
  const [withTools, empty] = t.scriptedRequests(m);
  assert.deepEqual(withTools.tools.map((d) => [d.name, d.description, d.parameters]),
    [[tool.name, tool.description, tool.parameters], ['b', 'second', null]]);
  assert.deepEqual(withTools.messages, []);
  assert.deepEqual(empty.messages, []);
});

test('option conversion failures are thrown, naming the key', () => {
  const m = t.scriptedModel({});
  const cases = [
    [{ temperature: null }, / on JsModelOptions\.temperature$/],
    [{ maxTokens: 'many' }, / on JsModelOptions\.maxTokens$/],
    [{ topP: true }, / on JsModelOptions\.topP$/],
    [{ model: 3 }, / on JsModelOptions\.model$/],
    [{ tools: {} }, /Failed to get Array length on JsModelOptions\.tools$/],
    [{ tools: [{ name: 'x' }] }, /Missing field `description`/],
  ];
  for (const [options, message] of cases) {
    assert.throws(() => m.completeWithOptions(msgs(), options), message, JSON.stringify(options));
    assert.throws(() => m.streamWithOptions(msgs(), () => {}, options), message, JSON.stringify(options));
  }
  assert.throws(() => m.completeWithOptions(msgs()), / on JsModelOptions\.temperature$/);
  assert.throws(() => m.completeWithOptions(msgs(), null), / on JsModelOptions\.temperature$/);
  for (const call of [() => m.complete('x'), () => m.complete(), () => m.stream(undefined, () => {})]) {
    assert.throws(call, { message: 'failed to create napi ref' });
  }
  assert.throws(() => m.stream(msgs()), { message: 'Create threadsafe function in ThreadsafeFunction::create failed' });
  assert.equal(t.scriptedRequests(m).length, 0);
});

test('complete resolves the response object; a provider failure rejects typed', async () => {
  const m = t.scriptedModel({ replies: [reply('hello'), { error: rateLimited }] });
  const response = await m.complete(msgs());
  assert.equal(response.content, 'hello');
  assert.equal(response.model, 'scripted');
  await assert.rejects(m.complete(msgs()), (e) => {
    assert.equal(e.name, 'RateLimitError');
    assert.equal(e.message, 'rate limited: retry after 2000ms');
    assert.ok(e instanceof t.VornekError);
    return true;
  });
});

test('stream: chunks in order, then undefined; an empty stream calls nothing', async () => {
  const m = t.scriptedModel({
    streams: [
      { items: [{ chunk: { delta: 'a' } }, { chunk: { delta: 'b' } }, { chunk: { finish_reason: 'stop' } }] },
      { items: [] },
    ],
  });
  const seen = [];
  assert.equal(await m.stream(msgs(), (c) => seen.push(c)), undefined);
  assert.deepEqual(seen.map((c) => c.delta), ['a', 'b', undefined]);
  assert.deepEqual(seen[2], { toolCalls: [], citations: [], artifacts: [], finishReason: 'stop' });
  let calls = 0;
  assert.equal(await m.streamWithOptions(msgs(), () => calls++, { temperature: 0.5 }), undefined);
  assert.equal(calls, 0);
  assert.equal(t.scriptedRequests(m)[1].temperature, 0.5);
});

test('stream failures: opening rejects typed with no chunk; mid-stream rejects plainly after its chunks', async () => {
  const m = t.scriptedModel({
    streams: [
      { openError: rateLimited },
      { items: [{ chunk: { delta: '1' } }, { chunk: { delta: '2' } }, { error: rateLimited }, { chunk: { delta: 'never' } }] },
    ],
  });
  const seen = [];
  await assert.rejects(m.stream(msgs(), (c) => seen.push(c.delta)), { name: 'RateLimitError' });
  assert.deepEqual(seen, []);
  await assert.rejects(m.stream(msgs(), (c) => seen.push(c.delta)), (e) => {
    assert.equal(e.constructor, Error);
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message, 'rate limited: retry after 2000ms');
    // Settled only after the chunks before the failure were delivered.
    assert.deepEqual(seen, ['1', '2']);
    return true;
  });
});

test('a stream settles only after its callback has seen every chunk', async () => {
  const m = t.scriptedModel({ streams: [{ count: 5000 }] });
  for (let round = 0; round < 20; round++) {
    let count = 0;
    let last;
    await m.stream(msgs(), (c) => {
      count++;
      last = c.delta;
    });
    assert.equal(count, 5000, `round ${round}`);
    assert.equal(last, '4999', `round ${round}`);
  }
});

test('a throwing callback raises one uncaught exception per chunk and the stream goes on', async () => {
  const m = t.scriptedModel({ streams: [{ count: 50 }] });
  const uncaught = [];
  const listener = (e) => uncaught.push(e.message);
  const previous = process.listeners('uncaughtException');
  process.removeAllListeners('uncaughtException');
  process.on('uncaughtException', listener);
  let delivered = 0;
  try {
    assert.equal(await m.stream(msgs(), (c) => {
      delivered++;
      throw new Error(`chunk ${c.delta}`);
    }), undefined);
  } finally {
    process.off('uncaughtException', listener);
    for (const l of previous) process.on('uncaughtException', l);
  }
  assert.equal(delivered, 50);
  assert.equal(uncaught.length, 50);
  assert.equal(uncaught[49], 'chunk 49');
});

test('a callback returning a rejected promise is ignored', async () => {
  const m = t.scriptedModel({ streams: [{ count: 3 }] });
  const returned = [];
  assert.equal(await m.stream(msgs(), () => {
    const p = Promise.reject(new Error('async failure'));
    // Handled here only so that Node stays quiet: the stream itself never looks at it.
    p.catch(() => {});
    returned.push(p);
    return p;
  }), undefined);
  assert.equal(returned.length, 3);
});
