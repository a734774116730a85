'use strict';
// CustomProvider: construction and method binding, the presets, and the host bridge that calls
// a subclass's methods with snake_case JSON requests (driven through the test addon's
// customHostCall, as the framework drives it).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { testAddonPath, collectGarbage, eventually } = require('./helpers');
const { startFakeVendor } = require('./fake_vendor');

const v = require(testAddonPath);
const { CustomProvider, ApiProtocol, Model, ChatMessage } = v;

// A minimal valid request of each operation but `stream`.
const REQUESTS = {
  complete: { messages: [], tools: [] },
  embed: ['a'],
  text_to_speech: { text: 'hi' },
  generate_music: { prompt: 'p' },
  generate_sfx: { prompt: 'p' },
  clone_voice: { name: 'n', reference_urls: [] },
  list_voices: null,
  delete_voice: { id: 'i', name: 'n', provider: 'p', metadata: null },
  generate_image: { prompt: 'p' },
  upscale_image: { image_url: 'u', scale: 2 },
  remove_background: { image_url: 'u' },
  text_to_video: { prompt: 'p' },
  image_to_video: { prompt: 'p' },
  transcribe: { audio_url: 'u' },
  generate_3d: {},
};

const call = (provider, operation, request = REQUESTS[operation]) => v.customHostCall(provider, operation, request);

// The operations whose call reached a bound method (whatever its reply made of it).
async function boundOperations(provider) {
  const bound = [];
  for (const operation of Object.keys(REQUESTS)) {
    const reached = await call(provider, operation).then(() => true, (e) =>
      !/does not override|embed not implemented/.test(e.message));
    if (reached) bound.push(operation);
  }
  return bound;
}

const reject = async () => { throw new Error('unused'); };

test('the constructor binds exactly the capability methods the subclass chain defines', async () => {
  class OnlyTwo extends CustomProvider {
    complete() { return reject(); }
    transcribe() { return reject(); }
  }
  assert.deepEqual(await boundOperations(new OnlyTwo({ providerId: 'two' })), ['complete', 'transcribe']);

  const seen = [];
  class A extends CustomProvider {
    async complete() { seen.push('A'); return { model: 'a' }; }
  }
  class B extends A {
    async complete() { seen.push('B'); return { model: 'b' }; }
    async embed(texts) { return { embeddings: texts.map(() => [0.5]), model: 'e', metadata: null }; }
  }
  const b = new B({ providerId: 'b' });
  assert.deepEqual(await boundOperations(b), ['complete', 'embed']);
  assert.equal((await call(b, 'complete')).model, 'b');
  assert.deepEqual(seen, ['B', 'B']);

  class NotMethods extends CustomProvider {
    get complete() { return 42; }
  }
  NotMethods.prototype.embed = 7;
  class Late extends CustomProvider {
    constructor() {
      super({ providerId: 'late' });
      this.embed = async () => ({ embeddings: [], model: 'late', metadata: null });
    }
  }
  assert.deepEqual(await boundOperations(new NotMethods({ providerId: 'n' })), []);
  assert.deepEqual(await boundOperations(new Late()), []);
  assert.deepEqual(await boundOperations(new CustomProvider({ providerId: 'plain' })), []);
});

test('providerId must be a string; other keys and further arguments are ignored', () => {
  class Sub extends CustomProvider {}
  assert.throws(() => new Sub({}), {
    code: 'GenericFailure',
    message: 'CustomProvider: `options.providerId` is required and must be a string (InvalidArg, ' +
      "Object property 'providerId' type mismatch. Expect value to be String, but received Undefined)",
  });
  assert.throws(() => new Sub(), { message: /^CustomProvider: `options.providerId` .*get_named_property error\)$/ });
  assert.throws(() => new Sub({ providerId: 3 }), { message: /but received Number\)$/ });
  assert.throws(() => CustomProvider({ providerId: 'x' }), { message: /cannot be invoked without 'new'/ });
  assert.equal(new Sub({ providerId: 'id', other: 1 }, 'more').providerId, 'id');
  const getter = Object.getOwnPropertyDescriptor(CustomProvider.prototype, 'providerId').get;
  assert.throws(() => getter.call({}), {
    message: 'Failed to unwrap exclusive reference of `JsCustomProvider` type from napi value',
  });
});

