'use strict';
// The static factories of Model: option conversion, key lookup failures and how the instance is
// made. Everything here fails or succeeds before any request is sent.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, addonInChild } = require('./helpers');

const v = require(addonPath);
const { Model } = v;

// Runs a function of the addon in a fresh process with exactly the given environment.
const inChild = addonInChild;

// The fifteen cloud factories: their key lookup id, variable and the smallest options they take.
const cloudVendors = [
  ['openai', 'openai', 'OPENAI_API_KEY', {}],
  ['anthropic', 'anthropic', 'ANTHROPIC_API_KEY', {}],
  ['gemini', 'gemini', 'GEMINI_API_KEY', {}],
  ['openrouter', 'openrouter', 'OPENROUTER_API_KEY', {}],
  ['perplexity', 'perplexity', 'PERPLEXITY_API_KEY', {}],
  ['groq', 'groq', 'GROQ_API_KEY', {}],
  ['mistral', 'mistral', 'MISTRAL_API_KEY', {}],
  ['deepseek', 'deepseek', 'DEEPSEEK_API_KEY', {}],
  ['together', 'together', 'TOGETHER_API_KEY', {}],
  ['fireworks', 'fireworks', 'FIREWORKS_API_KEY', {}],
  ['cohere', 'cohere', 'COHERE_API_KEY', {}],
  ['xai', 'xai', 'XAI_API_KEY', {}],
  ['fal', 'fal', 'FAL_KEY', {}],
  ['azure', 'azure', 'AZURE_OPENAI_API_KEY', { resourceName: 'res', deploymentName: 'dep' }],
  ['bedrock', 'bedrock', 'AWS_ACCESS_KEY_ID', { region: 'us-east-1' }],
];

const keyMessage = (id, variable) =>
  `authentication failed: no API key for ${id}: set the ${variable} environment variable or pass api_key in options`;

test('with no key anywhere every cloud factory throws the AuthError naming its variable', () => {
  const rows = JSON.stringify(cloudVendors);
  const got = inChild(`(v) => {
    const out = {};
    for (const [factory, , , options] of ${rows}) {
      // An empty key counts as none, and so does an empty variable (set below).
      for (const [label, opts] of [['plain', options], ['emptyKey', { ...options, apiKey: '' }]]) {
        try { v.Model[factory](opts); out[factory + ':' + label] = 'made'; }
        catch (e) { out[factory + ':' + label] = [e instanceof v.AuthError, e instanceof v.VornekError, e.name, e.message, 'code' in e]; }
      }
    }
    return out;
  }`, { OPENAI_API_KEY: '' });
  const expected = {};
  for (const [factory, id, variable] of cloudVendors) {
    for (const label of ['plain', 'emptyKey']) {
      expected[`${factory}:${label}`] = [true, true, 'AuthError', keyMessage(id, variable), false];
    }
  }
  assert.deepEqual(got, expected);
});

test('the factories that take optional options accept none, undefined and null alike', () => {
  const got = inChild(`(v) => {
    const out = [];
    for (const args of [[], [undefined], [null], [{}]]) {
      try { v.Model.openai(...args); out.push('made'); } catch (e) { out.push(e.message); }
      try { v.Model.fal(...args); out.push('made'); } catch (e) { out.push(e.message); }
    }
    return out;
  }`);
  const missing = [keyMessage('openai', 'OPENAI_API_KEY'), keyMessage('fal', 'FAL_KEY')];
  assert.deepEqual(got, [...missing, ...missing, ...missing, ...missing]);
});

test('options are converted before any key is looked up; failures name the object and key', () => {
  const stringError = (type) => `Failed to convert JavaScript value of type \`${type}\` into rust type \`String\``;
  const cases = [
    // [factory, arguments, message]
    ['openai', [{ apiKey: null }], `${stringError('Null')} on JsProviderOptions.apiKey`],
    ['groq', [{ apiKey: 42 }], `${stringError('Number')} on JsProviderOptions.apiKey`],
    ['anthropic', [{ model: null }], null, / on JsProviderOptions\.model$/],
    ['gemini', [{ baseUrl: 7 }], null, / on JsProviderOptions\.baseUrl$/],
    ['azure', [{ resourceName: 'r' }], 'Missing field `deploymentName`'],
    ['azure', [{ deploymentName: 'd' }], 'Missing field `resourceName`'],
    ['azure', [{ resourceName: 'r', deploymentName: 'd', apiVersion: 1 }], null, / on JsAzureOptions\.apiVersion$/],
    ['azure', [{ apiKey: 1, resourceName: 'r', deploymentName: 'd' }], `${stringError('Number')} on JsAzureOptions.apiKey`],
    ['bedrock', [{}], 'Missing field `region`'],
    ['bedrock', [{ region: 5 }], null, / on JsBedrockOptions\.region$/],
    ['fal', [{ endpoint: 'OpenAiChat' }],
      'value `OpenAiChat` does not match any variant of enum `JsFalLlmEndpointKind` on JsFalOptions.endpoint'],
    ['fal', [{ endpoint: 'OPEN_ROUTER' }],
      'value `OPEN_ROUTER` does not match any variant of enum `JsFalLlmEndpointKind` on JsFalOptions.endpoint'],
    ['fal', [{ endpoint: 3 }], null, /^Failed to convert napi value into enum `JsFalLlmEndpointKind`\. .* on JsFalOptions\.endpoint$/],
    ['fal', [{ enterprise: 'yes' }], null, / on JsFalOptions\.enterprise$/],
    ['fal', [{ autoRouteModality: 1 }], null, / on JsFalOptions\.autoRouteModality$/],
    ['ollama', ['127.0.0.1', 65536, 'm'], 'Failed to convert u32 to u16'],
    ['lmStudio', ['127.0.0.1', 70000, 'm'], 'Failed to convert u32 to u16'],
    ['ollama', ['127.0.0.1', undefined, 'm'], null, /u16/],
    ['lmStudio', ['127.0.0.1', 1234], null, /String/],
    ['ollama', [1, 1234, 'm'], null, /String/],
    ['openaiCompat', ['acme', {}], 'Missing field `providerName`'],
    ['openaiCompat', ['acme', { providerName: 'acme', baseUrl: 'http://127.0.0.1:1', apiKey: 'k' }],
      'Missing field `defaultModel`'],
    ['openaiCompat', ['acme', { providerName: 'acme', baseUrl: 'http://127.0.0.1:1', apiKey: 'k', defaultModel: 'm', authMethod: 'Bearer' }],
      'value `Bearer` does not match any variant of enum `JsAuthMethod` on JsOpenAiCompatConfig.authMethod'],
    ['openaiCompat', [7, { providerName: 'acme', baseUrl: 'u', apiKey: 'k', defaultModel: 'm' }], null, /String/],
  ];
  for (const [factory, args, message, pattern] of cases) {
    const label = `${factory}(${JSON.stringify(args)})`;
    assert.throws(() => Model[factory](...args), (e) => {
      assert.ok(!(e instanceof v.AuthError), `${label}: ${e.message}`);
      if (message !== null) assert.equal(e.message, message, label);
      else assert.match(e.message, pattern, label);
      return true;
    }, label);
  }
});

