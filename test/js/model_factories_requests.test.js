'use strict';
// What the Model factories' instances are and where their requests go: default model ids, keys
// from the environment, subclass instances, and completions against a fake OpenAI-compatible
// server on 127.0.0.1 (local servers, explicit base URLs, the compatible configuration's
// authentication forms, extra headers and query pairs).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const { addonPath } = require('./helpers');
const { startFakeVendor, vendorHeaders } = require('./fake_vendor');

const v = require(addonPath);
const { Model, ChatMessage } = v;

const helpersPath = path.join(__dirname, 'helpers.js');

const chatReply = (content = 'hello') => ({
  json: {
    id: 'c1', object: 'chat.completion', model: 'served',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  },
});

const header = (request, name) =>
  vendorHeaders(request).filter(([n]) => n.toLowerCase() === name.toLowerCase()).map(([, value]) => value);

// [factory, options, default model id]
const defaults = [
  ['openai', {}, 'gpt-4.1'],
  ['anthropic', {}, 'claude-sonnet-4-5-20250929'],
  ['gemini', {}, 'gemini-2.5-flash'],
  ['openrouter', {}, 'openai/gpt-4.1'],
  ['perplexity', {}, 'sonar-pro'],
  ['groq', {}, 'llama-3.3-70b-versatile'],
  ['mistral', {}, 'mistral-large-latest'],
  ['deepseek', {}, 'deepseek-chat'],
  ['together', {}, 'meta-llama/Llama-3.3-70B-Instruct-Turbo'],
  ['fireworks', {}, 'accounts/fireworks/models/llama-v3p3-70b-instruct'],
  ['cohere', {}, 'command-a-08-2025'],
  ['xai', {}, 'grok-3'],
  ['fal', {}, 'anthropic/claude-sonnet-4.5'],
  ['bedrock', { region: 'us-east-1' }, 'anthropic.claude-sonnet-4-5-20250929-v1:0'],
  ['azure', { resourceName: 'res', deploymentName: 'my-deployment' }, 'my-deployment'],
];

test('every cloud factory gives its default model; `model` replaces it except on azure', () => {
  for (const [factory, options, modelId] of defaults) {
    const model = Model[factory]({ apiKey: 'sk-test', ...options });
    assert.ok(model instanceof Model, factory);
    assert.equal(model.modelId, modelId, factory);
    // An ignored base URL is still accepted.
    assert.equal(Model[factory]({ apiKey: 'sk-test', baseUrl: 'http://127.0.0.1:9', ...options }).modelId, modelId, factory);
    const chosen = Model[factory]({ apiKey: 'sk-test', model: 'chosen-model', ...options }).modelId;
    assert.equal(chosen, factory === 'azure' ? 'my-deployment' : 'chosen-model', factory);
  }
  assert.equal(Model.ollama('127.0.0.1', 11434, 'llama3').modelId, 'llama3');
  assert.equal(Model.lmStudio('127.0.0.1', 1234, 'qwen').modelId, 'qwen');
  assert.equal(Model.openaiCompat('acme', { providerName: 'acme', baseUrl: 'http://127.0.0.1:9', apiKey: 'k', defaultModel: 'm1' }).modelId, 'm1');
});

test('a factory without a key takes the environment variable', () => {
  const script = `
    const { addonPath } = require(${JSON.stringify(helpersPath)});
    const v = require(addonPath);
    console.log(JSON.stringify([v.Model.openai().modelId, v.Model.groq(null).modelId, v.Model.azure({ resourceName: 'r', deploymentName: 'd', apiKey: '' }).modelId]));`;
  const child = spawnSync(process.execPath, ['-e', script], {
    env: { OPENAI_API_KEY: 'sk-env', GROQ_API_KEY: 'gsk-env', AZURE_OPENAI_API_KEY: 'az-env' }, encoding: 'utf8', timeout: 20000,
  });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), ['gpt-4.1', 'llama-3.3-70b-versatile', 'd']);
});

test('factories called on a subclass make instances of the subclass, each new', () => {
  class Mine extends Model {
    describe() {
      return `mine:${this.modelId}`;
    }
  }
  const made = [
    Mine.openai({ apiKey: 'k' }),
    Mine.bedrock({ apiKey: 'k', region: 'eu-west-1' }),
    Mine.ollama('127.0.0.1', 11434, 'llama3'),
    Mine.openaiCompat('acme', { providerName: 'acme', baseUrl: 'http://127.0.0.1:9', apiKey: 'k', defaultModel: 'm1' }),
  ];
  for (const model of made) {
    assert.ok(model instanceof Mine && model instanceof Model);
    assert.equal(Object.getPrototypeOf(model), Mine.prototype);
  }
  assert.equal(made[2].describe(), 'mine:llama3');
  assert.notEqual(Mine.openai({ apiKey: 'k' }), made[0]);
});

test('openai sends to its base URL with the bearer key', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: chatReply() });
  const model = Model.openai({ apiKey: 'sk-open', baseUrl: vendor.url, model: 'gpt-x' });
  await model.complete([ChatMessage.user('hi')]);
  assert.equal(vendor.requests.length, 1);
  assert.equal(vendor.requests[0].path, '/chat/completions');
  assert.deepEqual(header(vendor.requests[0], 'authorization'), ['Bearer sk-open']);
  assert.equal(JSON.parse(vendor.requests[0].body).model, 'gpt-x');
});

