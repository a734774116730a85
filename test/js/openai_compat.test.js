'use strict';
// The OpenAI-compatible chat provider against a fake vendor on 127.0.0.1: what goes on the wire,
// how replies and failing statuses come back, and streamed replies.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');
const { startFakeVendor, errorReplies, statusRuleRows, vendorHeaders } = require('./fake_vendor');

const t = require(testAddonPath);

const hello = { messages: [{ role: 'user', content: 'hi' }], tools: [] };

function compat(vendor, extra = {}) {
  return {
    kind: 'compat',
    providerName: 'Acme',
    baseUrl: `${vendor.url}/v1`,
    apiKey: 'sk-compat',
    defaultModel: 'acme-large',
    ...extra,
  };
}

const reply = (message, extra = {}) => ({
  json: { model: 'acme-large', choices: [{ message, finish_reason: 'stop' }], ...extra },
});

// A chunk without its absent members and empty lists.
function brief(chunk) {
  return Object.fromEntries(Object.entries(chunk).filter(([, v]) => v !== null && !(Array.isArray(v) && v.length === 0)));
}

// Reads a stream to its end: each item as {chunk} (brief) or {error}.
async function readAll(stream) {
  const items = [];
  for await (const item of stream) items.push(item.chunk ? { chunk: brief(item.chunk) } : item);
  return items;
}

test('the request: path, headers in order per authentication method, query pairs, exact body', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const rows = [
    { name: 'bearer', spec: {}, auth: [['Authorization', 'Bearer sk-compat']] },
    { name: 'azure key', spec: { auth: 'azure-api-key' }, auth: [['api-key', 'sk-compat']] },
    { name: 'key prefix', spec: { auth: 'key-prefix' }, auth: [['Authorization', 'Key sk-compat']] },
    { name: 'custom header wins', spec: { auth: 'key-prefix', customHeader: 'X-Acme-Key' }, auth: [['X-Acme-Key', 'sk-compat']] },
    // The key is empty: "Bearer " goes out, and Node's parser drops the value's trailing blank.
    { name: 'empty key', spec: { apiKey: '' }, auth: [['Authorization', 'Bearer']] },
  ];
  for (const row of rows) {
    vendor.enqueue(reply({ content: 'hello' }));
    const spec = compat(vendor, {
      ...row.spec,
      extraHeaders: [['X-Extra', '1'], ['X-Extra', '2']],
      queryParams: [['api-version', 'a b&c'], ['z', '1']],
    });
    await t.providerComplete(spec, hello);
    const seen = vendor.requests.at(-1);
    assert.equal(seen.method, 'POST', row.name);
    assert.equal(seen.path, '/v1/chat/completions', row.name);
    assert.equal(seen.query, 'api-version=a+b%26c&z=1', row.name);
    assert.deepEqual(vendorHeaders(seen), [
      ['Content-Type', 'application/json'], ...row.auth, ['X-Extra', '1'], ['X-Extra', '2'],
    ], row.name);
    assert.equal(seen.body.toString(),
      '{"messages":[{"content":"hi","role":"user"}],"model":"acme-large","stream":false}', row.name);
  }
});

test('the endpoint is the base URL and "/chat/completions" as they stand; query pairs follow a query already there', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue(reply({ content: 'a' }), reply({ content: 'b' }));
  await t.providerComplete(compat(vendor, { baseUrl: `${vendor.url}/v1/`, queryParams: [['a', '1']] }), hello);
  assert.equal(vendor.requests[0].path, '/v1//chat/completions');
  assert.equal(vendor.requests[0].query, 'a=1');
  await t.providerComplete(compat(vendor, { baseUrl: `${vendor.url}/v1?k=v`, queryParams: [['a', '1']] }), hello);
  assert.equal(vendor.requests[1].path, '/v1');
  assert.equal(vendor.requests[1].query, 'k=v/chat/completions&a=1');
});

test('the body carries every setting the request has, sorted, floats widened from 32 bits', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue(reply({ content: 'ok' }));
  const request = {
    messages: [
      { role: 'system', content: 'be brief' },
      { role: 'assistant', content: '', tool_calls: [{ id: 'c1', name: 'f', arguments: { x: 1 } }] },
      { role: 'tool', content: 'sunny', tool_call_id: 'c1', name: 'f' },
    ],
    tools: [{ name: 'f', description: 'weather', parameters: { type: 'object' } }],
    temperature: 0.7,
    max_tokens: 256,
    top_p: 1,
    response_format: { type: 'object' },
    model: 'acme-small',
    modalities: ['text'],
    image_config: { size: 's' },
    audio_config: { voice: 'v' },
    tool_choice: 'any',
  };
  await t.providerComplete(compat(vendor), request);
  // Floats are written with a fraction ("1.0"); 0.7 as a 32-bit float widened is 0.699999988079071.
  assert.equal(vendor.requests[0].body.toString(), '{"audio":{"voice":"v"},"image_config":{"size":"s"},"max_tokens":256,' +
    '"messages":[{"content":"be brief","role":"system"},{"content":null,"role":"assistant","tool_calls":' +
    '[{"function":{"arguments":"{\\"x\\":1}","name":"f"},"id":"c1","type":"function"}]},' +
    '{"content":"sunny","role":"tool","tool_call_id":"c1"}],"modalities":["text"],"model":"acme-small",' +
    '"response_format":{"json_schema":{"name":"structured_output","schema":{"type":"object"},"strict":true},' +
    '"type":"json_schema"},"stream":false,"temperature":0.699999988079071,"tool_choice":"required",' +
    '"tools":[{"function":{"description":"weather","name":"f","parameters":{"type":"object"}},"type":"function"}],' +
    '"top_p":1.0}');
});

