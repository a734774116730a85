'use strict';
// The mistral.rs and diffusion back-ends, whose engines this build does not hold: what their
// factories accept and refuse, and with which error class; every engine operation failing with
// the engine's absence after the messages were converted; the value classes (messages, images,
// results, chunks, tool calls) and the chunk stream, made through the test addon where no member
// hands them out.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const {
  MistralRsProvider, Model, ChatMessage, ChatMessageInput, ChatRole, InferenceImage, InferenceImageSource,
  InferenceToolCall, InferenceChunk, DiffusionProvider, JsDiffusionScheduler,
} = t;

const kEngineMissing = 'mistral.rs engine not available: compile with the `engine` feature';
const kEmptyId = 'mistral.rs invalid options: model_id must not be empty';

// A plain Error of the binding, not one of the module's typed classes.
const plain = (message) => (e) => {
  assert.equal(Object.getPrototypeOf(e), Error.prototype, `${e.name}: ${e.message}`);
  assert.equal(e.code, 'GenericFailure');
  assert.equal(e.message, message);
  return true;
};
const typed = (Class, message) => (e) => {
  assert.ok(e instanceof Class, `${e.name}: ${e.message}`);
  assert.equal(e.message, message);
  return true;
};
const providerError = (e) => {
  assert.ok(e instanceof t.ProviderError, `${e.name}: ${e.message}`);
  assert.equal(e.provider, 'mistralrs');
  assert.equal(e.message, `mistralrs error: ${kEngineMissing}`);
  return true;
};

test('create throws the typed options error, Model.mistralrs a plain one; conversions fail alike', () => {
  const rows = [
    [{ modelId: '' }, typed(t.MistralRsInvalidOptionsError, kEmptyId), plain(kEmptyId)],
    [{}, { message: 'Missing field `modelId`', code: 'InvalidArg' }],
    [{ modelId: 3 }, { message: / on JsMistralRsOptions\.modelId$/ }],
    // Fields are read in order: contextLength before cacheDir.
    [{ modelId: 'm', contextLength: 'x', cacheDir: 3 }, { message: / on JsMistralRsOptions\.contextLength$/ }],
    [{ modelId: 'm', maxBatchSize: 'x' }, { message: / on JsMistralRsOptions\.maxBatchSize$/ }],
    [{ modelId: 'm', chatTemplate: null }, { message: / on JsMistralRsOptions\.chatTemplate$/ }],
  ];
  for (const [options, fromCreate, fromModel = fromCreate] of rows) {
    assert.throws(() => MistralRsProvider.create(options), fromCreate, JSON.stringify(options));
    assert.throws(() => Model.mistralrs(options), fromModel, JSON.stringify(options));
  }
  const error = (() => { try { MistralRsProvider.create({ modelId: '' }); } catch (e) { return e; } })();
  assert.ok(error instanceof t.MistralRsError && error instanceof t.ProviderError);
  // Blanks are not empty; every other option is kept as given.
  const blank = MistralRsProvider.create({ modelId: ' ', device: '', contextLength: 0, quantization: 'q9' });
  assert.equal(blank.modelId, ' ');
  class Local extends MistralRsProvider {}
  assert.ok(Local.create({ modelId: 'm' }) instanceof Local);
});

test('a provider is never loaded: load rejects plainly, completions with the provider error', async () => {
  const provider = MistralRsProvider.create({ modelId: 'org/model', device: 'cuda:1' });
  assert.equal(provider.modelId, 'org/model');
  assert.equal(await provider.unload(), undefined);
  assert.equal(await provider.isLoaded(), false);
  assert.equal(await provider.memoryBytes(), null);
  await assert.rejects(provider.load(), plain(kEngineMissing));
  assert.equal(await provider.isLoaded(), false);

  await assert.rejects(provider.complete([]), providerError);
  await assert.rejects(provider.completeWithOptions([ChatMessage.user('hi')], { maxTokens: 3 }), providerError);
  let chunks = 0;
  await assert.rejects(provider.stream([ChatMessage.user('hi')], () => chunks++), providerError);
  assert.equal(chunks, 0);
  assert.throws(() => provider.complete([{ role: 'user', content: 'hi' }]),
    { message: 'Failed to recover `JsChatMessage` type from napi value' });
});

test('a message the engine could not take is refused before the engine is missed', async () => {
  const provider = MistralRsProvider.create({ modelId: 'm' });
  const decode = 'unsupported: mistralrs backend could not decode base64 image data: ';
  const rows = [
    [ChatMessage.userImageUrl('see', 'https://example.com/cat.png'),
      'unsupported: mistralrs backend does not fetch image URLs -- pass an ImageSource::File or ImageSource::Base64 instead'],
    // "Zm8=" with its padding cut short, and a data URL where only base64 belongs.
    [ChatMessage.userImageBase64('see', 'Zm8', 'image/png'), `${decode}Invalid padding`],
    [ChatMessage.userImageBase64('see', 'data:image/png;base64,Zm9v', 'image/png'), `${decode}Invalid symbol 58, offset 4.`],
  ];
  for (const [message, text] of rows) {
    await assert.rejects(provider.complete([ChatMessage.user('first'), message]), typed(t.UnsupportedError, text));
    await assert.rejects(provider.stream([message], () => assert.fail('no chunk')), typed(t.UnsupportedError, text));
  }
  await assert.rejects(provider.complete([ChatMessage.userImageBase64('see', 'Zm8=', 'image/png')]), providerError);
});

