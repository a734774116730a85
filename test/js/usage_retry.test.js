'use strict';
// Usage events, retry stacks and the enumeration objects Modality, ProgressKind and ProviderId.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const { TokenUsage, newUsageEvent, addUsageToTokenUsage, newRetryStack, resolveRetryStack } = t;

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

const stringError = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;
const numberError = (type, native) => `Failed to convert napi value ${type} into rust type \`${native}\``;

test('the enumeration objects are reached by key only and cannot be changed', () => {
  const expected = {
    Modality: Object.fromEntries(['Llm', 'Embedding', 'ImageGen', 'AudioTts', 'AudioStt', 'Video', 'ThreeD',
      'BackgroundRemoval', 'Custom'].map((name) => [name, name])),
    ProgressKind: { Pipeline: 'Pipeline', Workflow: 'Workflow', SubWorkflow: 'SubWorkflow', Stage: 'Stage' },
    ProviderId: { OpenAi: 'openai', OpenAiCompat: 'openai_compat', Azure: 'azure', Anthropic: 'anthropic',
      Gemini: 'gemini', Responses: 'responses', Fal: 'fal' },
  };
  for (const [name, entries] of Object.entries(expected)) {
    const object = t[name];
    assert.deepEqual(Object.keys(object), [], name);
    assert.deepEqual(Object.getOwnPropertyNames(object), Object.keys(entries), name);
    for (const [key, value] of Object.entries(entries)) {
      assert.equal(object[key], value, `${name}.${key}`);
      assert.equal(Reflect.set(object, key, 'changed'), false, `${name}.${key} is read-only`);
      assert.equal(object[key], value, `${name}.${key} after assignment`);
      assert.equal(Reflect.deleteProperty(object, key), false, `${name}.${key} stays`);
    }
  }
});

const eventKeys = ['provider', 'model', 'modality', 'promptTokens', 'completionTokens', 'totalTokens',
  'reasoningTokens', 'cachedInputTokens', 'audioInputTokens', 'audioOutputTokens', 'imageCount', 'audioSeconds',
  'videoSeconds', 'latencyMs', 'runId'];

test('newUsageEvent gives the fifteen required keys in order, an Llm event with zero counts', () => {
  const event = newUsageEvent('openai', 'gpt-x', 'run-1');
  assert.deepEqual(Object.keys(event), eventKeys);
  assert.deepEqual(event, {
    provider: 'openai', model: 'gpt-x', modality: 'Llm', promptTokens: 0, completionTokens: 0, totalTokens: 0,
    reasoningTokens: 0, cachedInputTokens: 0, audioInputTokens: 0, audioOutputTokens: 0, imageCount: 0,
    audioSeconds: 0, videoSeconds: 0, latencyMs: 0, runId: 'run-1',
  });
  fails(() => newUsageEvent('openai', 'gpt-x'), 'StringExpected', stringError('Undefined'));
  fails(() => newUsageEvent(1, 'gpt-x', 'r'), 'StringExpected', stringError('Number 1 '));
});

test('an emitted event writes its optional keys last and only when set', () => {
  const plain = t.emittedUsageEvent('ImageGen');
  assert.deepEqual(Object.keys(plain), eventKeys);
  assert.deepEqual([plain.modality, plain.promptTokens, plain.imageCount, plain.audioSeconds, plain.videoSeconds,
    plain.latencyMs, plain.runId], ['ImageGen', 1, 8, 1.5, 2.5, 42, '67e55044-10b1-426f-9247-bb680e5fe0c8']);
  const custom = t.emittedUsageEvent('Custom', 'hologram', 0.25);
  assert.deepEqual(Object.keys(custom), [...eventKeys, 'modalityCustom', 'costUsd']);
  assert.deepEqual([custom.modality, custom.modalityCustom, custom.costUsd], ['Custom', 'hologram', 0.25]);
  assert.deepEqual(Object.keys(t.emittedUsageEvent('Llm', null, 0)), [...eventKeys, 'costUsd']);
  // What the module writes reads back as the same event.
  const sum = addUsageToTokenUsage(new TokenUsage({ promptTokens: 0, completionTokens: 0, totalTokens: 0 }), custom);
  assert.deepEqual([sum.promptTokens, sum.audioOutputTokens], [1, 7]);
});