test('the reply: reasoning, citations and reasoning tokens kept; bad tool arguments null; first choice only; cost', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue({
    json: {
      model: 'gpt-4o',
      choices: [
        {
          message: {
            content: 'answer',
            reasoning_content: 'thought',
            reasoning: 'other',
            citations: ['a', { title: 't' }, 7],
            tool_calls: [
              { id: 'c1', type: 'function', function: { name: 'f', arguments: '{"a":1}' } },
              { id: 'c2', type: 'function', function: { name: 'g', arguments: '{"a":' } },
            ],
          },
          finish_reason: 'tool_calls',
        },
        { message: { content: 'second' }, finish_reason: 'stop' },
      ],
      usage: { prompt_tokens: 1000, completion_tokens: 500, total_tokens: 1500, completion_tokens_details: { reasoning_tokens: 3 } },
    },
  });
  const response = await t.providerComplete(compat(vendor), hello);
  assert.equal(response.content, 'answer');
  assert.equal(response.model, 'gpt-4o');
  assert.equal(response.finish_reason, 'tool_calls');
  assert.deepEqual(response.tool_calls, [
    { id: 'c1', name: 'f', arguments: { a: 1 } },
    { id: 'c2', name: 'g', arguments: null },
  ]);
  assert.equal(response.reasoning.text, 'thought');
  assert.deepEqual(response.citations.map((c) => [c.url, c.title ?? null]), [['a', null], ['', 't'], ['7', null]]);
  assert.equal(response.usage.reasoning_tokens, 3);
  assert.ok(Math.abs(response.cost - 0.0075) < 1e-12, String(response.cost));
});

test('replies without usage have no cost; empty choices and bodies that do not read fail', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue(
    { json: { model: 'gpt-4o', choices: [{ message: { content: 'x' } }] } },
    { json: { model: 'gpt-4o', choices: [] } },
    { text: 'not json' },
    { json: { choices: [] } },
  );
  const response = await t.providerComplete(compat(vendor), hello);
  assert.equal(response.usage, null);
  assert.equal(response.cost, null);
  await assert.rejects(t.providerComplete(compat(vendor), hello),
    { message: 'completion error: invalid response: empty choices array' });
  await assert.rejects(t.providerComplete(compat(vendor), hello),
    { message: 'completion error: invalid response: serialization error: expected ident at line 1 column 2' });
  await assert.rejects(t.providerComplete(compat(vendor), hello),
    { message: 'completion error: invalid response: serialization error: missing field `model` at line 1 column 14' });
});

test('failing statuses, one-shot and streamed', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const endpoint = `${vendor.url}/v1/chat/completions`;
  const rows = statusRuleRows({ provider: 'Acme', endpoint });
  for (const row of rows) {
    vendor.enqueue(errorReplies[row.status], errorReplies[row.status]);
    await assert.rejects(t.providerComplete(compat(vendor), hello), row.complete, `complete ${row.status}`);
    await assert.rejects(t.providerStream(compat(vendor), hello), row.stream, `stream ${row.status}`);
  }
  const streamed = vendor.requests.filter((r, i) => i % 2 === 1);
  for (const r of streamed) assert.match(r.body.toString(), /"stream":true/);
});

test('a key holding a line feed fails before any connection, without the key in the text', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const error = await t.providerComplete(compat(vendor, { apiKey: 'sk-se\ncret' }), hello).catch((e) => e);
  assert.match(error.message, /^request failed: /);
  assert.doesNotMatch(error.message, /sk-se|cret/);
  assert.equal(vendor.requests.length, 0);
});

test('a stream: deltas, finish reasons, [DONE], and the request it sends', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const chunk = (delta, finish = null) => `data: ${JSON.stringify({ model: 'm', choices: [{ delta, finish_reason: finish }] })}\n\n`;
  vendor.enqueue({ sse: [chunk({ content: 'Hel' }), chunk({ content: 'lo' }), chunk({}, 'stop'), 'data: [DONE]\n\n'] });
  const items = await readAll(await t.providerStream(compat(vendor), hello));
  assert.deepEqual(items, [
    { chunk: { delta: 'Hel' } },
    { chunk: { delta: 'lo' } },
    { chunk: { finish_reason: 'stop' } },
    { chunk: { finish_reason: 'stop' } },
  ]);
  assert.equal(vendor.requests[0].body.toString(),
    '{"messages":[{"content":"hi","role":"user"}],"model":"acme-large","stream":true}');
});