test('options.protocol keeps a copy of an openai configuration and ignores anything else', () => {
  const config = { providerName: 'p', baseUrl: 'http://127.0.0.1:1/v1', apiKey: 'k', defaultModel: 'm' };
  for (const protocol of [ApiProtocol.custom(), { kind: 'openai', config }, 5, null, undefined]) {
    assert.equal(v.customProviderProtocol(new CustomProvider({ providerId: 'x', protocol })), null);
  }
  const provider = new CustomProvider({ providerId: 'x', protocol: ApiProtocol.openai(config) });
  assert.deepEqual(v.customProviderProtocol(provider),
    { ...config, authMethod: 'bearer', supportsModelListing: false });
});

test('the presets build OpenAI-compatible providers through the class they are called on', async (t) => {
  const ollama = CustomProvider.ollama('m');
  assert.equal(ollama.providerId, 'ollama');
  assert.equal(v.customProviderProtocol(ollama).baseUrl, 'http://localhost:11434/v1');
  const lmStudio = CustomProvider.lmStudio('m', null, null);
  assert.equal(lmStudio.providerId, 'lm_studio');
  assert.equal(v.customProviderProtocol(lmStudio).baseUrl, 'http://localhost:1234/v1');
  const compat = CustomProvider.openaiCompat('mine',
    { providerName: 'p', baseUrl: 'http://127.0.0.1:1/v1', apiKey: 'k', defaultModel: 'm' });
  assert.equal(compat.providerId, 'mine');

  class Sub extends CustomProvider {
    async complete() { throw new Error('never bound for a preset'); }
  }
  const sub = Sub.ollama('m');
  assert.ok(sub instanceof Sub);
  assert.equal(CustomProvider.prototype.ollama, undefined);

  assert.throws(() => CustomProvider.ollama('m', 'h', 65536), { message: 'Failed to convert u32 to u16' });
  assert.throws(() => CustomProvider.ollama(1), { code: 'StringExpected' });
  assert.throws(() => CustomProvider.openaiCompat('x', {}), { message: 'Missing field `providerName`' });

  const vendor = await startFakeVendor(t, { defaultReply: { json: {
    id: 'c', object: 'chat.completion', model: 'served',
    choices: [{ index: 0, message: { role: 'assistant', content: 'hello' }, finish_reason: 'stop' }],
  } } });
  const local = Sub.ollama('llama', '127.0.0.1', Number(new URL(vendor.url).port));
  const reply = await call(local, 'complete', { messages: [{ role: 'user', content: 'hi' }], tools: [] });
  assert.equal(reply.content, 'hello');
  assert.equal(vendor.requests[0].path, '/v1/chat/completions');
  assert.equal(JSON.parse(vendor.requests[0].body).model, 'llama');
  await assert.rejects(call(local, 'text_to_speech'), {
    name: 'UnsupportedError', message: 'unsupported: CustomProvider::text_to_speech not implemented',
  });
});

// Records each request its methods get; each method answers what `replies` holds for it.
function recorder(replies) {
  const requests = [];
  class Recorder extends CustomProvider {}
  for (const name of ['complete', 'embed', 'textToSpeech', 'cloneVoice', 'listVoices', 'deleteVoice',
    'generateImage', 'upscaleImage', 'transcribe', 'generateMusic', 'textToVideo', 'generate3d']) {
    Recorder.prototype[name] = async function (request) {
      assert.ok(this instanceof Recorder);
      requests.push([name, request]);
      return typeof replies[name] === 'function' ? replies[name](request) : replies[name];
    };
  }
  return { provider: new Recorder({ providerId: 'rec' }), requests };
}

