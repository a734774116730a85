'use strict';
// The value classes of the types area: ToolCall, ToolDefinition, TokenUsage, RequestTiming,
// StopEvent and StartEvent.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const { ToolCall, ToolDefinition, TokenUsage, RequestTiming, StopEvent, StartEvent } = t;

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.code, code);
    assert.equal(error.message, message);
    return true;
  });
}

const stringError = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;
const u32Error = (type) => `Failed to convert napi value ${type} into rust type \`u32\``;

test('constructors read their options in order and report the first failing key', () => {
  const usage = { promptTokens: 1, completionTokens: 2, totalTokens: 3 };
  const rows = [
    [() => new ToolCall({ name: 'n', arguments: {} }), 'InvalidArg', 'Missing field `id`'],
    [() => new ToolCall({ id: 'c', name: 'n' }), 'InvalidArg', 'Missing field `arguments`'],
    [() => new ToolCall({ id: 7, name: 'n', arguments: 1 }), 'StringExpected',
      `${stringError('Number 7 ')} on ToolCallOptions.id`],
    [() => new ToolCall({ id: 'c', name: 'n', arguments: Symbol('s') }), 'InvalidArg',
      'JS symbols cannot be represented as a JsonValue on ToolCallOptions.arguments'],
    [() => new ToolDefinition({ name: 'n', parameters: {} }), 'InvalidArg', 'Missing field `description`'],
    [() => new ToolDefinition({ name: null, description: '', parameters: {} }), 'StringExpected',
      `${stringError('Null')} on ToolDefinitionOptions.name`],
    [() => new TokenUsage({ completionTokens: 2 }), 'InvalidArg', 'Missing field `promptTokens`'],
    [() => new TokenUsage({ promptTokens: 1, completionTokens: 2 }), 'InvalidArg', 'Missing field `totalTokens`'],
    [() => new TokenUsage({ ...usage, promptTokens: '1' }), 'NumberExpected',
      `${u32Error('String')} on TokenUsageOptions.promptTokens`],
    [() => new TokenUsage({ ...usage, reasoningTokens: null }), 'NumberExpected',
      `${u32Error('Null')} on TokenUsageOptions.reasoningTokens`],
    [() => new TokenUsage({ ...usage, audioOutputTokens: true }), 'NumberExpected',
      `${u32Error('Boolean')} on TokenUsageOptions.audioOutputTokens`],
    [() => new RequestTiming({ totalMs: '5' }), 'NumberExpected',
      'Failed to convert napi value String into rust type `i64` on RequestTimingOptions.totalMs'],
    [() => new StopEvent({ result: () => 1 }), 'InvalidArg',
      'JS functions cannot be represented as a JsonValue on StopEventOptions.result'],
    [() => new StartEvent({ data: [undefined] }), 'InvalidArg',
      'undefined cannot be represented as a JsonValue on StartEventOptions.data'],
  ];
  for (const [make, code, message] of rows) fails(make, code, message);
  // Without new there is no object to build into.
  assert.throws(() => TokenUsage(usage), /cannot be invoked without 'new'/);
});

test('getters give the stored values; JSON values are fresh copies on every read', () => {
  const call = new ToolCall({ id: 'c1', name: 'search', arguments: { q: 'x' } });
  assert.deepEqual([call.id, call.name, call.arguments], ['c1', 'search', { q: 'x' }]);
  const first = call.arguments;
  first.q = 'changed';
  assert.notEqual(call.arguments, first);
  assert.deepEqual(call.arguments, { q: 'x' });
  assert.equal(new ToolCall({ id: '', name: '', arguments: null }).arguments, null);

  const def = new ToolDefinition({ name: 'n', description: '', parameters: { z: 1, a: { y: 2, b: 3 } } });
  assert.deepEqual(Object.keys(def.parameters), ['a', 'z']);
  assert.deepEqual(Object.keys(def.parameters.a), ['b', 'y']);
  assert.equal(def.description, '');

  const usage = new TokenUsage({ promptTokens: 10, completionTokens: 20, totalTokens: 99, cachedInputTokens: -1 });
  assert.deepEqual([usage.promptTokens, usage.completionTokens, usage.totalTokens, usage.reasoningTokens,
    usage.cachedInputTokens, usage.audioInputTokens, usage.audioOutputTokens], [10, 20, 99, 0, 4294967295, 0, 0]);

  const timing = new RequestTiming({ queueMs: -3, totalMs: 1500 });
  assert.deepEqual([timing.queueMs, timing.executionMs, timing.totalMs], [-3, null, 1500]);
  const empty = new RequestTiming({});
  assert.deepEqual([empty.queueMs, empty.executionMs, empty.totalMs], [null, null, null]);

  // Getters have no setters, and they refuse objects of other classes.
  assert.throws(() => { 'use strict'; usage.promptTokens = 1; }, TypeError);
  const getter = Object.getOwnPropertyDescriptor(TokenUsage.prototype, 'promptTokens').get;
  fails(() => getter.call({}), 'InvalidArg',
    'Failed to unwrap exclusive reference of `JsTokenUsageClass` type from napi value');
  fails(() => getter.call(call), 'InvalidArg',
    'Failed to unwrap exclusive reference of `JsTokenUsageClass` type from napi value');
});

test('TokenUsage instances made by native code read the native counts', () => {
  const usage = t.usageInstance([1, 2, 3, 4, 5, 6, 7]);
  assert.ok(usage instanceof TokenUsage);
  assert.deepEqual([usage.promptTokens, usage.completionTokens, usage.totalTokens, usage.reasoningTokens,
    usage.cachedInputTokens, usage.audioInputTokens, usage.audioOutputTokens], [1, 2, 3, 4, 5, 6, 7]);
  // The constructor builds its own value again afterwards.
  assert.equal(new TokenUsage({ promptTokens: 8, completionTokens: 0, totalTokens: 8 }).promptTokens, 8);
});

test('StopEvent and StartEvent: kinds, defaults and their JSON forms', () => {
  for (const make of [() => new StopEvent(), () => new StopEvent(null), () => new StopEvent({}), () => new StopEvent(5)]) {
    const event = make();
    assert.equal(event.result, null);
    assert.equal(event.kind, 'vornek::StopEvent');
    assert.deepEqual(event.toJSON(), { result: null, type: 'vornek::StopEvent' });
  }
  const stop = new StopEvent({ result: { answer: 42 } });
  assert.equal(JSON.stringify(stop), '{"result":{"answer":42},"type":"vornek::StopEvent"}');
  assert.notEqual(stop.result, stop.result);

  const start = (data) => new StartEvent({ data }).toJSON();
  assert.equal(new StartEvent('text').kind, 'vornek::StartEvent');
  assert.equal(new StartEvent().data, null);
  assert.deepEqual(start({ x: 1, type: 'custom' }), { type: 'vornek::StartEvent', x: 1 });
  assert.deepEqual(Object.keys(start({ x: 1, type: 'custom' })), ['type', 'x']);
  assert.deepEqual(start({}), { type: 'vornek::StartEvent' });
  for (const data of ['s', 5, [1], null]) {
    assert.deepEqual(start(data), { data, type: 'vornek::StartEvent' });
  }
  assert.equal(JSON.stringify(new StartEvent({ data: [1] })), '{"data":[1],"type":"vornek::StartEvent"}');
  // The other classes serialise as empty objects: their getters live on the prototype.
  assert.equal(JSON.stringify(new RequestTiming({ totalMs: 1 })), '{}');
});
