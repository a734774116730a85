'use strict';
// The fifteen chat provider classes against fake vendors on 127.0.0.1: construction through
// `create`, the call members on every class's own route, the member frame's synchronous
// failures, the compatible configuration, OpenAI speech, and the refusals that keep keys and
// headers from going where they should not.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');
const { startFakeVendor, errorReplies, statusRuleRows, vendorHeaders } = require('./fake_vendor');

const t = require(testAddonPath);
const { ChatMessage } = t;

const hi = () => [ChatMessage.user('hi')];
const noCtor = 'Class contains no `constructor`, can not new it!';

// Our own transcription of the class table: class, provider id, key variable, default model,
// wire family, options kind. `need` is what a class must be given besides a key.
const rows = [
  ['OpenRouterProvider', 'openrouter', 'OPENROUTER_API_KEY', 'openai/gpt-4.1', 'chat', 'provider'],
  ['PerplexityProvider', 'perplexity', 'PERPLEXITY_API_KEY', 'sonar-pro', 'chat', 'provider'],
  ['OpenAiCompatProvider', 'acme', null, 'acme-1', 'chat', 'compat'],
  ['XaiProvider', 'xai', 'XAI_API_KEY', 'grok-3', 'chat', 'provider'],
  ['GroqProvider', 'groq', 'GROQ_API_KEY', 'llama-3.3-70b-versatile', 'chat', 'provider'],
  ['AzureOpenAiProvider', 'azure', 'AZURE_OPENAI_API_KEY', 'dep-1', 'chat', 'azure'],
  ['CohereProvider', 'cohere', 'COHERE_API_KEY', 'command-a-08-2025', 'chat', 'provider'],
  ['GeminiProvider', 'gemini', 'GEMINI_API_KEY', 'gemini-2.5-flash', 'gemini', 'provider'],
  ['OpenAiProvider', 'openai', 'OPENAI_API_KEY', 'gpt-4.1', 'chat', 'provider'],
  ['BedrockProvider', 'bedrock', 'AWS_ACCESS_KEY_ID', 'anthropic.claude-sonnet-4-5-20250929-v1:0', 'chat', 'bedrock'],
  ['MistralProvider', 'mistral', 'MISTRAL_API_KEY', 'mistral-large-latest', 'chat', 'provider'],
  ['DeepSeekProvider', 'deepseek', 'DEEPSEEK_API_KEY', 'deepseek-chat', 'chat', 'provider'],
  ['TogetherProvider', 'together', 'TOGETHER_API_KEY', 'meta-llama/Llama-3.3-70B-Instruct-Turbo', 'chat', 'provider'],
  ['AnthropicProvider', 'anthropic', 'ANTHROPIC_API_KEY', 'claude-sonnet-4-5-20250929', 'anthropic', 'provider'],
  ['FireworksProvider', 'fireworks', 'FIREWORKS_API_KEY', 'accounts/fireworks/models/llama-v3p3-70b-instruct', 'chat', 'provider'],
].map(([cls, id, keyVar, model, wire, kind]) => ({ cls, id, keyVar, model, wire, kind }));

const required = {
  provider: {},
  azure: { resourceName: 'res', deploymentName: 'dep-1' },
  bedrock: { region: 'us-east-1' },
};

// Options that make a working instance; `url` is the fake server (the compatible class takes
// it as its base URL, the others reach it through the vendor override).
function optionsOf(row, url, extra = {}) {
  if (row.kind === 'compat') {
    return { providerName: 'acme', baseUrl: url ?? 'http://127.0.0.1:9', apiKey: 'k-1', defaultModel: 'acme-1', ...extra };
  }
  return { apiKey: 'k-1', ...required[row.kind], ...extra };
}

// The vendor override for the row, removed when the test ends.
function routeTo(ctx, row, url) {
  if (row.kind === 'compat') return;
  t.overrideVendorBaseUrl(row.id, url);
  ctx.after(() => t.overrideVendorBaseUrl(row.id, null));
}