test('Model.mistralrs answers its lifecycle from the local model and fails its completions', async () => {
  const model = Model.mistralrs({ modelId: 'org/model' });
  assert.equal(model.modelId, 'org/model');
  assert.equal(await model.isLoaded(), false);
  assert.equal(await model.memoryBytes(), null);
  assert.equal(await model.unload(), undefined);
  await assert.rejects(model.load(), providerError);
  await assert.rejects(model.complete([ChatMessage.user('hi')]), providerError);
  await assert.rejects(model.stream([ChatMessage.user('hi')], () => assert.fail('no chunk')), providerError);
  class Mine extends Model {}
  assert.ok(Mine.mistralrs({ modelId: 'm' }) instanceof Mine);
});

test('ChatMessageInput takes the role values, optional images and nothing else', () => {
  const message = ChatMessageInput.fromText(ChatRole.User, 'hi');
  assert.deepEqual([message.role, message.text, message.hasImages, message.images], ['user', 'hi', false, []]);
  for (const images of [undefined, null]) {
    assert.equal(new ChatMessageInput('tool', 'x', images).hasImages, false);
  }
  assert.equal(new ChatMessageInput('system', 'x').role, 'system');
  const refused = [
    [['User', 'x'], 'value `User` does not match any variant of enum `JsChatRole`'],
    [[3, 'x'], /^Failed to convert napi value into enum `JsChatRole`\. /],
    [['user', 4], /into rust type `String`$/],
    [['user', 'x', [{}]], 'Failed to recover `JsInferenceImage` type from napi value'],
    [['user', 'x', 'not an array'], 'Failed to get Array length'],
  ];
  for (const [args, message] of refused) {
    assert.throws(() => new ChatMessageInput(...args), { message }, JSON.stringify(args));
  }
  assert.throws(() => ChatMessageInput.fromText('Assistant', 'x'),
    { message: 'value `Assistant` does not match any variant of enum `JsChatRole`' });
  assert.deepEqual([Object.keys(ChatRole), ChatRole.User, ChatRole.Tool], [[], 'user', 'tool']);
});

test('images and their sources keep copies and hand out new objects at every read', () => {
  const bytes = Buffer.from([1, 2, 3]);
  const fromBytes = InferenceImageSource.bytes(bytes);
  bytes[0] = 9;
  const data = fromBytes.data;
  assert.deepEqual([fromBytes.kind, fromBytes.filePath, [...data]], ['bytes', null, [1, 2, 3]]);
  assert.notEqual(fromBytes.data, data);
  const fromPath = InferenceImageSource.path('/no/such/file.png');
  assert.deepEqual([fromPath.kind, fromPath.filePath, fromPath.data], ['path', '/no/such/file.png', null]);

  const image = InferenceImage.fromSource(fromBytes);
  assert.notEqual(image.source, image.source);
  assert.deepEqual([...image.source.data], [1, 2, 3]);
  assert.equal(InferenceImage.fromPath('/missing.png').source.filePath, '/missing.png');
  assert.equal(InferenceImage.fromBytes(Buffer.from('ab')).source.kind, 'bytes');
  assert.throws(() => InferenceImage.fromSource({}),
    { message: 'Failed to recover `JsInferenceImageSource` type from napi value' });

  const message = new ChatMessageInput('user', 'look', [image, InferenceImage.fromPath('/a.png')]);
  const [first, second] = message.images;
  assert.ok(first instanceof InferenceImage && message.hasImages);
  assert.notEqual(message.images[0], first);
  assert.deepEqual([first.source.kind, second.source.filePath], ['bytes', '/a.png']);
});

test('results and tool calls read back their records; 32-bit times widen exactly', () => {
  const call = new InferenceToolCall('call-1', 'lookup', '{"q":1}');
  assert.deepEqual([call.id, call.name, call.arguments], ['call-1', 'lookup', '{"q":1}']);
  const result = t.mistralRsInferenceResult({
    content: 'done', finishReason: 'stop', model: 'm', promptTokens: 3, completionTokens: 4,
    totalTokens: 7, totalTimeSec: 0.1,
    toolCalls: [{ id: 'a', name: 'f', arguments: '{}' }, { id: 'b', name: 'g', arguments: '[]' }],
  });
  assert.deepEqual([result.content, result.reasoningContent, result.finishReason, result.model],
    ['done', null, 'stop', 'm']);
  const usage = result.usage;
  assert.notEqual(result.usage, usage);
  assert.deepEqual([usage.promptTokens, usage.completionTokens, usage.totalTokens, usage.totalTimeSec],
    [3, 4, 7, 0.10000000149011612]);
  const calls = result.toolCalls;
  assert.ok(calls.every((c) => c instanceof InferenceToolCall));
  assert.deepEqual(calls.map((c) => [c.id, c.name, c.arguments]), [['a', 'f', '{}'], ['b', 'g', '[]']]);
  assert.notEqual(result.toolCalls[0], calls[0]);
  assert.deepEqual(t.mistralRsInferenceResult({}).toolCalls, []);
});