test('addUsageToTokenUsage sums the seven counts, saturating, into a new TokenUsage', () => {
  const usage = new TokenUsage({ promptTokens: 1, completionTokens: 2, totalTokens: 3, reasoningTokens: 4,
    cachedInputTokens: 5, audioInputTokens: 6, audioOutputTokens: 7 });
  const event = { ...newUsageEvent('p', 'm', 'r'), promptTokens: 4294967295, completionTokens: 10, totalTokens: 20,
    reasoningTokens: 30, cachedInputTokens: 40, audioInputTokens: 50, audioOutputTokens: 4294967290, imageCount: 9,
    costUsd: 1.5, modalityCustom: 'x', extra: { ignored: true } };
  const sum = addUsageToTokenUsage(usage, event);
  assert.ok(sum instanceof TokenUsage);
  assert.notEqual(sum, usage);
  assert.deepEqual([sum.promptTokens, sum.completionTokens, sum.totalTokens, sum.reasoningTokens,
    sum.cachedInputTokens, sum.audioInputTokens, sum.audioOutputTokens], [4294967295, 12, 23, 34, 45, 56, 4294967295]);
  assert.deepEqual([usage.promptTokens, usage.audioOutputTokens], [1, 7]);
});

test('addUsageToTokenUsage reads the whole event and reports the first bad key', () => {
  const usage = new TokenUsage({ promptTokens: 1, completionTokens: 2, totalTokens: 3 });
  const base = newUsageEvent('p', 'm', 'r');
  const without = (key) => {
    const copy = { ...base };
    delete copy[key];
    return copy;
  };
  const rows = [
    [without('runId'), 'InvalidArg', 'Missing field `runId`'],
    [without('provider'), 'InvalidArg', 'Missing field `provider`'],
    [without('modality'), 'InvalidArg', 'Missing field `modality`'],
    [{ ...base, modality: undefined }, 'InvalidArg', 'Missing field `modality`'],
    [without('totalTokens'), 'InvalidArg', 'Missing field `totalTokens`'],
    [without('latencyMs'), 'InvalidArg', 'Missing field `latencyMs`'],
    [{ ...base, modality: 'llm' }, 'InvalidArg',
      'value `llm` does not match any variant of enum `JsModality` on JsUsageEvent.modality'],
    [{ ...base, modality: 'Audio' }, 'InvalidArg',
      'value `Audio` does not match any variant of enum `JsModality` on JsUsageEvent.modality'],
    [{ ...base, modality: 5 }, 'StringExpected',
      `Failed to convert napi value into enum \`JsModality\`. StringExpected, ${stringError('Number 5 ')} on JsUsageEvent.modality`],
    [{ ...base, model: null }, 'StringExpected', `${stringError('Null')} on JsUsageEvent.model`],
    [{ ...base, imageCount: '1' }, 'NumberExpected', `${numberError('String', 'u32')} on JsUsageEvent.imageCount`],
    [{ ...base, costUsd: null }, 'NumberExpected', `${numberError('Null', 'f64')} on JsUsageEvent.costUsd`],
    [{ ...base, modalityCustom: 3 }, 'StringExpected', `${stringError('Number 3 ')} on JsUsageEvent.modalityCustom`],
    [{ ...base, latencyMs: true }, 'NumberExpected', `${numberError('Boolean', 'f64')} on JsUsageEvent.latencyMs`],
    // Keys are read in declaration order: the modality decides before any count.
    [{ ...base, modality: 'x', promptTokens: 'y' }, 'InvalidArg',
      'value `x` does not match any variant of enum `JsModality` on JsUsageEvent.modality'],
  ];
  for (const [event, code, message] of rows) fails(() => addUsageToTokenUsage(usage, event), code, message);
  for (const notUsage of [{ promptTokens: 1 }, base, null, new (class extends Object {})()]) {
    fails(() => addUsageToTokenUsage(notUsage, base), 'InvalidArg',
      'Failed to recover `JsTokenUsageClass` type from napi value');
  }
  // Every other value of Modality is accepted.
  for (const modality of Object.getOwnPropertyNames(t.Modality)) {
    assert.equal(addUsageToTokenUsage(usage, { ...base, modality }).totalTokens, 3);
  }
});