// The path, without query, each class posts to.
function pathOf(row, stream, model = row.model) {
  switch (row.id) {
    case 'azure': return '/openai/deployments/dep-1/chat/completions';
    case 'bedrock': return '/v1/chat/completions';
    case 'anthropic': return '/messages';
    case 'gemini': return `/models/${model}:${stream ? 'streamGenerateContent' : 'generateContent'}`;
    default: return '/chat/completions';
  }
}

const chatReply = (content) => ({
  json: {
    id: 'c1', object: 'chat.completion', model: 'served',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
  },
});
const anthropicReply = (text) => ({
  json: { id: 'm1', type: 'message', role: 'assistant', model: 'served', content: [{ type: 'text', text }], stop_reason: 'end_turn' },
});
const geminiReply = (text) => ({
  json: { candidates: [{ content: { role: 'model', parts: [{ text }] }, finishReason: 'STOP' }], modelVersion: 'served' },
});
const replyOf = { chat: chatReply, anthropic: anthropicReply, gemini: geminiReply };

const data = (value) => `data: ${JSON.stringify(value)}\n\n`;
const anthropicEvent = (value) => `event: ${value.type}\n${data(value)}`;
// A stream of the two texts in the row's wire form.
function streamReply(wire, a, b) {
  if (wire === 'anthropic') {
    const delta = (text) => anthropicEvent({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } });
    return {
      sse: [
        anthropicEvent({ type: 'message_start', message: { id: 'm', type: 'message', role: 'assistant', content: [], model: 'served', usage: { input_tokens: 1, output_tokens: 1 } } }),
        anthropicEvent({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }),
        delta(a), delta(b),
        anthropicEvent({ type: 'content_block_stop', index: 0 }),
        anthropicEvent({ type: 'message_stop' }),
      ],
    };
  }
  if (wire === 'gemini') {
    const part = (text) => data({ candidates: [{ content: { role: 'model', parts: [{ text }] } }] });
    return { sse: [part(a), part(b)] };
  }
  const piece = (content) => data({ id: 's', object: 'chat.completion.chunk', model: 'served', choices: [{ index: 0, delta: { content } }] });
  return { sse: [piece(a), piece(b), 'data: [DONE]\n\n'] };
}

// What the request body says of the per-call options, per wire family.
function sentOptions(wire, body) {
  if (wire === 'anthropic') return { temperature: body.temperature, model: body.model };
  if (wire === 'gemini') return { temperature: body.generationConfig?.temperature };
  return { temperature: body.temperature, model: body.model };
}

// Runs `fn` with the variable removed from the environment (and the key resolvers' view of it).
function withoutEnv(name, fn) {
  const saved = process.env[name];
  delete process.env[name];
  try {
    return fn();
  } finally {
    if (saved !== undefined) process.env[name] = saved;
  }
}

function withEnv(name, value, fn) {
  const saved = process.env[name];
  process.env[name] = value;
  try {
    return fn();
  } finally {
    if (saved === undefined) delete process.env[name];
    else process.env[name] = saved;
  }
}