test('each operation sends its snake_case request: set fields only, parameters and fixed keys always', async () => {
  const media = { media_type: { type: 'png' }, metadata: null };
  const { provider, requests } = recorder({
    complete: { model: 'm' },
    embed: { embeddings: [[0.25]], model: 'e', metadata: null },
    textToSpeech: { audio: [], timing: {}, metadata: null },
    cloneVoice: { id: 'v', name: 'n', provider: 'p', metadata: null },
    listVoices: [],
    deleteVoice: undefined,
    generateImage: { images: [{ media }], timing: {}, metadata: null },
    upscaleImage: { images: [], timing: {}, metadata: null },
    transcribe: { text: 't', segments: [], timing: {}, metadata: null },
    generateMusic: { audio: [], timing: {}, metadata: null },
    textToVideo: { videos: [], timing: {}, metadata: null },
    generate3d: { models: [], timing: {}, metadata: null },
  });
  const cases = [
    ['complete', { messages: [{ role: 'user', content: 'a' }, { role: 'assistant', content: 'b' }], tools: [] },
      { messages: [{ role: 'user', content: 'a' }, { role: 'assistant', content: 'b' }], tools: [] }],
    ['complete', { messages: [], tools: [], temperature: 0.7 }, { messages: [], temperature: 0.699999988079071, tools: [] }],
    ['embed', ['a', 'b'], ['a', 'b']],
    ['text_to_speech', { text: 'hi', speed: 1.1 }, { parameters: null, speed: 1.100000023841858, text: 'hi' }],
    ['clone_voice', { name: 'n', reference_urls: [] }, { name: 'n', parameters: null, reference_urls: [] }],
    ['list_voices', null, null],
    ['delete_voice', { id: 'i', name: 'n', provider: 'p', metadata: { x: 1 } },
      { id: 'i', metadata: { x: 1 }, name: 'n', provider: 'p' }],
    ['generate_image', { prompt: 'p' }, { parameters: null, prompt: 'p' }],
    ['upscale_image', { image_url: 'u', scale: 2 }, { image_url: 'u', parameters: null, scale: 2 }],
    ['transcribe', { audio_url: 'u' }, { audio_url: 'u', diarize: false, parameters: null }],
    ['generate_music', { prompt: 'p', duration_seconds: 0.1 }, { duration_seconds: 0.10000000149011612, parameters: null, prompt: 'p' }],
    ['text_to_video', { prompt: 'p', width: 4 }, { parameters: null, prompt: 'p', width: 4 }],
    ['generate_3d', {}, { parameters: null, prompt: '' }],
  ];
  for (const [operation, request, expected] of cases) {
    requests.length = 0;
    await call(provider, operation, request);
    assert.equal(requests.length, 1, operation);
    assert.deepEqual(requests[0][1], expected, operation);
    if (expected && typeof expected === 'object' && !Array.isArray(expected)) {
      assert.deepEqual(Object.keys(requests[0][1]), Object.keys(expected).sort(), `${operation} key order`);
    }
  }
});

test('minimal replies read as records with their defaults; unknown and camelCase keys are dropped', async () => {
  const { provider } = recorder({
    complete: { model: 'm', finishReason: 'stop', toolCalls: [{ id: 'x', name: 'y', arguments: {} }], cost: 2 },
    embed: { embeddings: [[0.1]], model: 'e', metadata: null, extra: 1 },
    generateImage: { images: [], timing: {}, metadata: null, imageCount: 3 },
    listVoices: [{ id: 'v', name: 'n', provider: 'p', metadata: null }],
    deleteVoice: null,
  });
  const completed = await call(provider, 'complete');
  assert.equal(completed.model, 'm');
  assert.equal(completed.content, null);
  assert.equal(completed.finish_reason, null);
  assert.deepEqual(completed.tool_calls, []);
  assert.equal(completed.cost, 2);
  assert.equal(completed.metadata, null);
  const embedded = await call(provider, 'embed');
  assert.deepEqual(embedded.embeddings, [[0.10000000149011612]]);
  assert.equal(embedded.usage, null);
  const image = await call(provider, 'generate_image');
  assert.equal(image.image_count, 0);
  assert.deepEqual((await call(provider, 'list_voices')).map((voice) => voice.id), ['v']);
  assert.equal(await call(provider, 'delete_voice'), null);
});