test('a key of the wrong type is named by its type, never printed', () => {
  const secret = 'sk-very-secret-1234';
  const attempts = [
    () => Model.openai({ apiKey: new String(secret) }),
    () => Model.azure({ apiKey: [secret], resourceName: 'r', deploymentName: 'd' }),
    () => Model.bedrock({ apiKey: { key: secret }, region: 'r' }),
    () => Model.fal({ apiKey: Buffer.from(secret) }),
    () => Model.openaiCompat('acme', { providerName: 'acme', baseUrl: 'u', apiKey: new String(secret), defaultModel: 'm' }),
  ];
  const suffixes = ['JsProviderOptions.apiKey', 'JsAzureOptions.apiKey', 'JsBedrockOptions.apiKey', 'JsFalOptions.apiKey',
    'JsOpenAiCompatConfig.apiKey'];
  attempts.forEach((attempt, i) => {
    assert.throws(attempt, (e) => {
      assert.ok(!e.message.includes(secret) && !String(e.stack).includes(secret), e.message);
      assert.match(e.message, /^Failed to convert JavaScript value of type `\w+` into rust type `String` on /);
      assert.ok(e.message.endsWith(suffixes[i]), e.message);
      return true;
    });
  });
});

test('a fal endpoint of null is no endpoint; every listed route is accepted', () => {
  const got = inChild(`(v) => ['open_ai_chat', 'open_ai_responses', 'open_ai_embeddings', 'open_router', 'any_llm', null, undefined]
    .map((endpoint) => { try { v.Model.fal({ endpoint, enterprise: true }); return 'made'; } catch (e) { return e.message; } })`);
  // With no key in the environment each one gets as far as the key lookup.
  assert.deepEqual(got, Array(7).fill(keyMessage('fal', 'FAL_KEY')));
});

test('Model.custom makes a model named by its provider id, "custom" when none is given', () => {
  for (const [args, id] of [[[{ complete() {} }], 'custom'], [[{ complete() {} }, 'mine'], 'mine'], [[{}, null], 'custom']]) {
    const model = Model.custom(...args);
    assert.ok(model instanceof Model);
    assert.equal(model.modelId, id);
  }
  class Mine extends Model {}
  assert.ok(Mine.custom({}) instanceof Mine);
  assert.throws(() => Model.custom({}, 5), /String/);
});

test('a detached factory cannot make an instance; a throwing subclass constructor propagates', () => {
  const detached = [
    [Model.openai, [{ apiKey: 'k' }], 'openai'],
    [Model.ollama, ['127.0.0.1', 11434, 'llama'], 'ollama'],
    [Model.lmStudio, ['127.0.0.1', 1234, 'm'], 'lmStudio'],
    [Model.openaiCompat, ['acme', { providerName: 'acme', baseUrl: 'http://127.0.0.1:1', apiKey: 'k', defaultModel: 'm' }], 'openaiCompat'],
    [Model.azure, [{ apiKey: 'k', resourceName: 'r', deploymentName: 'd' }], 'azure'],
  ];
  for (const [factory, args, name] of detached) {
    assert.throws(() => factory(...args), { message: `Failed to create instance of class \`${name}\`` });
  }
  class Refusing extends Model {
    constructor() {
      throw new RangeError('no instances here');
    }
  }
  assert.throws(() => Refusing.openai({ apiKey: 'k' }), (e) => e instanceof RangeError && e.message === 'no instances here');
  assert.throws(() => Refusing.ollama('127.0.0.1', 1, 'm'), RangeError);
});

test('a resource name that cannot form a host is refused by the provider, typed', () => {
  assert.throws(() => Model.azure({ apiKey: 'k', resourceName: 'a/b', deploymentName: 'd' }),
    (e) => e instanceof v.ValidationError &&
      e.message === "invalid input: Azure resource name may only hold ASCII letters, digits and '-'");
  assert.throws(() => Model.bedrock({ apiKey: 'k', region: 'us-east-1.evil' }),
    (e) => e instanceof v.ValidationError && /^invalid input: Bedrock region/.test(e.message));
});

test('an Azure model is identified by its deployment, not by the model option', () => {
  const model = Model.azure({ apiKey: 'k', resourceName: 'res', deploymentName: 'dep-7', model: 'gpt-4o' });
  assert.equal(model.modelId, 'dep-7');
});