test('construction of every class', () => {
  for (const row of rows) {
    const Cls = t[row.cls];
    const label = row.cls;
    assert.equal(typeof Cls, 'function', label);
    assert.throws(() => new Cls(), { message: noCtor }, label);

    const made = Cls.create(optionsOf(row));
    assert.ok(made instanceof Cls, label);
    assert.equal(made.modelId, row.model, label);

    class Sub extends Cls {}
    const sub = Sub.create(optionsOf(row));
    assert.ok(sub instanceof Sub, label);
    assert.equal(sub.modelId, row.model, label);

    if (row.kind === 'provider') {
      for (const none of [[], [undefined], [null]]) {
        withEnv(row.keyVar, 'env-key', () => assert.equal(Cls.create(...none).modelId, row.model, label));
      }
      assert.equal(Cls.create({ apiKey: 'k', model: 'given' }).modelId, 'given', label);
      assert.throws(() => Cls.create({ apiKey: null }), (e) => e.message.endsWith(' on JsProviderOptions.apiKey'), label);
      assert.throws(() => Cls.create({ apiKey: 'k', baseUrl: 5 }), (e) => e.message.endsWith(' on JsProviderOptions.baseUrl'), label);
    }
    if (row.keyVar) {
      withoutEnv(row.keyVar, () => assert.throws(() => Cls.create({ ...optionsOf(row), apiKey: undefined }), (e) =>
        e instanceof t.AuthError &&
        e.message === `authentication failed: no API key for ${row.id}: set the ${row.keyVar} environment variable or pass api_key in options`,
      label));
    }

    // Another class's instance is refused: the methods by the host's receiver check, the
    // getter by its unwrap, which names this class's native type.
    const other = (row.cls === 'GroqProvider' ? t.MistralProvider : t.GroqProvider).create({ apiKey: 'k' });
    const unwrap = `Failed to unwrap exclusive reference of \`Js${row.cls}\` type from napi value`;
    for (const member of ['complete', 'completeWithOptions', 'stream', 'streamWithOptions']) {
      assert.throws(() => Cls.prototype[member].call(other, hi(), () => {}, {}),
        { name: 'TypeError', message: 'Illegal invocation' }, `${label}.${member}`);
    }
    const modelId = Object.getOwnPropertyDescriptor(Cls.prototype, 'modelId').get;
    assert.throws(() => modelId.call(other), { message: unwrap }, label);
    assert.throws(() => modelId.call({}), { message: unwrap }, label);
  }

  // Another native class's constructor as receiver would get a Groq provider inside one of
  // its own instances: refused where the instance would be wrapped.
  for (const receiver of [t.MistralProvider, t.Model, class extends t.MistralProvider {}]) {
    assert.throws(() => t.GroqProvider.create.call(receiver, { apiKey: 'k' }),
      { message: 'Failed to initialize class `GroqProvider`' });
  }
  const detached = t.GroqProvider.create;
  assert.throws(() => detached({ apiKey: 'k' }), { message: 'Failed to create instance of class `GroqProvider`' });
  assert.throws(() => t.AzureOpenAiProvider.create({ resourceName: 'r' }), { message: 'Missing field `deploymentName`' });
  assert.throws(() => t.BedrockProvider.create({}), { message: 'Missing field `region`' });
  // Two creates give two instances with providers of their own.
  const a = t.GroqProvider.create({ apiKey: 'k', model: 'a' });
  const b = t.GroqProvider.create({ apiKey: 'k', model: 'b' });
  assert.notEqual(a, b);
  assert.deepEqual([a.modelId, b.modelId], ['a', 'b']);
});

test('every class reaches its own route with its options and names its provider in errors', async (ctx) => {
  for (const row of rows) {
    const vendor = await startFakeVendor(ctx);
    routeTo(ctx, row, vendor.url);
    const model = t[row.cls].create(optionsOf(row, vendor.url));
    const label = row.cls;

    vendor.enqueue(replyOf[row.wire]('one'));
    const plain = await model.complete(hi());
    assert.equal(plain.content, 'one', label);

    vendor.enqueue(replyOf[row.wire]('two'));
    const given = await model.completeWithOptions(hi(), { temperature: 0.7, model: 'per-call' });
    assert.equal(given.content, 'two', label);
    assert.equal(model.modelId, row.model, label);

    const sent = vendor.requests.map((r) => r.path);
    assert.equal(sent[0], pathOf(row, false), label);
    // Azure's deployment is its model, so a per-call model does not move it.
    assert.equal(sent[1], pathOf(row, false, 'per-call'), label);
    const body = JSON.parse(vendor.requests[1].body);
    const options = sentOptions(row.wire, body);
    assert.equal(options.temperature, 0.699999988079071, label);
    if ('model' in options && row.id !== 'azure') assert.equal(options.model, 'per-call', label);

    const chunks = [];
    vendor.enqueue(streamReply(row.wire, 'Hel', 'lo'));
    assert.equal(await model.stream(hi(), (c) => chunks.push(c.delta)), undefined, label);
    vendor.enqueue(streamReply(row.wire, 'a', 'b'));
    await model.streamWithOptions(hi(), (c) => chunks.push(c.delta), { temperature: 0.7 });
    assert.deepEqual(chunks.filter((d) => d !== undefined), ['Hel', 'lo', 'a', 'b'], label);
    assert.equal(vendor.requests[2].path, pathOf(row, true), label);
    assert.equal(sentOptions(row.wire, JSON.parse(vendor.requests[3].body)).temperature, 0.699999988079071, label);

    for (const call of [(m) => m.complete(hi()), (m) => m.stream(hi(), () => assert.fail('no chunk'))]) {
      vendor.enqueue({ status: 500, json: { error: { message: 'down' } } });
      await assert.rejects(call(model), (e) => e instanceof t.ProviderError && e.provider === row.id && e.status === 500, label);
    }
  }
});

