'use strict';
// The OpenAI chat provider against a fake vendor on 127.0.0.1: the request on the wire, replies,
// failing statuses, key resolution, and streamed replies cut anywhere in transit.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');
const { startFakeVendor, errorReplies, statusRuleRows, splitBytes, vendorHeaders } = require('./fake_vendor');

const t = require(testAddonPath);

const hello = { messages: [{ role: 'user', content: 'hi' }], tools: [] };
const openai = (vendor, extra = {}) => ({ kind: 'openai', apiKey: 'sk-test', baseUrl: `${vendor.url}/v1`, ...extra });

function brief(chunk) {
  return Object.fromEntries(Object.entries(chunk).filter(([, v]) => v !== null && !(Array.isArray(v) && v.length === 0)));
}

async function readAll(stream) {
  const items = [];
  for await (const item of stream) items.push(item.chunk ? { chunk: brief(item.chunk) } : item);
  return items;
}

const data = (payload) => `data: ${JSON.stringify(payload)}\n\n`;
const delta = (d, finish = null) => data({ id: 'c', object: 'chat.completion.chunk', model: 'gpt-4o', choices: [{ index: 0, delta: d, finish_reason: finish }] });

// What OpenAI streams for a short answer holding characters of 2, 3 and 4 bytes.
const sample =
  delta({ role: 'assistant', content: '' }) +
  delta({ content: 'Hé' }) +
  delta({ content: 'llo €' }) +
  delta({ content: ' 😀' }) +
  delta({}, 'stop') +
  data({ id: 'c', model: 'gpt-4o', choices: [], usage: { prompt_tokens: 5, completion_tokens: 4, total_tokens: 9 } }) +
  'data: [DONE]\n\n';
const sampleItems = [
  { chunk: { delta: '' } }, { chunk: { delta: 'Hé' } }, { chunk: { delta: 'llo €' } }, { chunk: { delta: ' 😀' } },
  { chunk: { finish_reason: 'stop' } }, { chunk: { finish_reason: 'stop' } },
];

test('the request: Authorization then Content-Type, the token limit as max_completion_tokens, the default model', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue({ json: { model: 'gpt-4.1', choices: [{ message: { content: 'x' } }] } });
  await t.providerComplete(openai(vendor), { ...hello, max_tokens: 256, temperature: 0.7 });
  const seen = vendor.requests[0];
  assert.equal(seen.method, 'POST');
  assert.equal(seen.path, '/v1/chat/completions');
  assert.equal(seen.query, null);
  assert.deepEqual(vendorHeaders(seen), [['Authorization', 'Bearer sk-test'], ['Content-Type', 'application/json']]);
  assert.equal(seen.body.toString(),
    '{"max_completion_tokens":256,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4.1","stream":false,' +
    '"temperature":0.699999988079071}');
});

test('model and base URL: defaults, or the options unchanged', (ctx) => {
  assert.equal(t.providerModelId({ kind: 'openai', apiKey: 'k' }), 'gpt-4.1');
  assert.equal(t.providerModelId({ kind: 'openai', apiKey: 'k', model: 'gpt-4o-mini' }), 'gpt-4o-mini');
});

test('key resolution: a missing key names OPENAI_API_KEY, and an empty key is no key', (ctx) => {
  const saved = process.env.OPENAI_API_KEY;
  ctx.after(() => {
    if (saved === undefined) delete process.env.OPENAI_API_KEY;
    else process.env.OPENAI_API_KEY = saved;
  });
  delete process.env.OPENAI_API_KEY;
  const missing = { name: 'AuthError', message: 'authentication failed: no API key for openai: set the OPENAI_API_KEY environment variable or pass api_key in options' };
  assert.throws(() => t.providerModelId({ kind: 'openai' }), missing);
  assert.throws(() => t.providerModelId({ kind: 'openai', apiKey: '' }), missing);
  process.env.OPENAI_API_KEY = 'sk-env';
  assert.equal(t.providerModelId({ kind: 'openai', apiKey: '' }), 'gpt-4.1');
});

test('the reply: first choice, tool calls with bad arguments null, no reasoning or citations, cost', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue({
    json: {
      model: 'gpt-4o',
      choices: [
        {
          message: {
            content: 'a',
            reasoning_content: 'r',
            citations: ['u'],
            tool_calls: [{ id: 'c1', type: 'function', function: { name: 'f', arguments: 'not json' } }],
          },
          finish_reason: 'tool_calls',
        },
        { message: { content: 'b' } },
      ],
      usage: { prompt_tokens: 1000, completion_tokens: 500, total_tokens: 1500, completion_tokens_details: { reasoning_tokens: 3 } },
    },
  });
  const response = await t.providerComplete(openai(vendor), hello);
  assert.equal(response.content, 'a');
  assert.equal(response.finish_reason, 'tool_calls');
  assert.deepEqual(response.tool_calls, [{ id: 'c1', name: 'f', arguments: null }]);
  assert.equal(response.reasoning, null);
  assert.deepEqual(response.citations, []);
  assert.deepEqual(response.usage, {
    prompt_tokens: 1000, completion_tokens: 500, total_tokens: 1500, reasoning_tokens: 0,
    cached_input_tokens: 0, audio_input_tokens: 0, audio_output_tokens: 0,
  });
  assert.ok(Math.abs(response.cost - 0.0075) < 1e-12, String(response.cost));
});

