'use strict';
// The provider helper exports: key lookup, the providers' key variables, context windows, inline
// artifacts, price registration from a model description and the tail of a provider HTTP error;
// and the capability configuration reader and embedding-model instances (through the test
// addon, since only provider classes call them).
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, testAddonPath, addonInChild } = require('./helpers');

const v = require(addonPath);
const { resolveApiKey, providerEnvVars, envVarForProvider, getContextWindow, extractInlineArtifacts,
  registerFromModelInfo, formatProviderHttpTail, lookupPricing } = v;

// Runs a function of the addon in a fresh process with exactly the given environment.
const inChild = addonInChild;

const envTable = [
  ['openai', 'OPENAI_API_KEY'], ['anthropic', 'ANTHROPIC_API_KEY'], ['gemini', 'GEMINI_API_KEY'],
  ['azure', 'AZURE_OPENAI_API_KEY'], ['fal', 'FAL_KEY'], ['openrouter', 'OPENROUTER_API_KEY'],
  ['groq', 'GROQ_API_KEY'], ['together', 'TOGETHER_API_KEY'], ['mistral', 'MISTRAL_API_KEY'],
  ['deepseek', 'DEEPSEEK_API_KEY'], ['fireworks', 'FIREWORKS_API_KEY'], ['perplexity', 'PERPLEXITY_API_KEY'],
  ['xai', 'XAI_API_KEY'], ['cohere', 'COHERE_API_KEY'], ['bedrock', 'AWS_ACCESS_KEY_ID'],
];

test('providerEnvVars lists the fifteen providers in order, fresh each call; envVarForProvider matches exactly', () => {
  const rows = providerEnvVars();
  assert.deepEqual(rows, envTable.map(([provider, envVar]) => ({ provider, envVar })));
  assert.deepEqual(Object.keys(rows[0]), ['provider', 'envVar']);
  assert.notEqual(providerEnvVars(), rows);
  for (const [provider, envVar] of envTable) assert.equal(envVarForProvider(provider), envVar);
  for (const id of ['OpenAI', 'open ai', '', 'acme', 'lm_studio']) assert.equal(envVarForProvider(id), null, id);
  assert.throws(() => envVarForProvider(), /String/);
});

test('resolveApiKey: explicit key, then environment; "" and null count as absent', () => {
  const got = inChild(`(v) => {
    const attempt = (...args) => { try { return v.resolveApiKey(...args); } catch (e) { return [e.name, e.message]; } };
    return [
      attempt('openai', 'sk-explicit'),
      attempt('openai'),
      attempt('openai', ''),
      attempt('openai', null),
      attempt('openai', undefined),
      attempt('groq', ''),
      attempt('groq', ' '),
      attempt('acme'),
      attempt('acme', 'k'),
      attempt('bedrock'),
    ];
  }`, { OPENAI_API_KEY: 'sk-env', GROQ_API_KEY: '', AWS_ACCESS_KEY_ID: 'aws-id' });
  assert.deepEqual(got, [
    'sk-explicit',
    'sk-env',
    'sk-env',
    'sk-env',
    'sk-env',
    ['AuthError', 'authentication failed: no API key for groq: set the GROQ_API_KEY environment variable or pass api_key in options'],
    ' ',
    ['AuthError', 'authentication failed: no API key for acme: pass api_key in options (no known environment variable for this provider)'],
    'k',
    'aws-id',
  ]);
});

test('resolveApiKey argument errors never show a key', () => {
  const secret = 'sk-resolve-secret-99';
  assert.throws(() => resolveApiKey('openai', new String(secret)), (e) =>
    e.message === 'Failed to convert JavaScript value of type `Object` into rust type `String`' && !String(e.stack).includes(secret));
  assert.throws(() => resolveApiKey('openai', 12), { message: 'Failed to convert JavaScript value of type `Number` into rust type `String`' });
  assert.throws(() => resolveApiKey(undefined, 'k'), /String/);
});

test('getContextWindow: first matching family, case-sensitive', () => {
  const cases = [
    ['gpt-4.1-mini', 1048576], ['claude-gpt-4.1', 1048576], ['gpt-4o-2024', 128000], ['o3-mini', 200000],
    ['pro3', 200000], ['o4-mini', 200000], ['claude-sonnet', 200000], ['CLAUDE', 128000],
    ['gemini-2.5-pro', 1048576], ['gemini-2.0-flash', 1048576], ['gemini-1.5', 128000], ['', 128000],
    ['llama', 128000],
  ];
  for (const [model, window] of cases) assert.equal(getContextWindow(model), window, model);
  assert.throws(() => getContextWindow(5), /String/);
});

test('formatProviderHttpTail: detail, else the first 200 characters; request id appended', () => {
  const long = 'a'.repeat(300);
  const wide = 'é'.repeat(250);
  const cases = [
    [[undefined, long], 'a'.repeat(200)],
    [[null, long, null], 'a'.repeat(200)],
    [['overloaded', long, 'req-9'], 'overloaded (request-id=req-9)'],
    [['', 'body'], ''],
    [[undefined, 'short', 'r'], 'short (request-id=r)'],
    [[undefined, wide], 'é'.repeat(200)],
    [[undefined, '😀'.repeat(201)], '😀'.repeat(200)],
  ];
  for (const [args, text] of cases) assert.equal(formatProviderHttpTail(...args), text, JSON.stringify(args));
  assert.throws(() => formatProviderHttpTail('d'), /String/);
});