test('the compatible and OpenAI classes keep the error table and the chunk order', async (ctx) => {
  const classes = [
    ['acme', (url) => t.OpenAiCompatProvider.create({ providerName: 'acme', baseUrl: url, apiKey: 'k', defaultModel: 'm' })],
    ['openai', (url) => t.OpenAiProvider.create({ apiKey: 'k', baseUrl: url })],
  ];
  for (const [provider, make] of classes) {
    for (const status of Object.keys(errorReplies).map(Number)) {
      const vendor = await startFakeVendor(ctx, { defaultReply: errorReplies[status] });
      const row = statusRuleRows({ provider, endpoint: `${vendor.url}/chat/completions` }).find((r) => r.status === status);
      const model = make(vendor.url);
      await assert.rejects(model.complete(hi()), row.complete, `${provider} ${status}`);
      await assert.rejects(model.stream(hi(), () => assert.fail('no chunk')), row.stream, `${provider} ${status}`);
    }
    // Chunks arrive in order and all before the promise settles; an error after two chunks
    // rejects with its text alone, after both were delivered.
    const vendor = await startFakeVendor(ctx);
    const model = make(vendor.url);
    const pieces = ['a', 'b', 'c', 'd', 'e'];
    vendor.enqueue({ sse: [...pieces.map((p) => streamReply('chat', p, p).sse[0]), 'data: [DONE]\n\n'], gapMs: 1 });
    const seen = [];
    await model.stream(hi(), (c) => seen.push(c.delta));
    assert.deepEqual(seen.filter((d) => d !== undefined), pieces, provider);
    vendor.enqueue({ sse: [streamReply('chat', 'x', 'x').sse[0], streamReply('chat', 'y', 'y').sse[0], 'data: {broken\n\n'] });
    const before = [];
    await assert.rejects(model.stream(hi(), (c) => before.push(c.delta)),
      (e) => !(e instanceof t.VornekError) && e.constructor === Error &&
        e.message === 'completion error: stream error: failed to parse SSE chunk: key must be a string at line 1 column 2', provider);
    assert.deepEqual(before.filter((d) => d !== undefined), ['x', 'y'], provider);
  }
});

test('the member frame refuses bad arguments before anything is sent', async (ctx) => {
  for (const row of rows) {
    const vendor = await startFakeVendor(ctx);
    routeTo(ctx, row, vendor.url);
    const model = t[row.cls].create(optionsOf(row, vendor.url));
    const label = row.cls;
    for (const member of ['complete', 'completeWithOptions', 'stream', 'streamWithOptions']) {
      const call = (messages) => model[member](messages, () => {}, {});
      assert.throws(() => call('hi'), { message: 'failed to create napi ref' }, `${label}.${member}`);
      assert.throws(() => call(undefined), { message: 'failed to create napi ref' }, `${label}.${member}`);
      assert.throws(() => call({}), { message: 'Failed to get Array length' }, `${label}.${member}`);
      assert.throws(() => call([{ role: 'user' }]), { message: 'Failed to recover `JsChatMessage` type from napi value' }, `${label}.${member}`);
    }
    for (const member of ['stream', 'streamWithOptions']) {
      assert.throws(() => model[member](hi()), { message: 'Create threadsafe function in ThreadsafeFunction::create failed' }, label);
    }
    assert.throws(() => model.completeWithOptions(hi(), { temperature: null }), (e) => e.message.endsWith(' on JsModelOptions.temperature'), label);
    assert.throws(() => model.streamWithOptions(hi(), () => {}, { temperature: null }), (e) => e.message.endsWith(' on JsModelOptions.temperature'), label);
    assert.equal(vendor.requests.length, 0, label);
  }
});

