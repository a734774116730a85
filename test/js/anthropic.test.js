'use strict';
// The Anthropic chat provider against a fake Anthropic server on 127.0.0.1: what it sends, how
// it reads replies and failing statuses, and its event stream ("event:" and "data:" lines)
// over real HTTP. The test addon builds the provider as production does; with `redirectTo` its
// transport writes down the URL the provider asked for and sends the request to the fake
// server instead.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');
const { startFakeVendor, errorReplies, statusRuleRows, splitBytes, vendorHeaders } = require('./fake_vendor');

const t = require(testAddonPath);

const hello = { messages: [{ role: 'user', content: 'hello' }], tools: [] };
const defaultUrl = 'https://api.anthropic.com/v1/messages';

const messageReply = {
  json: {
    id: 'msg_01', type: 'message', role: 'assistant', model: 'claude-sonnet-4-20250514',
    content: [
      { type: 'thinking', thinking: 'Let me see. ', signature: 'sig-1' },
      { type: 'text', text: 'It is ' },
      { type: 'tool_use', id: 'toolu_1', name: 'get_weather', input: { city: 'Paris' } },
      { type: 'text', text: 'sunny.' },
    ],
    stop_reason: 'tool_use',
    stop_sequence: null,
    usage: { input_tokens: 1000, output_tokens: 500, cache_read_input_tokens: 0 },
  },
};

// Runs `body` with the environment variables of `vars` set (a value) or removed (undefined).
async function withEnv(vars, body) {
  const saved = Object.fromEntries(Object.keys(vars).map((k) => [k, process.env[k]]));
  const apply = (values) => {
    for (const [k, v] of Object.entries(values)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  };
  apply(vars);
  try {
    return await body();
  } finally {
    apply(saved);
  }
}

test('on the wire: POST {base}/messages, x-api-key, anthropic-version, Content-Type, the body; the reply read', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: messageReply });
  t.takeOriginalUrls();
  const request = {
    messages: [
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: 'Weather in Paris?' },
    ],
    tools: [{ name: 'get_weather', description: 'weather', parameters: { type: 'object' } }],
    temperature: 0.7,
    tool_choice: 'none',
  };
  const response = await t.cloudComplete({ provider: 'anthropic', apiKey: 'sk-ant-test', redirectTo: vendor.url }, request);
  assert.deepEqual(t.takeOriginalUrls(), [defaultUrl]);
  const seen = vendor.requests[0];
  assert.equal(seen.method, 'POST');
  assert.equal(seen.path, '/v1/messages');
  assert.equal(seen.query, null);
  assert.deepEqual(vendorHeaders(seen), [
    ['x-api-key', 'sk-ant-test'], ['anthropic-version', '2023-06-01'], ['Content-Type', 'application/json'],
  ]);
  assert.equal(seen.body.toString(),
    '{"max_tokens":4096,"messages":[{"content":"Weather in Paris?","role":"user"}],' +
    '"model":"claude-sonnet-4-5-20250929","stream":false,"system":"Be brief.","temperature":0.699999988079071,' +
    '"tool_choice":{"type":"auto"},"tools":[{"description":"weather","input_schema":{"type":"object"},"name":"get_weather"}]}');

  assert.equal(response.content, 'It is sunny.');
  assert.deepEqual(response.tool_calls, [{ id: 'toolu_1', name: 'get_weather', arguments: { city: 'Paris' } }]);
  assert.equal(response.reasoning.text, 'Let me see. ');
  assert.equal(response.reasoning.signature, 'sig-1');
  assert.equal(response.reasoning.redacted, false);
  assert.equal(response.model, 'claude-sonnet-4-20250514');
  assert.equal(response.finish_reason, 'tool_use');
  assert.deepEqual([response.usage.prompt_tokens, response.usage.completion_tokens, response.usage.total_tokens], [1000, 500, 1500]);
  assert.ok(Math.abs(response.cost - (0.003 + 0.0075)) < 1e-12, String(response.cost));
  assert.equal(response.timing, null);
});

test('options: the base URL and model as given; the key from ANTHROPIC_API_KEY; no key sends nothing', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: { json: { model: 'm', content: [] } } });
  await withEnv({ ANTHROPIC_API_KEY: 'from-env' }, () =>
    t.cloudComplete({ provider: 'anthropic', baseUrl: `${vendor.url}/base`, model: 'claude-own', apiKey: '' }, hello));
  const seen = vendor.requests[0];
  assert.equal(seen.path, '/base/messages');
  assert.deepEqual(vendorHeaders(seen)[0], ['x-api-key', 'from-env']);
  assert.equal(JSON.parse(seen.body).model, 'claude-own');
  for (const apiKey of [undefined, '']) {
    await assert.rejects(
      withEnv({ ANTHROPIC_API_KEY: undefined }, () => t.cloudComplete({ provider: 'anthropic', baseUrl: vendor.url, apiKey }, hello)),
      (e) => e instanceof t.AuthError && e.message ===
        'authentication failed: no API key for anthropic: set the ANTHROPIC_API_KEY environment variable or pass api_key in options',
    );
  }
  assert.equal(vendor.requests.length, 1);
});