const defaults = { maxRetries: 3, initialDelayMs: 1000, maxDelayMs: 30000, honorRetryAfter: true, jitter: true };
const given = (settings) => ({ maxRetries: 0, initialDelayMs: 0, maxDelayMs: 0, honorRetryAfter: true, jitter: true,
  ...settings });

test('resolveRetryStack picks the call settings, else the innermost scope, else the defaults', () => {
  const rows = [
    [{}, undefined, defaults],
    [newRetryStack(), null, defaults],
    [{ provider: { maxRetries: 5 } }, undefined, given({ maxRetries: 5 })],
    [{ pipeline: { maxDelayMs: 9 } }, undefined, given({ maxDelayMs: 9 })],
    [{ workflow: { honorRetryAfter: false } }, undefined, given({ honorRetryAfter: false })],
    [{ provider: { maxRetries: 1 }, step: { maxRetries: 2 } }, undefined, given({ maxRetries: 2 })],
    [{ provider: { maxRetries: 1 }, step: { maxRetries: 2 } }, { maxRetries: 7 }, given({ maxRetries: 7 })],
    [{}, {}, given({})],
    [{ provider: { maxRetries: 1 }, pipeline: { maxRetries: 2 }, workflow: { maxRetries: 4 }, step: {} }, undefined,
      given({})],
    [{ provider: { maxRetries: 9 }, pipeline: { maxRetries: 8 }, workflow: { jitter: false } }, null,
      given({ jitter: false })],
    [{ provider: { initialDelayMs: -5 } }, undefined, given({})],
    [{ provider: { initialDelayMs: 1500.9, maxDelayMs: NaN } }, undefined, given({ initialDelayMs: 1500 })],
    [{ provider: { maxDelayMs: 1e30 } }, undefined, given({ maxDelayMs: 2 ** 64 })],
    [{ provider: undefined, step: undefined }, undefined, defaults],
  ];
  for (const [stack, callConfig, expected] of rows) {
    const resolved = resolveRetryStack(stack, callConfig);
    assert.deepEqual(resolved, expected, JSON.stringify(stack));
    assert.deepEqual(Object.keys(resolved), Object.keys(defaults));
  }
});

test('newRetryStack gives a fresh empty object each time', () => {
  const first = newRetryStack();
  assert.deepEqual(Object.getOwnPropertyNames(first), []);
  assert.equal(Object.getPrototypeOf(first), Object.prototype);
  assert.notEqual(newRetryStack(), first);
});

test('a bad scope fails with its reader\'s error and the scope it stands in', () => {
  const boolError = 'Failed to convert napi value into rust type `bool`';
  const rows = [
    [{ workflow: { maxRetries: 'x' } }, undefined, 'NumberExpected',
      `${numberError('String', 'u32')} on JsRetryConfig.maxRetries on JsRetryStack.workflow`],
    [{ step: { jitter: 1 }, provider: { jitter: 'no' } }, undefined, 'BooleanExpected',
      `${boolError} on JsRetryConfig.jitter on JsRetryStack.provider`],
    [{ pipeline: { honorRetryAfter: null } }, undefined, 'BooleanExpected',
      `${boolError} on JsRetryConfig.honorRetryAfter on JsRetryStack.pipeline`],
    [{}, { initialDelayMs: '1' }, 'NumberExpected', `${numberError('String', 'f64')} on JsRetryConfig.initialDelayMs`],
  ];
  for (const [stack, callConfig, code, message] of rows) fails(() => resolveRetryStack(stack, callConfig), code, message);
  // null is present, and no settings object: reading its first key fails.
  for (const scope of ['provider', 'pipeline', 'workflow', 'step']) {
    fails(() => resolveRetryStack({ [scope]: null }), 'ObjectExpected',
      `Failed to get property with field \`maxRetries\` on JsRetryConfig.maxRetries on JsRetryStack.${scope}`);
    assert.throws(() => resolveRetryStack({ [scope]: null, provider: { maxRetries: 'x' } }),
      { message: `${numberError('String', 'u32')} on JsRetryConfig.maxRetries on JsRetryStack.provider` });
  }
  fails(() => resolveRetryStack(undefined), 'ObjectExpected',
    'Failed to get property with field `provider` on JsRetryStack.provider');
  // A primitive reads through its wrapper: every key absent.
  assert.deepEqual(resolveRetryStack({ step: 5 }), given({}));
});