// The headers a request carried, without the body's own Content-Type.
const sentHeaders = (request) => vendorHeaders(request).filter(([name]) => name !== 'Content-Type');

test('the compatible class: auth forms, headers, query and configuration errors', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: chatReply('ok') });
  const make = (extra) => t.OpenAiCompatProvider.create({ providerName: 'acme', baseUrl: vendor.url, apiKey: 'k-9', defaultModel: 'm', ...extra });
  const auth = [
    [{}, ['Authorization', 'Bearer k-9']],
    [{ authMethod: t.JsAuthMethod.Bearer }, ['Authorization', 'Bearer k-9']],
    [{ authMethod: 'azure-api-key' }, ['api-key', 'k-9']],
    [{ authMethod: 'key-prefix' }, ['Authorization', 'Key k-9']],
    [{ authMethod: 'key-prefix', customHeaderName: 'X-Key' }, ['X-Key', 'k-9']],
  ];
  for (const [extra, header] of auth) {
    await make(extra).complete(hi());
    const seen = sentHeaders(vendor.requests.at(-1));
    assert.deepEqual(seen[0], header, JSON.stringify(extra));
    assert.ok(!seen.some(([n]) => n === 'Authorization' && header[0] !== 'Authorization'), JSON.stringify(extra));
  }
  await make({ extraHeaders: [['X-A', '1'], ['X-B'], ['X-C', '3', '4']], queryParams: [['q', 'a b'], ['z']] }).complete(hi());
  const last = vendor.requests.at(-1);
  assert.deepEqual(sentHeaders(last).slice(0, 3), [['Authorization', 'Bearer k-9'], ['X-A', '1'], ['X-C', '3']]);
  assert.equal(last.path, '/chat/completions');
  assert.match(last.query, /^q=a(\+|%20)b$/);

  assert.throws(() => make({ authMethod: 'Bearer' }),
    { message: 'value `Bearer` does not match any variant of enum `JsAuthMethod` on JsOpenAiCompatConfig.authMethod' });
  assert.throws(() => t.OpenAiCompatProvider.create({ baseUrl: 'x', defaultModel: 'm' }), { message: 'Missing field `providerName`' });
  assert.throws(() => t.OpenAiCompatProvider.create({ providerName: 'p', baseUrl: 'x', defaultModel: 'm' }), { message: 'Missing field `apiKey`' });

  const methods = t.JsAuthMethod;
  assert.deepEqual(Object.getOwnPropertyNames(methods), ['Bearer', 'AzureApiKey', 'KeyPrefix']);
  assert.deepEqual([methods.Bearer, methods.AzureApiKey, methods.KeyPrefix], ['bearer', 'azure-api-key', 'key-prefix']);
  assert.deepEqual(Object.keys(methods), []);
  assert.throws(() => { 'use strict'; methods.Bearer = 'x'; }, TypeError);
  assert.equal(methods.Bearer, 'bearer');
});

