'use strict';
// The fixed-host cloud providers (the compatible vendor presets, Bedrock, Azure) and the cloud
// embedding models against fake vendor servers on 127.0.0.1. The test addon builds each
// provider as production does, with a transport that writes down the URL the provider asked
// for and sends the request to the fake server instead: what the server records is what the
// vendor would have received.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');
const { startFakeVendor, errorReplies, statusRuleRows, splitBytes, vendorHeaders } = require('./fake_vendor');

const t = require(testAddonPath);

const chatReply = {
  json: {
    model: 'gpt-4o',
    choices: [{ message: { content: 'hi', reasoning_content: 'because' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 1000, completion_tokens: 500, total_tokens: 1500, completion_tokens_details: { reasoning_tokens: 7 } },
  },
};

// A vendor that answers every chat request with `chatReply`.
const chatVendor = (ctx) => startFakeVendor(ctx, { defaultReply: chatReply });

// An event stream whose text piece is split inside the bytes of "€".
function splitEuroStream() {
  const text = 'data: {"choices":[{"delta":{"content":"5 \u20ac"},"finish_reason":null}]}\n\n' +
    'data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n';
  const euro = Buffer.from(text).indexOf(Buffer.from('\u20ac'));
  return { sse: splitBytes(text, [euro + 1, euro + 2]), gapMs: 3 };
}

const hello = { messages: [{ role: 'user', content: 'hello' }], tools: [] };

const presets = [
  ['openrouter', 'OPENROUTER_API_KEY', 'https://openrouter.ai/api/v1/chat/completions', 'openai/gpt-4.1'],
  ['perplexity', 'PERPLEXITY_API_KEY', 'https://api.perplexity.ai/chat/completions', 'sonar-pro'],
  ['xai', 'XAI_API_KEY', 'https://api.x.ai/v1/chat/completions', 'grok-3'],
  ['groq', 'GROQ_API_KEY', 'https://api.groq.com/openai/v1/chat/completions', 'llama-3.3-70b-versatile'],
  ['cohere', 'COHERE_API_KEY', 'https://api.cohere.ai/compatibility/v1/chat/completions', 'command-a-08-2025'],
  ['bedrock', 'AWS_ACCESS_KEY_ID', 'https://bedrock-mantle.us-west-2.api.aws/v1/chat/completions',
    'anthropic.claude-sonnet-4-5-20250929-v1:0'],
  ['mistral', 'MISTRAL_API_KEY', 'https://api.mistral.ai/v1/chat/completions', 'mistral-large-latest'],
  ['deepseek', 'DEEPSEEK_API_KEY', 'https://api.deepseek.com/chat/completions', 'deepseek-chat'],
  ['together', 'TOGETHER_API_KEY', 'https://api.together.xyz/v1/chat/completions', 'meta-llama/Llama-3.3-70B-Instruct-Turbo'],
  ['fireworks', 'FIREWORKS_API_KEY', 'https://api.fireworks.ai/inference/v1/chat/completions',
    'accounts/fireworks/models/llama-v3p3-70b-instruct'],
];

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

test('each preset: its path, a bearer key, its default model, base URL ignored, 32-bit settings widened', async (ctx) => {
  const vendor = await chatVendor(ctx);
  t.takeOriginalUrls();
  const request = { ...hello, temperature: 0.7, top_p: 1, max_tokens: 9 };
  for (const [id, variable, url, model] of presets) {
    await ctx.test(id, async () => {
      const response = await withEnv({ [variable]: `env-${id}` }, () =>
        t.cloudComplete({ provider: id, region: 'us-west-2', redirectTo: vendor.url, baseUrl: 'http://127.0.0.1:1/nowhere' }, request));
      assert.deepEqual(t.takeOriginalUrls(), [url]);
      const seen = vendor.requests.at(-1);
      assert.equal(seen.method, 'POST');
      assert.equal(seen.path, new URL(url).pathname);
      assert.equal(seen.query, null);
      assert.deepEqual(vendorHeaders(seen), [['Content-Type', 'application/json'], ['Authorization', `Bearer env-${id}`]]);
      assert.equal(seen.body.toString(),
        `{"max_tokens":9,"messages":[{"content":"hello","role":"user"}],"model":"${model}","stream":false,` +
        '"temperature":0.699999988079071,"top_p":1.0}');
      // The compatible provider's reading: reasoning and its tokens kept; gpt-4o is priced.
      assert.equal(response.content, 'hi');
      assert.equal(response.reasoning.text, 'because');
      assert.equal(response.usage.reasoning_tokens, 7);
      assert.ok(Math.abs(response.cost - 0.0075) < 1e-12);
    });
  }
});

test("missing keys name each preset's variable; an empty key is no key; nothing is sent", async (ctx) => {
  const vendor = await chatVendor(ctx);
  for (const [id, variable] of presets) {
    for (const apiKey of [undefined, '']) {
      await assert.rejects(
        withEnv({ [variable]: undefined }, () =>
          t.cloudComplete({ provider: id, region: 'us-west-2', redirectTo: vendor.url, apiKey }, hello)),
        (e) => e instanceof t.AuthError &&
          e.message === `authentication failed: no API key for ${id}: set the ${variable} environment variable or pass api_key in options`,
      );
    }
  }
  assert.equal(vendor.requests.length, 0);
});

test('Azure: its URL, "api-key" then Content-Type, a body without model, modalities, image or audio settings', async (ctx) => {
  const vendor = await chatVendor(ctx);
  t.takeOriginalUrls();
  const request = {
    ...hello, model: 'named', max_tokens: 256, temperature: 0.7, modalities: ['text', 'audio'],
    image_config: { size: 'big' }, audio_config: { voice: 'v' },
  };
  const spec = { provider: 'azure', resourceName: 'res-1', deploymentName: 'gpt-4o', apiKey: 'az-key', redirectTo: vendor.url };
  const response = await t.cloudComplete(spec, request);
  assert.deepEqual(t.takeOriginalUrls(),
    ['https://res-1.openai.azure.com/openai/deployments/gpt-4o/chat/completions?api-version=2025-04-01-preview']);
  const seen = vendor.requests[0];
  assert.equal(seen.path, '/openai/deployments/gpt-4o/chat/completions');
  assert.equal(seen.query, 'api-version=2025-04-01-preview');
  assert.deepEqual(vendorHeaders(seen), [['api-key', 'az-key'], ['Content-Type', 'application/json']]);
  assert.equal(seen.body.toString(),
    '{"max_completion_tokens":256,"messages":[{"content":"hello","role":"user"}],"stream":false,"temperature":0.699999988079071}');
  // Azure keeps none of the extras, and prices each product on its own.
  assert.equal(response.reasoning, null);
  assert.equal(response.usage.reasoning_tokens, 0);
  assert.ok(Math.abs(response.cost - 0.0075) < 1e-12);

  // The deployment stays one path segment and the version one query value.
  await t.cloudComplete({ ...spec, deploymentName: 'a/b?c', apiVersion: 'x y&z' }, hello);
  assert.equal(vendor.requests[1].path, '/openai/deployments/a%2Fb%3Fc/chat/completions');
  assert.equal(vendor.requests[1].query, 'api-version=x+y%26z');
  await t.cloudComplete({ ...spec, apiVersion: '' }, hello);
  assert.equal(vendor.requests[2].query, 'api-version=');
});

test('bad Azure resource names and Bedrock regions fail construction and send nothing', async (ctx) => {
  const vendor = await chatVendor(ctx);
  t.takeOriginalUrls();
  for (const name of ['evil.example/x#', 'a.b', 'a b', 'x@y', 'tab\t', '', '-a', 'a-', 'a'.repeat(64)]) {
    await assert.rejects(
      t.cloudComplete({ provider: 'azure', resourceName: name, deploymentName: 'd', apiKey: 'k', redirectTo: vendor.url }, hello),
      (e) => e instanceof t.ValidationError && e.message === "invalid input: Azure resource name may only hold ASCII letters, digits and '-'");
    await assert.rejects(
      t.cloudStream({ provider: 'bedrock', region: name, apiKey: 'k', redirectTo: vendor.url }, hello),
      (e) => e instanceof t.ValidationError && e.message === "invalid input: Bedrock region may only hold ASCII letters, digits and '-'");
  }
  assert.deepEqual(t.takeOriginalUrls(), []);
  assert.equal(vendor.requests.length, 0);
});

test('a key with a line feed fails before any connection, and the key stays out of the text', async (ctx) => {
  const vendor = await chatVendor(ctx);
  const secret = 'sk-secret\nInjected: yes';
  const refused = (e) => e.message.startsWith('request failed: ') && !e.message.includes('sk-secret');
  for (const spec of [
    { provider: 'groq', apiKey: secret },
    { provider: 'bedrock', region: 'us-east-1', apiKey: secret },
    { provider: 'azure', resourceName: 'r', deploymentName: 'd', apiKey: secret },
  ]) {
    await assert.rejects(t.cloudComplete({ ...spec, redirectTo: vendor.url }, hello), refused);
    await assert.rejects(t.cloudStream({ ...spec, redirectTo: vendor.url }, hello), refused);
  }
  await assert.rejects(t.cloudEmbed({ provider: 'together', apiKey: secret, redirectTo: vendor.url }, ['x']), refused);
  assert.equal(vendor.requests.length, 0);
});

test('status mapping, one-shot and streamed, for Azure and a preset', async (ctx) => {
  const cases = [
    ['azure', { provider: 'azure', resourceName: 'res', deploymentName: 'dep', apiKey: 'k' },
      'https://res.openai.azure.com/openai/deployments/dep/chat/completions?api-version=2025-04-01-preview'],
    ['deepseek', { provider: 'deepseek', apiKey: 'k' }, 'https://api.deepseek.com/chat/completions'],
  ];
  for (const status of Object.keys(errorReplies).map(Number)) {
    await ctx.test(String(status), async (sub) => {
      const vendor = await startFakeVendor(sub, { defaultReply: errorReplies[status] });
      for (const [provider, spec, endpoint] of cases) {
        const row = statusRuleRows({ provider, endpoint }).find((r) => r.status === status);
        await assert.rejects(t.cloudComplete({ ...spec, redirectTo: vendor.url }, hello), row.complete);
        await assert.rejects(t.cloudStream({ ...spec, redirectTo: vendor.url }, hello), row.stream);
      }
      assert.deepEqual(vendor.requests.map((r) => JSON.parse(r.body).stream), [false, true, false, true]);
    });
  }
});

test('Azure and a preset stream: a character split between writes arrives whole', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  for (const spec of [
    { provider: 'azure', resourceName: 'res', deploymentName: 'dep', apiKey: 'k' },
    { provider: 'mistral', apiKey: 'k' },
  ]) {
    vendor.enqueue(splitEuroStream());
    const { items } = await t.cloudStream({ ...spec, redirectTo: vendor.url }, hello);
    const chunk = (fields) => ({
      chunk: { artifacts: [], citations: [], delta: null, finish_reason: null, reasoning_delta: null, tool_calls: [], ...fields },
    });
    // The text, the choice's finish reason, then "[DONE]"'s.
    assert.deepEqual(items, [chunk({ delta: '5 \u20ac' }), chunk({ finish_reason: 'stop' }), chunk({ finish_reason: 'stop' })]);
  }
});

const embeddingReply = {
  json: {
    object: 'list', model: 'emb-reply', usage: { prompt_tokens: 3, total_tokens: 4 },
    data: [{ embedding: [2], index: 2 }, { embedding: [0, 0.5], index: 0 }, { embedding: [1], index: 1 }],
  },
};

test('embeddings: the body, the header order, vectors in index order, usage', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: embeddingReply });
  t.takeOriginalUrls();
  const openai = await t.cloudEmbed(
    { provider: 'openai-embeddings', apiKey: 'sk', baseUrl: `${vendor.url}/v1`, model: 'text-embedding-3-small', dimensions: 1536 },
    ['a', 'b', 'c']);
  assert.deepEqual(openai.embeddings, [[0, 0.5], [1], [2]]);
  assert.equal(openai.model, 'emb-reply');
  assert.equal(openai.usage.prompt_tokens, 3);
  assert.equal(openai.usage.completion_tokens, 0);
  assert.equal(openai.usage.total_tokens, 4);
  assert.deepEqual(vendorHeaders(vendor.requests[0]), [['Authorization', 'Bearer sk'], ['Content-Type', 'application/json']]);
  assert.equal(vendor.requests[0].path, '/v1/embeddings');
  assert.equal(vendor.requests[0].body.toString(), '{"input":["a","b","c"],"model":"text-embedding-3-small"}');

  const vendors = [
    ['together', 'https://api.together.xyz/v1/embeddings', 'togethercomputer/m2-bert-80M-8k-retrieval'],
    ['cohere', 'https://api.cohere.ai/compatibility/v1/embeddings', 'embed-v4.0'],
    ['fireworks', 'https://api.fireworks.ai/inference/v1/embeddings', 'nomic-ai/nomic-embed-text-v1.5'],
  ];
  for (const [name, url, model] of vendors) {
    const reply = await t.cloudEmbed({ provider: name, apiKey: `key-${name}`, redirectTo: vendor.url }, []);
    assert.deepEqual(reply.embeddings, [[0, 0.5], [1], [2]]);
    const seen = vendor.requests.at(-1);
    assert.equal(seen.path, new URL(url).pathname);
    assert.deepEqual(vendorHeaders(seen), [['Content-Type', 'application/json'], ['Authorization', `Bearer key-${name}`]]);
    assert.equal(seen.body.toString(), `{"input":[],"model":"${model}"}`);
  }
  assert.deepEqual(t.takeOriginalUrls(), vendors.map(([, url]) => url));
  await assert.rejects(t.cloudEmbed({ provider: 'Together', apiKey: 'k', redirectTo: vendor.url }, ['x']),
    (e) => e instanceof t.UnsupportedError && e.message === 'unsupported: unknown embedding provider: Together');
  assert.equal(vendor.requests.length, 4);
});

test('embedding failures: the status rule, named by the vendor, and unreadable replies', async (ctx) => {
  const url = 'https://api.together.xyz/v1/embeddings';
  const rows = [
    [errorReplies[401], 'authentication failed: authentication failed'],
    [errorReplies[404], 'completion error: model not found: The model `nope` does not exist'],
    [errorReplies[429], 'rate limited: retry after 1500ms'],
    [errorReplies[500], `together HTTP 500 at ${url}: upstream exploded (request-id=req-500)`],
    [errorReplies[503], `together HTTP 503 at ${url}: service unavailable`],
    [{ json: { model: 'm' } },
      'completion error: invalid response: serialization error: missing field `data` at line 1 column 13'],
  ];
  const vendor = await startFakeVendor(ctx);
  for (const [reply, message] of rows) {
    vendor.enqueue(reply);
    await assert.rejects(t.cloudEmbed({ provider: 'together', apiKey: 'k', redirectTo: vendor.url }, ['x']),
      (e) => e.message === message);
  }
});
