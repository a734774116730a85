'use strict';
// The Gemini chat provider against a fake vendor on 127.0.0.1: the request on the wire (the
// URL the provider asked for is written down by the test addon's transport, which sends the
// request to the fake server), replies, failing statuses, key resolution, and streamed replies
// with CRLF events cut anywhere in transit.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');
const { startFakeVendor, errorReplies, statusRuleRows, splitBytes, vendorHeaders } = require('./fake_vendor');

const t = require(testAddonPath);

const hello = { messages: [{ role: 'user', content: 'hi' }], tools: [] };
const base = 'https://generativelanguage.googleapis.com/v1beta';
const gemini = (vendor, extra = {}) => ({ provider: 'gemini', apiKey: 'g-key', redirectTo: vendor.url, ...extra });

const reply = {
  json: {
    candidates: [{
      content: { role: 'model', parts: [{ text: 'A' }, { functionCall: { name: 'get_weather', args: { city: 'Paris' } } }, { text: 'B' }] },
      finishReason: 'STOP',
    }],
    usageMetadata: { promptTokenCount: 1000, candidatesTokenCount: 500, totalTokenCount: 1500 },
    modelVersion: 'gemini-2.5-flash',
  },
};

// A chunk with only the members it has.
function brief(chunk) {
  return Object.fromEntries(Object.entries(chunk).filter(([, v]) => v !== null && !(Array.isArray(v) && v.length === 0)));
}
const briefItems = (items) => items.map((item) => (item.chunk ? { chunk: brief(item.chunk) } : item));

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

test('the request: the model in the path, x-goog-api-key then Content-Type, the key never in the URL', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: reply });
  t.takeOriginalUrls();
  const rows = [
    { name: 'default model', call: t.cloudComplete, spec: {}, request: hello,
      url: `${base}/models/gemini-2.5-flash:generateContent` },
    { name: "the options' model", call: t.cloudComplete, spec: { model: 'gemini-2.5-pro' }, request: hello,
      url: `${base}/models/gemini-2.5-pro:generateContent` },
    { name: "the request's model", call: t.cloudComplete, spec: { model: 'gemini-2.5-pro' }, request: { ...hello, model: 'B' },
      url: `${base}/models/B:generateContent` },
    { name: 'streamed', call: t.cloudStream, spec: {}, request: { ...hello, model: 'B' },
      url: `${base}/models/B:streamGenerateContent?alt=sse` },
  ];
  for (const row of rows) {
    if (row.call === t.cloudStream) vendor.enqueue({ sse: ['data: [DONE]\r\n\r\n'] });
    await row.call(gemini(vendor, row.spec), { ...row.request, temperature: 0.7, max_tokens: 64 });
    assert.deepEqual(t.takeOriginalUrls(), [row.url], row.name);
    const seen = vendor.requests.at(-1);
    const url = new URL(row.url);
    assert.equal(seen.method, 'POST');
    assert.equal(seen.path, url.pathname);
    assert.equal(seen.query, url.search ? url.search.slice(1) : null);
    assert.deepEqual(vendorHeaders(seen), [['x-goog-api-key', 'g-key'], ['Content-Type', 'application/json']]);
    assert.doesNotMatch(`${seen.path}?${seen.query}`, /g-key/);
    assert.equal(seen.body.toString(),
      '{"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":64,"temperature":0.699999988079071}}');
  }

  // A base URL of the options is used as it stands.
  await t.cloudComplete({ provider: 'gemini', apiKey: 'g-key', baseUrl: `${vendor.url}/v9` }, hello);
  assert.equal(vendor.requests.at(-1).path, '/v9/models/gemini-2.5-flash:generateContent');
});

test('key resolution: a missing key names GEMINI_API_KEY, an empty key is no key, nothing is sent', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: reply });
  const missing = (e) => e instanceof t.AuthError &&
    e.message === 'authentication failed: no API key for gemini: set the GEMINI_API_KEY environment variable or pass api_key in options';
  for (const apiKey of [undefined, '']) {
    await withEnv({ GEMINI_API_KEY: undefined }, async () => {
      await assert.rejects(t.cloudComplete(gemini(vendor, { apiKey }), hello), missing);
      await assert.rejects(t.cloudStream(gemini(vendor, { apiKey }), hello), missing);
    });
  }
  assert.equal(vendor.requests.length, 0);
  await withEnv({ GEMINI_API_KEY: 'env-key' }, () => t.cloudComplete(gemini(vendor, { apiKey: '' }), hello));
  assert.deepEqual(vendorHeaders(vendor.requests[0])[0], ['x-goog-api-key', 'env-key']);
});

test('a key with a line feed fails before any connection, and the key stays out of the text', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: reply });
  for (const call of [t.cloudComplete, t.cloudStream]) {
    const error = await call(gemini(vendor, { apiKey: 'g-se\ncret' }), hello).catch((e) => e);
    assert.match(error.message, /^request failed: /);
    assert.doesNotMatch(error.message, /g-se|cret/);
  }
  assert.equal(vendor.requests.length, 0);
});

test('the reply: texts joined around a call, the call named by its position, usage priced', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: reply });
  const response = await t.cloudComplete(gemini(vendor), hello);
  assert.equal(response.content, 'AB');
  assert.deepEqual(response.tool_calls, [{ id: 'gemini_call_1', name: 'get_weather', arguments: { city: 'Paris' } }]);
  assert.equal(response.finish_reason, 'STOP');
  assert.equal(response.model, 'gemini-2.5-flash');
  assert.equal(response.usage.total_tokens, 1500);
  assert.ok(Math.abs(response.cost - 0.00045) < 1e-12, String(response.cost));
});