test('OpenAiProvider.textToSpeech', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: { headers: [['content-type', 'audio/mpeg']], text: 'ID3' } });
  routeTo(ctx, { id: 'openai' }, vendor.url);
  const model = t.OpenAiProvider.create({ apiKey: 'k' });
  const result = await model.textToSpeech({ text: 'hello', voice: 'nova', speed: 1.1, parameters: { extra: true } });
  const seen = vendor.requests[0];
  assert.equal(seen.path, '/audio/speech');
  const body = JSON.parse(seen.body);
  assert.equal(body.speed, 1.100000023841858);
  assert.equal(body.input, 'hello');
  assert.equal(body.voice, 'nova');
  assert.equal(body.extra, true);
  for (const key of ['audio', 'timing', 'metadata', 'audioSeconds']) assert.ok(key in result, key);
  assert.ok(!('usage' in result));
  assert.equal(result.audio.length, 1);
  assert.equal(Buffer.from(result.audio[0].media.base64, 'base64').toString(), 'ID3');
  assert.throws(() => model.textToSpeech({}), { message: 'Missing field `text`' });
  assert.throws(() => Object.getOwnPropertyDescriptor(t.GroqProvider.prototype, 'modelId').get.call(model),
    { message: 'Failed to unwrap exclusive reference of `JsGroqProvider` type from napi value' });
  vendor.enqueue({ status: 401, json: { error: { message: 'no' } } });
  await assert.rejects(model.textToSpeech({ text: 'x' }), t.AuthError);
  assert.equal(vendor.requests.length, 2);
});

test('a header that would break the request line is never sent', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: chatReply('ok') });
  const base = { providerName: 'acme', baseUrl: vendor.url, apiKey: 'k-secret', defaultModel: 'm' };
  const bad = [
    { extraHeaders: [['X-A\r\nInjected', 'v']] },
    { extraHeaders: [['X-A', 'v\r\nInjected: yes']] },
    { extraHeaders: [['X-A', 'v\nx']] },
    { extraHeaders: [['X-A', 'v\0x']] },
    { extraHeaders: [['', 'v']] },
    { extraHeaders: [['Bad Name', 'v']] },
    { extraHeaders: [['X:Y', 'v']] },
    { customHeaderName: '' },
    { customHeaderName: 'X-K\r\nInjected' },
    { apiKey: 'k-secret\r\nInjected: yes' },
    { apiKey: 'k-secret\0' },
  ];
  for (const extra of bad) {
    const model = t.OpenAiCompatProvider.create({ ...base, ...extra });
    const refused = (e) => e instanceof t.VornekError && e.message.startsWith('request failed: ') && !e.message.includes('k-secret');
    await assert.rejects(model.complete(hi()), refused, JSON.stringify(extra));
    await assert.rejects(model.stream(hi(), () => assert.fail('no chunk')), refused, JSON.stringify(extra));
  }
  assert.equal(vendor.requests.length, 0);
});

test('Azure resource names and Bedrock regions must be one DNS label', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: chatReply('ok') });
  routeTo(ctx, { id: 'azure' }, vendor.url);
  routeTo(ctx, { id: 'bedrock' }, vendor.url);
  const azureText = "invalid input: Azure resource name may only hold ASCII letters, digits and '-'";
  const bedrockText = "invalid input: Bedrock region may only hold ASCII letters, digits and '-'";
  for (const name of ['evil.example#', 'evil.example/x', 'a@b', '', '-a', 'a-', 'a'.repeat(64), 'x\r\n']) {
    for (const make of [(o) => t.AzureOpenAiProvider.create(o), (o) => t.Model.azure(o)]) {
      assert.throws(() => make({ apiKey: 'k', resourceName: name, deploymentName: 'd' }),
        (e) => e instanceof t.ValidationError && e.message === azureText, JSON.stringify(name));
    }
    for (const make of [(o) => t.BedrockProvider.create(o), (o) => t.Model.bedrock(o)]) {
      assert.throws(() => make({ apiKey: 'k', region: name }),
        (e) => e instanceof t.ValidationError && e.message === bedrockText, JSON.stringify(name));
    }
  }
  // One label of 63 bytes is fine; the deployment and version are escaped.
  const azure = t.AzureOpenAiProvider.create({ apiKey: 'k', resourceName: 'a'.repeat(63), deploymentName: 'a/b?c#d', apiVersion: 'x y&z' });
  await azure.complete(hi());
  assert.equal(vendor.requests[0].path, '/openai/deployments/a%2Fb%3Fc%23d/chat/completions');
  assert.equal(vendor.requests[0].query, 'api-version=x+y%26z');
  assert.equal(vendor.requests.length, 1);
});