test('ollama and lmStudio reach http://{host}:{port}/v1 with an empty bearer key', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: chatReply() });
  const port = Number(new URL(vendor.url).port);
  await Model.ollama('127.0.0.1', port, 'llama3').complete([ChatMessage.user('hi')]);
  await Model.lmStudio('127.0.0.1', port, 'qwen').complete([ChatMessage.user('hi')]);
  assert.deepEqual(vendor.requests.map((r) => [r.path, JSON.parse(r.body).model]),
    [['/v1/chat/completions', 'llama3'], ['/v1/chat/completions', 'qwen']]);
  for (const request of vendor.requests) {
    const auth = header(request, 'authorization');
    assert.equal(auth.length, 1);
    // The value is "Bearer " with nothing after it; the server may trim the trailing blank.
    assert.match(auth[0], /^Bearer ?$/);
  }
});

test('openaiCompat: authentication forms, extra headers and query pairs', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: chatReply() });
  const base = { providerName: 'acme', baseUrl: vendor.url, apiKey: 'sk-acme', defaultModel: 'm1' };
  const cases = [
    // [config additions, header name, expected value, headers that must be absent]
    [{}, 'authorization', 'Bearer sk-acme', []],
    [{ authMethod: 'bearer' }, 'authorization', 'Bearer sk-acme', []],
    [{ authMethod: 'azure-api-key' }, 'api-key', 'sk-acme', ['authorization']],
    [{ authMethod: 'key-prefix' }, 'authorization', 'Key sk-acme', []],
    [{ authMethod: 'bearer', customHeaderName: 'X-Acme-Key' }, 'x-acme-key', 'sk-acme', ['authorization']],
    [{ authMethod: 'azure-api-key', customHeaderName: 'X-Acme-Key' }, 'x-acme-key', 'sk-acme', ['authorization', 'api-key']],
  ];
  for (const [extra, name, value, absent] of cases) {
    vendor.requests.length = 0;
    await Model.openaiCompat('acme', { ...base, ...extra }).complete([ChatMessage.user('hi')]);
    const [request] = vendor.requests;
    assert.deepEqual(header(request, name), [value], JSON.stringify(extra));
    for (const other of absent) assert.deepEqual(header(request, other), [], `${JSON.stringify(extra)}: ${other}`);
  }

  vendor.requests.length = 0;
  await Model.openaiCompat('acme', {
    ...base,
    extraHeaders: [['X-A', '1'], ['X-B'], ['X-C', '3', '4']],
    queryParams: [['tenant', 't1'], ['solo'], ['v', '2', 'dropped']],
  }).complete([ChatMessage.user('hi')]);
  const [request] = vendor.requests;
  assert.deepEqual(header(request, 'x-a'), ['1']);
  assert.deepEqual(header(request, 'x-b'), []);
  assert.deepEqual(header(request, 'x-c'), ['3']);
  assert.equal(request.path, '/chat/completions');
  assert.equal(request.query, 'tenant=t1&v=2');
  assert.equal(JSON.parse(request.body).model, 'm1');
});

test('key order: explicit key, then the registered resolvers, then the environment', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: chatReply() });
  // The resolvers stay registered for the life of a process: this runs in its own.
  const script = `
    const { testAddonPath } = require(${JSON.stringify(helpersPath)});
    const t = require(testAddonPath);
    const url = process.argv[1];
    t.registerKeyResolver('openai', 'sk-resolved');
    t.registerKeyResolver('groq', '');
    t.registerKeyResolver('acme', 'sk-acme-resolved');
    const keys = [
      t.resolveApiKey('openai'), t.resolveApiKey('openai', ''), t.resolveApiKey('openai', 'sk-explicit'),
      t.resolveApiKey('groq'), t.resolveApiKey('acme'),
    ];
    const user = [t.ChatMessage.user('hi')];
    (async () => {
      await t.Model.openai({ baseUrl: url }).complete(user);
      await t.Model.openai({ baseUrl: url, apiKey: '' }).complete(user);
      await t.Model.openai({ baseUrl: url, apiKey: 'sk-explicit' }).complete(user);
      console.log(JSON.stringify(keys));
    })().catch((e) => { console.error(e); process.exit(1); });`;
  // Not spawnSync: the fake server answers from this process's event loop.
  const child = spawn(process.execPath, ['-e', script, vendor.url], { env: { OPENAI_API_KEY: 'sk-env', GROQ_API_KEY: 'gsk-env' } });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const [status] = await once(child, 'exit');
  assert.equal(status, 0, stderr);
  assert.deepEqual(JSON.parse(stdout), ['sk-resolved', 'sk-resolved', 'sk-explicit', 'gsk-env', 'sk-acme-resolved']);
  assert.deepEqual(vendor.requests.map((r) => header(r, 'authorization')),
    [['Bearer sk-resolved'], ['Bearer sk-resolved'], ['Bearer sk-explicit']]);
});