test('failing statuses, one-shot and streamed: 401 and 403 are authentication failures', async (ctx) => {
  const complete = `${base}/models/gemini-2.5-flash:generateContent`;
  const stream = `${base}/models/gemini-2.5-flash:streamGenerateContent?alt=sse`;
  const rows = statusRuleRows({ provider: 'gemini', endpoint: complete, streamEndpoint: stream, forbiddenIsAuth: true });
  for (const row of rows) {
    await ctx.test(String(row.status), async (sub) => {
      const vendor = await startFakeVendor(sub, { defaultReply: errorReplies[row.status] });
      await assert.rejects(t.cloudComplete(gemini(vendor), hello), row.complete);
      await assert.rejects(t.cloudStream(gemini(vendor), hello), row.stream);
      assert.equal(vendor.requests.length, 2);
    });
  }
});

test('replies that do not read, or have no candidates', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const rows = [
    [{ json: {} }, 'completion error: invalid response: no candidates in response'],
    [{ json: { candidates: [] } }, 'completion error: invalid response: empty candidates array'],
    [{ text: 'not json' }, 'completion error: invalid response: serialization error: expected ident at line 1 column 2'],
  ];
  for (const [answer, message] of rows) {
    vendor.enqueue(answer);
    await assert.rejects(t.cloudComplete(gemini(vendor), hello), (e) => e.message === message);
  }
});

const event = (payload) => `data: ${JSON.stringify(payload)}\r\n\r\n`;
const textEvent = (...texts) => event({ candidates: [{ content: { role: 'model', parts: texts.map((text) => ({ text })) } }] });

// A stream with CRLF line ends: texts with characters of 2, 3 and 4 bytes, an event with two
// text parts, a finish reason, a usage-only event and the end marker.
const sample =
  textEvent('Hé') +
  textEvent('llo €', ' 😀') +
  event({ candidates: [{ content: { parts: [{ text: '!' }] }, finishReason: 'STOP' }] }) +
  event({ usageMetadata: { promptTokenCount: 3, candidatesTokenCount: 4, totalTokenCount: 7 }, modelVersion: 'gemini-2.5-flash' }) +
  'data: [DONE]\r\n\r\n';
const sampleItems = [
  { chunk: { delta: 'Hé' } },
  { chunk: { delta: 'llo € 😀' } },
  { chunk: { delta: '!', finish_reason: 'STOP' } },
  { chunk: { finish_reason: 'stop' } },
];

test('a stream gives the same items however its CRLF events are cut in transit', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const bytes = Buffer.from(sample);
  const crlf = [];
  for (let at = bytes.indexOf('\r\n'); at >= 0; at = bytes.indexOf('\r\n', at + 1)) crlf.push(at + 1);
  const euro = bytes.indexOf(Buffer.from('€'));
  const emoji = bytes.indexOf(Buffer.from('😀'));
  const rows = [
    { name: 'whole', pieces: [sample] },
    { name: 'between every CR and its LF', pieces: splitBytes(sample, crlf) },
    { name: 'inside the euro sign, at each inner byte', pieces: splitBytes(sample, [euro + 1, euro + 2]) },
    { name: 'inside the emoji, at each inner byte', pieces: splitBytes(sample, [emoji + 1, emoji + 2, emoji + 3]) },
    { name: 'inside "data: "', pieces: splitBytes(sample, [3, 5, 6]) },
  ];
  for (const row of rows) {
    vendor.enqueue({ sse: row.pieces, gapMs: 2 });
    const { items } = await t.cloudStream(gemini(vendor), hello);
    assert.deepEqual(briefItems(items), sampleItems, row.name);
  }
  assert.equal(vendor.requests.length, rows.length);
  assert.ok(vendor.requests.every((r) => r.query === 'alt=sse'));
});

test('a stream: an event that does not read is one error item and the next still yields; calls come whole', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue({
    sse: [
      ': keep-alive\r\n\r\ndata:{"candidates":[]}\r\n',
      'data: {"candidates":[{"content":{"parts":[{"text":1}]}}]}\r\n\r\n',
      textEvent('after'),
      event({ candidates: [{ content: { parts: [{ text: 'x' }, { functionCall: { name: 'f', args: { a: 1 } } }] }, finishReason: 'STOP' }] }),
      event({ usageMetadata: { promptTokenCount: 1 } }),
    ],
  });
  const { items } = await t.cloudStream(gemini(vendor), hello);
  assert.deepEqual(briefItems(items), [
    { error: 'completion error: stream error: failed to parse Gemini SSE chunk: invalid type: integer `1`, expected a string at line 1 column 45' },
    { chunk: { delta: 'after' } },
    { chunk: { delta: 'x', finish_reason: 'STOP', tool_calls: [{ id: 'gemini_call_1', name: 'f', arguments: { a: 1 } }] } },
  ]);
});

test('a connection dropped mid-body gives the items so far, a stream error, then the end', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue({ sse: [textEvent('one'), textEvent('two'), 'data: {"candi'], destroy: true });
  const { items } = await t.cloudStream(gemini(vendor), hello);
  assert.deepEqual(briefItems(items.slice(0, 2)), [{ chunk: { delta: 'one' } }, { chunk: { delta: 'two' } }]);
  assert.equal(items.length, 3);
  assert.match(items[2].error, /^completion error: stream error: ./);
});