test('every failure of the exchange is a typed error naming the snake_case operation', async () => {
  const failing = {
    complete: (request) => request.tools.length ? ['just one'] : { content: 'no model' },
    embed: { embeddings: [], model: 'e' },
    listVoices: undefined,
    deleteVoice: true,
    transcribe: { text: null, segments: [], timing: {}, metadata: null },
    textToSpeech: { audio: [], timing: null, metadata: null },
  };
  const { provider } = recorder(failing);
  class Thrower extends CustomProvider {
    complete() { throw new Error('thrown'); }
    embed() { return { not: 'a promise' }; }
    async transcribe() { throw new Error('boom'); }
  }
  const thrower = new Thrower({ providerId: 'thr' });
  const deserialize = (operation, error) =>
    `rec error: CustomProvider: failed to deserialize \`${operation}\` response: ${error}`;
  const withTool = { messages: [], tools: [{ name: 't', description: 'd', parameters: {} }] };
  const cases = [
    [thrower, 'clone_voice', undefined, 'UnsupportedError', 'unsupported: CustomProvider does not override `clone_voice`'],
    [new CustomProvider({ providerId: 'p' }), 'embed', undefined, 'UnsupportedError',
      'unsupported: CustomProvider::embed not implemented'],
    [provider, 'stream', REQUESTS.complete, 'UnsupportedError', 'unsupported: CustomProvider::stream from a ' +
      'JavaScript subclass is not yet wired; override `complete` for non-streaming requests'],
    [provider, 'complete', undefined, 'ProviderError', deserialize('complete', 'missing field `model`')],
    [provider, 'complete', withTool, 'ProviderError',
      deserialize('complete', 'invalid length 6, expected struct ModelResponse with 14 elements')],
    [provider, 'embed', undefined, 'ProviderError', deserialize('embed', 'missing field `metadata`')],
    [provider, 'list_voices', undefined, 'ProviderError', deserialize('list_voices', 'invalid type: null, expected a sequence')],
    [provider, 'delete_voice', undefined, 'ProviderError', deserialize('delete_voice', 'invalid type: boolean `true`, expected unit')],
    [provider, 'transcribe', undefined, 'ProviderError', deserialize('transcribe', 'invalid type: null, expected a string')],
    [provider, 'text_to_speech', undefined, 'ProviderError', /^rec error: .*`text_to_speech` response: invalid type: null/],
    [thrower, 'transcribe', undefined, 'ProviderError',
      'thr error: CustomProvider: host method `transcribe` raised: GenericFailure, Error: boom'],
    [thrower, 'complete', undefined, 'ProviderError',
      /^thr error: CustomProvider: host method `complete` dispatch failed: PendingException, Error: thrown\n/],
    [thrower, 'embed', undefined, 'ProviderError',
      /^thr error: CustomProvider: host method `embed` dispatch failed: \w+, Call the PromiseRaw::then failed$/],
  ];
  for (const [target, operation, request, name, message] of cases) {
    await assert.rejects(call(target, operation, request ?? REQUESTS[operation]), (e) => {
      assert.equal(e.name, name, operation);
      if (typeof message === 'string') assert.equal(e.message, message);
      else assert.match(e.message, message);
      if (name === 'ProviderError') assert.equal(e.provider, target.providerId);
      return true;
    });
  }
  // Nothing changed: the next call works as before.
  assert.equal((await call(thrower, 'clone_voice').catch((e) => e)).name, 'UnsupportedError');
});

test('many calls in flight on one instance each get their own reply', async () => {
  class Echo extends CustomProvider {
    async generateImage(request) {
      await new Promise((resolve) => setImmediate(resolve));
      return { images: [], timing: {}, metadata: request.prompt };
    }
  }
  const echo = new Echo({ providerId: 'echo' });
  const prompts = Array.from({ length: 100 }, (_, i) => `p${i}`);
  const replies = await Promise.all(prompts.map((prompt) => call(echo, 'generate_image', { prompt })));
  assert.deepEqual(replies.map((reply) => reply.metadata), prompts);
});

