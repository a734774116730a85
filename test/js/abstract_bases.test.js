'use strict';
// The abstract bases Tool, ImageModel, LocalModel, ModelRegistry and StructuredOutput: their
// native defaults, reached when a subclass does not define a member.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const { Tool, ImageModel, LocalModel, ModelRegistry, StructuredOutput } = t;

// A plain Error with code GenericFailure, none of the module's error classes.
function isOverrideFailure(member) {
  return (error) => {
    assert.equal(Object.getPrototypeOf(error), Error.prototype);
    assert.equal(error.message, `subclass must override ${member}()`);
    assert.equal(error.code, 'GenericFailure');
    return true;
  };
}

test('asynchronous defaults reject naming their member; synchronous ones throw', async () => {
  class MyTool extends Tool {}
  class MyLocal extends LocalModel {}
  const rejecting = [
    [new MyTool(), 'execute', [{ q: 1 }]],
    [new Tool(), 'execute', [null]],
    [new ImageModel(), 'generateImage', [{ prompt: 'p' }]],
    [new ImageModel(), 'upscaleImage', ['x']],
    [new MyLocal(), 'load', []],
    [new LocalModel(), 'unload', []],
    [new LocalModel(), 'isLoaded', []],
    [new ModelRegistry(), 'listModels', []],
    [new ModelRegistry(), 'getModel', ['gpt']],
    [new StructuredOutput(), 'extract', [[], { type: 'object' }]],
  ];
  for (const [instance, member, args] of rejecting) {
    const promise = instance[member](...args);
    assert.ok(promise instanceof Promise, member);
    await assert.rejects(promise, isOverrideFailure(member));
  }
  assert.throws(() => new MyTool().definition(), isOverrideFailure('definition'));
  assert.throws(() => new MyLocal().device(), isOverrideFailure('device'));
  assert.equal(await new LocalModel().memoryBytes(), null);
  assert.equal(await new MyLocal().memoryBytes(), null);
});

test('arguments are converted before any promise exists', async () => {
  const tool = new Tool();
  assert.throws(() => tool.execute(), { message: 'undefined cannot be represented as a JsonValue' });
  assert.throws(() => tool.execute(() => 1), { message: 'JS functions cannot be represented as a JsonValue' });
  assert.throws(() => new ImageModel().generateImage(NaN), { code: 'InvalidArg' });
  assert.throws(() => new ModelRegistry().getModel(5), {
    code: 'StringExpected', message: 'Failed to convert JavaScript value `Number 5 ` into rust type `String`',
  });
  const extractor = new StructuredOutput();
  assert.throws(() => extractor.extract('messages', {}), { message: 'Failed to get Array length' });
  assert.throws(() => extractor.extract([5], {}));
  assert.throws(() => extractor.extract([undefined], {}));
  assert.throws(() => extractor.extract([], undefined), { message: 'undefined cannot be represented as a JsonValue' });
  // Arguments beyond those declared are ignored.
  await assert.rejects(new LocalModel().load('ignored', 2), isOverrideFailure('load'));
});

// The chat-message checks need the ChatMessage class; they run once it is part of the module.
test('extract takes an array of ChatMessage instances only', { skip: !t.ChatMessage && 'no ChatMessage class yet' },
  async () => {
    const extractor = new StructuredOutput();
    assert.throws(() => extractor.extract([{ role: 'user', content: 'hi' }], {}),
      { message: 'Failed to recover `JsChatMessage` type from napi value' });
    await assert.rejects(extractor.extract([new t.ChatMessage({ content: 'hi' })], {}), isOverrideFailure('extract'));
  });

test('a subclass reaches its own members unchanged and the defaults through super', async () => {
  const marker = { result: [1, 'two'] };
  class Echo extends Tool {
    constructor(...args) {
      super(...args);
      this.name = 'echo';
    }
    definition() { return { name: this.name }; }
    execute(args) { return args === marker ? marker : super.execute(args); }
  }
  const echo = new Echo(1, 2, 3);
  assert.deepEqual(echo.definition(), { name: 'echo' });
  assert.equal(echo.execute(marker), marker);
  await assert.rejects(echo.execute({ other: true }), isOverrideFailure('execute'));

  class Failing extends ModelRegistry {
    async listModels() { throw new RangeError('own failure'); }
  }
  await assert.rejects(new Failing().listModels(), RangeError);

  class Sized extends LocalModel {
    memoryBytes() { return super.memoryBytes(); }
  }
  assert.equal(await new Sized().memoryBytes(), null);
  // An instance keeps working after a default has failed.
  const local = new LocalModel();
  await assert.rejects(local.isLoaded(), isOverrideFailure('isLoaded'));
  await assert.rejects(local.isLoaded(), isOverrideFailure('isLoaded'));
});

test('members refuse receivers that their class did not build', () => {
  const rows = [
    [ModelRegistry.prototype.getModel, {}, ['x']],
    [Tool.prototype.definition, Object.create(Tool.prototype), []],
    [LocalModel.prototype.memoryBytes, new Tool(), []],
    [StructuredOutput.prototype.extract, new ModelRegistry(), [[], {}]],
  ];
  for (const [member, receiver, args] of rows) {
    assert.throws(() => member.call(receiver, ...args), { name: 'TypeError', message: 'Illegal invocation' });
  }
  assert.throws(() => Tool(), /cannot be invoked without 'new'/);
});