test('extractInlineArtifacts: fenced blocks first, then bare SVG', () => {
  assert.deepEqual(extractInlineArtifacts('no fences here, no svg'), []);
  const text = 'x <svg a="1"></svg> y\n```Mermaid\ngraph TD\n```\n```js\nlet a;\n```\n```\n```\n';
  const got = extractInlineArtifacts(text);
  assert.deepEqual(got.map((a) => a.kind), ['mermaid', 'code_block', 'code_block', 'svg']);
  assert.equal(got[0].content, 'graph TD');
  assert.equal(got[1].language, 'js');
  assert.equal(got[2].content, '');
  assert.equal(got[3].content, '<svg a="1"></svg>');
  assert.throws(() => extractInlineArtifacts(), /String/);
});

const capabilities = {
  chat: true, streaming: true, tool_use: false, structured_output: false, vision: false, image_generation: false,
  embeddings: false, video_generation: false, text_to_speech: false, speech_to_text: false, audio_generation: false,
  three_d_generation: false,
};

test('registerFromModelInfo registers the given prices; the rest is checked and dropped', () => {
  const id = 'factories-helper-model-a';
  assert.equal(registerFromModelInfo({ id, provider: 'acme', capabilities, pricing: { input_per_million: 2, output_per_million: 5 } }), undefined);
  assert.deepEqual(lookupPricing(id), { inputPerMillion: 2, outputPerMillion: 5 });
  // Only a per-image price: the token prices are 0.
  registerFromModelInfo({ id: 'factories-helper-image', provider: 'acme', name: null, context_length: 4096, capabilities, pricing: { per_image: 0.04 } });
  assert.deepEqual(lookupPricing('factories-helper-image'), { inputPerMillion: 0, outputPerMillion: 0, perImage: 0.04 });
  // Ids that normalize alike share an entry: the later one replaces it.
  registerFromModelInfo({ id: 'Vendor/FACTORIES-HELPER-MODEL-A', provider: 'acme', capabilities, pricing: { input_per_million: 7 } });
  assert.deepEqual(lookupPricing(id), { inputPerMillion: 7, outputPerMillion: 0 });
  // No price given: nothing is registered.
  for (const pricing of [null, {}, { per_second: null }, undefined]) {
    registerFromModelInfo({ id: 'factories-helper-unpriced', provider: 'acme', capabilities, pricing });
    assert.equal(lookupPricing('factories-helper-unpriced'), null, JSON.stringify(pricing));
  }
});

test('registerFromModelInfo refuses a description it cannot read and registers nothing', () => {
  const base = { id: 'factories-helper-refused', provider: 'acme', capabilities, pricing: { input_per_million: 1 } };
  const { tool_use, ...withoutToolUse } = capabilities;
  const cases = [
    [{ ...base, capabilities: undefined }, /^invalid ModelInfo: missing field `capabilities`/],
    [{ ...base, id: undefined }, /^invalid ModelInfo: missing field `id`/],
    [{ ...base, provider: undefined }, /^invalid ModelInfo: missing field `provider`/],
    [{ ...base, capabilities: withoutToolUse }, /^invalid ModelInfo: missing field `tool_use`/],
    [{ ...base, context_length: -1 }, /^invalid ModelInfo: /],
    [{ ...base, context_length: 1.5 }, /^invalid ModelInfo: /],
    [{ ...base, pricing: { input_per_million: '1' } }, /^invalid ModelInfo: invalid type: string "1"/],
    [{ ...base, capabilities: { ...capabilities, chat: 'yes' } }, /^invalid ModelInfo: invalid type: string "yes"/],
  ];
  for (const [info, pattern] of cases) {
    assert.throws(() => registerFromModelInfo(info), (e) => pattern.test(e.message) && e.code === 'GenericFailure', JSON.stringify(info));
  }
  assert.throws(() => registerFromModelInfo({ ...base, pricing: { input_per_million: NaN } }), (e) => !/invalid ModelInfo/.test(e.message));
  assert.equal(lookupPricing('factories-helper-refused'), null);
  // The largest context length JavaScript can give as an integer is accepted.
  registerFromModelInfo({ ...base, id: 'factories-helper-wide', context_length: 4294967295 });
  assert.deepEqual(lookupPricing('factories-helper-wide'), { inputPerMillion: 1, outputPerMillion: 0 });
});

test('capability configuration: providerId required, the rest optional, errors placed', () => {
  const t = require(testAddonPath);
  assert.deepEqual(t.readCapabilityConfig({ providerId: 'p' }), { providerId: 'p', baseUrl: null, memoryEstimateBytes: null });
  assert.deepEqual(t.readCapabilityConfig({ providerId: 'p', baseUrl: 'http://x', memoryEstimateBytes: 4294967295 }),
    { providerId: 'p', baseUrl: 'http://x', memoryEstimateBytes: 4294967295 });
  const cases = [
    [{}, 'Missing field `providerId`'],
    [5, 'Missing field `providerId`'],
    [{ providerId: 1 }, / on CapabilityProviderConfig\.providerId$/],
    [{ providerId: 'p', baseUrl: 2 }, / on CapabilityProviderConfig\.baseUrl$/],
    [{ providerId: 'p', memoryEstimateBytes: '12' }, / on CapabilityProviderConfig\.memoryEstimateBytes$/],
    [undefined, /providerId/],
    [null, /providerId/],
  ];
  for (const [value, expected] of cases) {
    assert.throws(() => t.readCapabilityConfig(value), (e) =>
      (typeof expected === 'string' ? e.message === expected : expected.test(e.message)), JSON.stringify(value));
  }
});

test('an OpenAI-compatible embedding model becomes an OpenAiCompatEmbeddingModel', () => {
  const t = require(testAddonPath);
  const model = t.compatEmbeddingModelInstance('together', 'sk-t');
  assert.equal(Object.getPrototypeOf(model), t.OpenAiCompatEmbeddingModel.prototype);
  assert.equal(model.modelId, 'togethercomputer/m2-bert-80M-8k-retrieval');
  assert.equal(model.dimensions, 768);
});