test('a reply with an unknown block type fails whole, naming the four known types', async (ctx) => {
  const vendor = await startFakeVendor(ctx, {
    defaultReply: { json: { model: 'm', content: [{ type: 'text', text: 'a' }, { type: 'server_tool_use', id: 'x' }] } },
  });
  await assert.rejects(
    t.cloudComplete({ provider: 'anthropic', apiKey: 'k', redirectTo: vendor.url }, hello),
    (e) => e.message === 'completion error: invalid response: serialization error: unknown variant `server_tool_use`, ' +
      'expected one of `text`, `tool_use`, `thinking`, `redacted_thinking` at line 1 column 76',
  );
});

test('status mapping, one-shot and streamed', async (ctx) => {
  const url = defaultUrl;
  const rows = statusRuleRows({ provider: 'anthropic', endpoint: url, streamNotFound: 'streaming error' });
  const spec = { provider: 'anthropic', apiKey: 'sk-secret-key' };
  for (const row of rows) {
    await ctx.test(String(row.status), async (sub) => {
      const vendor = await startFakeVendor(sub, { defaultReply: errorReplies[row.status] });
      await assert.rejects(t.cloudComplete({ ...spec, redirectTo: vendor.url }, hello), (e) => row.complete(e) && !e.message.includes('sk-secret'));
      await assert.rejects(t.cloudStream({ ...spec, redirectTo: vendor.url }, hello), (e) => row.stream(e) && !e.message.includes('sk-secret'));
      assert.deepEqual(vendor.requests.map((r) => JSON.parse(r.body).stream), [false, true]);
    });
  }
});

// One event as the API sends it: its name line, its data line, a blank line.
const event = (value) => `event: ${value.type}\ndata: ${JSON.stringify(value)}\n\n`;
const textDelta = (text) => event({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } });
const chunk = (fields) => ({
  chunk: { artifacts: [], citations: [], delta: null, finish_reason: null, reasoning_delta: null, tool_calls: [], ...fields },
});

const sample =
  event({ type: 'message_start', message: { id: 'msg_1', type: 'message', role: 'assistant', content: [], model: 'claude-sonnet-4-20250514', usage: { input_tokens: 25, output_tokens: 1 } } }) +
  event({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }) +
  event({ type: 'ping' }) +
  textDelta('Hel') + textDelta('lo w\u00f6rld') +
  event({ type: 'content_block_stop', index: 0 }) +
  event({ type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 'toolu_1', name: 'get_weather', input: {} } }) +
  event({ type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '{"city":' } }) +
  event({ type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: ' "Paris"}' } }) +
  event({ type: 'content_block_stop', index: 1 }) +
  event({ type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 15 } }) +
  event({ type: 'message_stop' });
const sampleItems = [
  chunk({ delta: 'Hel' }),
  chunk({ delta: 'lo w\u00f6rld' }),
  chunk({ tool_calls: [{ id: 'toolu_1', name: 'get_weather', arguments: { city: 'Paris' } }] }),
  chunk({ finish_reason: 'tool_use' }),
  chunk({ finish_reason: 'end_turn' }),
];

test('stream over HTTP: the sample written in pieces, cut inside "ö" and inside lines', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const bytes = Buffer.from(sample);
  const umlaut = bytes.indexOf(Buffer.from('\u00f6'));
  const cuts = [[], [umlaut + 1], [7, umlaut + 1, bytes.indexOf('input_json') + 3, bytes.length - 5]];
  for (const offsets of cuts) {
    vendor.enqueue({ sse: splitBytes(sample, offsets), gapMs: 3 });
    const { items } = await t.cloudStream({ provider: 'anthropic', apiKey: 'k', redirectTo: vendor.url }, hello);
    assert.deepEqual(items, sampleItems, `cut at ${offsets}`);
  }
  const seen = vendor.requests[0];
  assert.deepEqual(vendorHeaders(seen), [['x-api-key', 'k'], ['anthropic-version', '2023-06-01'], ['Content-Type', 'application/json']]);
  assert.equal(JSON.parse(seen.body).stream, true);
});

test('stream over HTTP: error and unknown events are items and the stream goes on; CRLF lines read alike', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const text =
    event({ type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } }) +
    textDelta('a') +
    'event: future_event\r\ndata: {"type":"future_event"}\r\n\r\n' +
    'data:{"type":"message_stop"}\ndata: \n' +
    textDelta('b') +
    'data: {"type":"message_stop"}\r\n\r\n';
  vendor.enqueue({ sse: [text] });
  const { items } = await t.cloudStream({ provider: 'anthropic', apiKey: 'k', redirectTo: vendor.url }, hello);
  assert.deepEqual(items, [
    { error: 'completion error: stream error: Overloaded' },
    chunk({ delta: 'a' }),
    {
      error: 'completion error: stream error: failed to parse SSE event: unknown variant `future_event`, expected one of ' +
        '`message_start`, `content_block_start`, `content_block_delta`, `content_block_stop`, `message_delta`, ' +
        '`message_stop`, `ping`, `error` at line 1 column 22',
    },
    chunk({ delta: 'b' }),
    chunk({ finish_reason: 'end_turn' }),
  ]);
});

test('stream over HTTP: a body cut off mid-stream is one error item after what had arrived', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue({ sse: [textDelta('a'), 'data: {"type":"mess'], destroy: true });
  const { items } = await t.cloudStream({ provider: 'anthropic', apiKey: 'k', redirectTo: vendor.url }, hello);
  assert.deepEqual(items.slice(0, 1), [chunk({ delta: 'a' })]);
  assert.equal(items.length, 2);
  assert.match(items[1].error, /^completion error: stream error: /);
});