test('failing statuses, one-shot and streamed', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const endpoint = `${vendor.url}/v1/chat/completions`;
  const rows = statusRuleRows({ provider: 'openai', endpoint });
  for (const row of rows) {
    vendor.enqueue(errorReplies[row.status], errorReplies[row.status]);
    await assert.rejects(t.providerComplete(openai(vendor), hello), row.complete, `complete ${row.status}`);
    await assert.rejects(t.providerStream(openai(vendor), hello), row.stream, `stream ${row.status}`);
  }
});

test('a key holding a line feed fails before any connection, without the key in the text', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  for (const call of [t.providerComplete, t.providerStream]) {
    const error = await call(openai(vendor, { apiKey: 'sk-se\ncret' }), hello).catch((e) => e);
    assert.match(error.message, /^request failed: /);
    assert.doesNotMatch(error.message, /sk-se|cret/);
  }
  assert.equal(vendor.requests.length, 0);
});

test('a stream gives the same items however the body is cut in transit', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const crlf = sample.replaceAll('\n', '\r\n');
  const bytes = Buffer.from(sample);
  const euro = bytes.indexOf(Buffer.from('€'));
  const emoji = bytes.indexOf(Buffer.from('😀'));
  const rows = [
    { name: 'whole', pieces: [sample] },
    { name: 'inside a line', pieces: splitBytes(sample, [20, 150]) },
    { name: 'inside the euro sign, at each inner byte', pieces: splitBytes(sample, [euro + 1, euro + 2]) },
    { name: 'inside the emoji, at each inner byte', pieces: splitBytes(sample, [emoji + 1, emoji + 2, emoji + 3]) },
    { name: 'between CR and LF', pieces: splitBytes(crlf, [crlf.indexOf('\r\n') + 1, crlf.lastIndexOf('\r\n') + 1]) },
    { name: 'a byte at a time around the euro sign', pieces: splitBytes(sample, [euro - 1, euro, euro + 1, euro + 2, euro + 3]) },
  ];
  for (const row of rows) {
    vendor.enqueue({ sse: row.pieces, gapMs: 2 });
    assert.deepEqual(await readAll(await t.providerStream(openai(vendor), hello)), sampleItems, row.name);
  }
  assert.match(vendor.requests[0].body.toString(), /"stream":true/);
});

test('lines that are not data, [DONE] in the middle, empty choices and chunks that do not read', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue({
    sse: [
      ': keep-alive\n\nevent: message\nid: 3\nretry: 100\ndata:{"choices":[{"delta":{"content":"no blank"}}]}\n\n',
      'data: [DONE]\n\n',
      data({ choices: [] }),
      'data: {"model":"x"}\n\n',
      delta({ content: 'after' }),
    ],
  });
  assert.deepEqual(await readAll(await t.providerStream(openai(vendor), hello)), [
    { chunk: { finish_reason: 'stop' } },
    { error: 'completion error: stream error: failed to parse SSE chunk: missing field `choices` at line 1 column 13' },
    { chunk: { delta: 'after' } },
  ]);
});

test('a connection dropped mid-body gives the items so far, a stream error, then the end', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue({ sse: [delta({ content: 'one' }), delta({ content: 'two' }), 'data: {"choi'], destroy: true });
  const items = await readAll(await t.providerStream(openai(vendor), hello));
  assert.deepEqual(items.slice(0, 2), [{ chunk: { delta: 'one' } }, { chunk: { delta: 'two' } }]);
  assert.equal(items.length, 3);
  assert.match(items[2].error, /^completion error: stream error: ./);
});

test('tool calls whose arguments arrive in pieces come whole on the chunk that ends generation', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const fragment = (call) => data({ choices: [{ index: 0, delta: { tool_calls: [call] }, finish_reason: null }] });
  const stream =
    fragment({ index: 0, id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '' } }) +
    fragment({ index: 0, function: { arguments: '{"city":' } }) +
    fragment({ index: 0, function: { arguments: '"Paris"}' } }) +
    fragment({ index: 1, id: 'call_2', type: 'function', function: { name: 'get_time', arguments: '{"tz"' } }) +
    fragment({ index: 1, function: { arguments: ':"CET"}' } }) +
    data({ choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] }) +
    'data: [DONE]\n\n';
  vendor.enqueue({ sse: splitBytes(stream, [100, 300, 500]) });
  assert.deepEqual(await readAll(await t.providerStream(openai(vendor), hello)), [
    { chunk: {} }, { chunk: {} }, { chunk: {} }, { chunk: {} }, { chunk: {} },
    {
      chunk: {
        finish_reason: 'tool_calls',
        tool_calls: [
          { id: 'call_1', name: 'get_weather', arguments: { city: 'Paris' } },
          { id: 'call_2', name: 'get_time', arguments: { tz: 'CET' } },
        ],
      },
    },
    { chunk: { finish_reason: 'stop' } },
  ]);
});