test('a chunk stream hands each item out once, rejects error items typed and ends with null', async () => {
  const stream = t.mistralRsChunkStream([
    { delta: 'Hel' },
    { delta: 'lo', reasoningDelta: 'r', toolCalls: [{ id: 'c', name: 'n', arguments: '{}' }] },
    { error: 'inference', detail: 'boom' },
    { finishReason: 'stop' },
  ]);
  assert.ok(stream instanceof t.InferenceChunkStream);
  // Two calls at once take two successive items.
  const [a, b] = await Promise.all([stream.next(), stream.next()]);
  assert.ok(a instanceof InferenceChunk);
  assert.deepEqual([a.delta, a.reasoningDelta, a.finishReason, a.toolCalls], ['Hel', null, null, []]);
  assert.deepEqual([b.delta, b.reasoningDelta, b.toolCalls.map((c) => c.id)], ['lo', 'r', ['c']]);
  // An error item leaves the stream open.
  await assert.rejects(stream.next(), typed(t.MistralRsInferenceError, 'mistral.rs inference failed: boom'));
  assert.equal((await stream.next()).finishReason, 'stop');
  assert.deepEqual(await Promise.all([stream.next(), stream.next(), stream.next()]), [null, null, null]);

  const errors = t.mistralRsChunkStream([
    { error: 'invalidOptions', detail: 'd' }, { error: 'init', detail: 'd' }, { error: 'inference', detail: 'd' },
    { error: 'engineNotAvailable' }, { error: 'adapterFailed', detail: 'd' },
  ]);
  const expected = [
    [t.MistralRsInvalidOptionsError, 'mistral.rs invalid options: d'],
    [t.MistralRsInitError, 'mistral.rs init failed: d'],
    [t.MistralRsInferenceError, 'mistral.rs inference failed: d'],
    [t.MistralRsEngineNotAvailableError, kEngineMissing],
    [t.MistralRsAdapterFailedError, 'mistral.rs adapter mount failed: d'],
  ];
  for (const [Class, message] of expected) await assert.rejects(errors.next(), typed(Class, message));
  assert.equal(await errors.next(), null);
});

test('DiffusionProvider keeps checked settings and reads them back with their defaults', () => {
  const read = (p) => [p.width, p.height, p.numInferenceSteps, p.guidanceScale];
  for (const options of [undefined, null, {}, { width: undefined, scheduler: undefined, guidanceScale: undefined }]) {
    assert.deepEqual(read(DiffusionProvider.create(options)), [512, 512, 20, 7.5], JSON.stringify(options));
  }
  assert.deepEqual(read(DiffusionProvider.create({ width: 64, height: 32, numInferenceSteps: 4, guidanceScale: 7.3,
    scheduler: JsDiffusionScheduler.EulerA })), [64, 32, 4, 7.300000190734863]);
  assert.ok(Number.isNaN(DiffusionProvider.create({ guidanceScale: NaN }).guidanceScale));

  const invalid = (detail) => plain(`diffusion-rs invalid options: ${detail}`);
  const rows = [
    [{ width: 0 }, invalid('width must be greater than zero')],
    [{ height: 0 }, invalid('height must be greater than zero')],
    [{ numInferenceSteps: 0 }, invalid('num_inference_steps must be greater than zero')],
    [{ guidanceScale: 0 }, invalid('guidance_scale must be positive')],
    [{ guidanceScale: -1 }, invalid('guidance_scale must be positive')],
    [{ modelId: '', device: '' }, invalid('device must not be empty when specified')],
    [{ modelId: '' }, invalid('model_id must not be empty when specified')],
    [{ width: null }, { message: / on JsDiffusionOptions\.width$/ }],
    [{ scheduler: null },
      { message: /^Failed to convert napi value into enum `JsDiffusionScheduler`\. .* on JsDiffusionOptions\.scheduler$/ }],
    [{ scheduler: 1 },
      { message: /^Failed to convert napi value into enum `JsDiffusionScheduler`\. .* on JsDiffusionOptions\.scheduler$/ }],
    [{ scheduler: 'EulerA' },
      { message: 'value `EulerA` does not match any variant of enum `JsDiffusionScheduler` on JsDiffusionOptions.scheduler' }],
    [{ scheduler: 'euler_a' },
      { message: 'value `euler_a` does not match any variant of enum `JsDiffusionScheduler` on JsDiffusionOptions.scheduler' }],
  ];
  for (const [options, check] of rows) {
    assert.throws(() => DiffusionProvider.create(options), check, JSON.stringify(options));
  }
  assert.deepEqual([Object.keys(JsDiffusionScheduler), JsDiffusionScheduler.Dpm, JsDiffusionScheduler.EulerA],
    [[], 'dpm', 'eulerA']);
  class Mine extends DiffusionProvider {}
  assert.ok(Mine.create() instanceof Mine);
});