test('Model.custom serves completions from an object literal and defaults its id to "custom"', async () => {
  const requests = [];
  const model = Model.custom({
    async complete(request) {
      requests.push(request);
      return { model: 'lit', content: 'from the object' };
    },
  });
  assert.equal(model.modelId, 'custom');
  await collectGarbage();  // the object lives as long as the model
  const response = await model.complete([ChatMessage.user('hi')]);
  assert.equal(response.content, 'from the object');
  assert.deepEqual(requests[0].messages, [{ role: 'user', content: 'hi' }]);
  assert.equal(Model.custom({}, 'named').modelId, 'named');
  class Late extends CustomProvider {
    constructor() {
      super({ providerId: 'late' });
      this.complete = async () => ({ model: 'late', content: 'late bound' });
    }
  }
  assert.equal((await Model.custom(new Late()).complete([ChatMessage.user('x')])).content, 'late bound');
  await assert.rejects(Model.custom({}).complete([ChatMessage.user('x')]), {
    name: 'UnsupportedError', message: 'unsupported: CustomProvider does not override `complete`',
  });
});

// Reports when each registered object has been collected. (A WeakRef would not do: each
// deref keeps its target alive for the rest of the turn.)
function collectionWatch() {
  const collected = new Set();
  const registry = new FinalizationRegistry((name) => collected.add(name));
  return { watch: (object, name) => registry.register(object, name), collected };
}

test('an instance stays collectable: its methods do not hold it', async () => {
  class Kept extends CustomProvider {
    async complete() { return { model: 'k' }; }
  }
  const { watch, collected } = collectionWatch();
  await (async () => {
    const instance = new Kept({ providerId: 'k' });
    watch(instance, 'kept');
    await call(instance, 'complete');
  })();
  await eventually(() => collected.has('kept'));
});

test('a promise that never settles ends its call once collected, and frees the instance', async () => {
  class Stuck extends CustomProvider {
    transcribe() { return new Promise(() => {}); }
  }
  const { watch, collected } = collectionWatch();
  let outcome;
  (() => {
    const instance = new Stuck({ providerId: 'stuck' });
    watch(instance, 'stuck');
    call(instance, 'transcribe').then(() => { outcome = 'resolved'; }, (e) => { outcome = e; });
  })();
  await eventually(() => outcome !== undefined);
  assert.equal(outcome.name, 'ProviderError');
  assert.equal(outcome.message, 'stuck error: CustomProvider: host method `transcribe` raised: ' +
    'GenericFailure, the promise was dropped unsettled');
  await eventually(() => collected.has('stuck'));
});

// A thenable that calls back inside `then` reaches the call's record before the call has taken
// it on: the record must outlive that attachment (the call then ends as unsettled once the
// callbacks are collected, as a promise that never settles does).
test('a method whose thenable calls back while it is attached still ends its call', async () => {
  class Eager extends CustomProvider {
    transcribe() { return { then(resolve) { resolve({ text: 'at once' }); return { catch() {} }; } }; }
  }
  let outcome;
  (() => {
    const instance = new Eager({ providerId: 'eager' });
    call(instance, 'transcribe').then(() => { outcome = 'resolved'; }, (e) => { outcome = e; });
  })();
  await eventually(() => outcome !== undefined);
  assert.ok(outcome === 'resolved' || outcome.name === 'ProviderError', String(outcome));
});

test('a worker terminated during a host call leaves the process running', () => {
  const script = path.join(__dirname, 'fixtures', 'custom_provider_worker.js');
  const child = spawnSync(process.execPath, ['--expose-gc', script], {
    env: { ...process.env, VORNEK_TEST_ADDON: testAddonPath }, encoding: 'utf8', timeout: 60000,
  });
  assert.equal(child.status, 0, child.stderr);
  assert.match(child.stdout, /main environment still works/);
});
