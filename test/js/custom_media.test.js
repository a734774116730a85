'use strict';
// The media and voice members of CustomProvider: the camelCase request each reads, what reaches
// the native provider, the camelCase result it resolves with, its typed rejections, and the
// lifetime of a call.
//
// Most cases run on instances over a scripted native host (test addon): its results carry the
// request's snake_case JSON as their metadata, so a case sees exactly what arrived. The members
// are reached as plain functions there, which the class registers unchanged on its prototype.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const util = require('node:util');
const { spawnSync } = require('node:child_process');
const { testAddonPath, collectGarbage, eventually } = require('./helpers');

const t = require(testAddonPath);
const members = t.customMediaMembers();
class Probe {}
const scripted = (mode, delayMs = 0) => t.scriptedCustomProvider(Probe, { mode, delayMs });
const call = (provider, name, ...args) => members[name].call(provider, ...args);

const names = ['cloneVoice', 'deleteVoice', 'generate3d', 'generateImage', 'generateMusic',
  'generateSfx', 'imageToVideo', 'listVoices', 'removeBackground', 'textToSpeech', 'textToVideo',
  'transcribe', 'upscaleImage'];
const keys = ['clone_voice', 'delete_voice', 'generate_3d', 'generate_image', 'generate_music',
  'generate_sfx', 'image_to_video', 'list_voices', 'remove_background', 'text_to_speech',
  'text_to_video', 'transcribe', 'upscale_image'];
const voice = { id: 'v1', name: 'Al', provider: 'scripted', metadata: null };
// One valid argument per member.
const validArgument = {
  cloneVoice: { name: 'n', referenceUrls: [] },
  deleteVoice: voice,
  generate3d: {},
  generateImage: { prompt: 'p' },
  generateMusic: { prompt: 'p' },
  generateSfx: { prompt: 'p' },
  imageToVideo: { prompt: 'p' },
  listVoices: undefined,
  removeBackground: { imageUrl: 'u' },
  textToSpeech: { text: 't' },
  textToVideo: { prompt: 'p' },
  transcribe: { audioUrl: 'a' },
  upscaleImage: { imageUrl: 'u', scale: 2 },
};

const media = (mediaType) => ({ mediaType, metadata: { seed: 1 }, url: 'https://cdn.example/out', fileSize: 2048 });
const noUsage = { completionTokens: 0, reasoningTokens: 0, cachedInputTokens: 0, audioInputTokens: 0, audioOutputTokens: 0 };
const audioResult = (metadata) => ({
  audio: [{ media: media('audio/mpeg'), durationSeconds: 1.5, sampleRate: 44100, channels: 2 },
    { media: { mediaType: 'audio/x-custom', metadata: null } }],
  timing: { queueMs: 1, executionMs: 2, totalMs: 3 },
  metadata,
  cost: 0.25,
  usage: { promptTokens: 4, totalTokens: 4, ...noUsage },
  audioSeconds: 1.5,
});
const imageResult = (metadata) => ({
  images: [{ media: media('image/png'), width: 64, height: 32 }], timing: { totalMs: 5 }, metadata, imageCount: 1,
});
const videoResult = (metadata) => ({
  videos: [{ media: media('video/mp4'), width: 640, height: 360, durationSeconds: 2.5, fps: 24 }],
  timing: {}, metadata, videoSeconds: 2.5,
});

test('the thirteen members come in byte order of their names', () => {
  assert.deepEqual(Object.keys(members), names);
});

// [member, argument, the snake_case request the provider received, result for that request]
const rows = [
  ['textToSpeech', { text: 'hi', voiceUrl: 'https://v', speed: 1.1, extra: 1 },
    { text: 'hi', voice_url: 'https://v', speed: 1.100000023841858, parameters: null }, audioResult],
  // A speed JSON cannot hold reaches the provider as null.
  ['textToSpeech', { text: 'hi', speed: NaN }, { text: 'hi', speed: null, parameters: null }, audioResult],
  ['generateMusic', { prompt: 'p', durationSeconds: 0.7, parameters: { a: [1] } },
    { prompt: 'p', duration_seconds: 0.699999988079071, parameters: { a: [1] } }, audioResult],
  ['generateSfx', { prompt: 'p', model: 'm', parameters: null }, { prompt: 'p', model: 'm', parameters: null }, audioResult],
  ['generateImage', { prompt: 'p' }, { prompt: 'p', parameters: null }, imageResult],
  ['generateImage', { prompt: 'p', negativePrompt: 'n', width: 8, height: 9, numImages: 2 },
    { prompt: 'p', negative_prompt: 'n', width: 8, height: 9, num_images: 2, parameters: null }, imageResult],
  ['upscaleImage', { imageUrl: 'u', scale: 2 }, { image_url: 'u', scale: 2, parameters: null }, imageResult],
  ['removeBackground', { imageUrl: 'u' }, { image_url: 'u', parameters: null }, imageResult],
  ['textToVideo', { prompt: 'p', width: 3 }, { prompt: 'p', width: 3, parameters: null }, videoResult],
  ['imageToVideo', { prompt: 'p', imageUrl: 'i', durationSeconds: 4 },
    { prompt: 'p', image_url: 'i', duration_seconds: 4, parameters: null }, videoResult],
  ['generate3d', {}, { prompt: '', parameters: null }, (metadata) => ({
    models: [{ media: media('model/gltf-binary'), hasTextures: true, hasAnimations: false, vertexCount: 8 },
      { media: media('model/gltf-binary'), hasTextures: false, hasAnimations: false }],
    timing: {}, metadata })],
  ['transcribe', { audioUrl: 'a' }, { audio_url: 'a', diarize: false, parameters: null }, (metadata) => ({
    text: 'hello there',
    segments: [{ text: 'hello', start: 0, end: 0.5, speaker: 'A' }, { text: 'there', start: 0.5, end: 1.25 }],
    timing: { executionMs: 7 }, metadata, language: 'en', audioSeconds: 1.25 })],
  ['cloneVoice', { name: 'Cy', referenceUrls: ['r1', 'r2'], language: 'fr' },
    { name: 'Cy', reference_urls: ['r1', 'r2'], language: 'fr', parameters: null },
    (metadata) => ({ id: 'v-new', name: 'Cy', provider: 'scripted', metadata, language: 'fr' })],
];

test('each member converts its request, runs the operation and resolves with a camelCase result', async () => {
  const provider = scripted('echo');
  for (const [name, argument, received, expected] of rows) {
    const result = await call(provider, name, argument);
    assert.deepEqual(result, expected(received), name);
    // Always-present keys first, then the optional ones in order.
    assert.deepEqual(Object.keys(result), Object.keys(expected(received)), name);
  }
});

test('voices are listed in the host order and deleted with the handle unchanged', async () => {
  const provider = scripted('echo');
  const voices = await call(provider, 'listVoices', 'ignored');
  assert.deepEqual(voices, [
    { id: 'v2', name: 'Bea', provider: 'scripted', metadata: { n: 2 }, language: 'de', description: 'calm' },
    { id: 'v1', name: 'Al', provider: 'scripted', metadata: null },
  ]);
  assert.deepEqual(voices.map(Object.keys), [
    ['id', 'name', 'provider', 'metadata', 'language', 'description'], ['id', 'name', 'provider', 'metadata']]);
  // A listed handle goes back as it came.
  assert.equal(await call(provider, 'deleteVoice', voices[1]), undefined);
  // The scripted host answers a handle with id "echo" by showing what it received.
  const seen = { ...voices[0], id: 'echo', metadata: null };
  await assert.rejects(call(provider, 'deleteVoice', seen), (error) => {
    assert.ok(error instanceof t.ValidationError);
    assert.deepEqual(JSON.parse(error.message.slice(error.message.indexOf('{'))), seen);
    return true;
  });
});

test('a bad argument throws at once and nothing reaches the provider', () => {
  const provider = scripted('echo');
  const before = t.scriptedHostStats().finished;
  const missing = (key) => ({ message: `Missing field \`${key}\``, code: 'InvalidArg' });
  const on = (context) => ({ message: new RegExp(`^.+ on ${context.replace('.', '\\.')}$`) });
  const unwrap = { message: 'Failed to unwrap exclusive reference of `JsCustomProvider` type from napi value' };
  const cases = [
    ['cloneVoice', [{ name: 'n' }], missing('referenceUrls')],
    ['cloneVoice', [{ referenceUrls: [] }], missing('name')],
    ['cloneVoice', [{ name: 'n', referenceUrls: [], language: null }], on('JsVoiceCloneRequest.language')],
    ['cloneVoice', [{ name: 'n', referenceUrls: ['a', 1] }], on('JsVoiceCloneRequest.referenceUrls')],
    ['cloneVoice', [{ name: 'n', referenceUrls: [], parameters: () => {} }], on('JsVoiceCloneRequest.parameters')],
    ['deleteVoice', [{ id: 'i', name: 'n', provider: 'p' }], missing('metadata')],
    ['deleteVoice', [{ ...voice, description: 5 }], on('JsVoiceHandle.description')],
    ['deleteVoice', [{ ...voice, provider: undefined }], missing('provider')],
    ['upscaleImage', [{ imageUrl: 'u' }], missing('scale')],
    ['generateImage', [{ prompt: null }], on('JsImageRequest.prompt')],
    ['generateImage', [{ prompt: 'p', width: '8' }], on('JsImageRequest.width')],
    ['transcribe', [{ audioUrl: 'a', diarize: 1 }], on('JsTranscriptionRequest.diarize')],
    ['textToSpeech', [{}], missing('text')],
    ...names.filter((name) => name !== 'listVoices')
      .map((name) => [name, [], { message: /.+/ }]),
  ];
  for (const [name, args, expected] of cases) {
    assert.throws(() => call(provider, name, ...args), expected, `${name}(${JSON.stringify(args)})`);
  }
  for (const name of names) {
    assert.throws(() => members[name].call({}, validArgument[name]), unwrap, name);
    assert.throws(() => members[name].call(new Probe(), validArgument[name]), unwrap, name);
  }
  assert.equal(t.scriptedHostStats().finished, before);
});

test('failures reject with the class of their kind', async () => {
  const failing = scripted('fail');
  for (const name of names) {
    await assert.rejects(call(failing, name, validArgument[name]), (error) => {
      assert.ok(error instanceof t.ProviderError, name);
      assert.equal(error.provider, 'scripted');
      assert.match(error.message, /^scripted error: boom$/);
      return true;
    });
  }
  // The Ollama preset implements no media operation; each names its own operation key.
  const preset = scripted('ollama');
  for (const [i, name] of names.entries()) {
    await assert.rejects(call(preset, name, validArgument[name]), (error) => {
      assert.ok(error instanceof t.UnsupportedError, name);
      assert.equal(error.message, `unsupported: CustomProvider::${keys[i]} not implemented`);
      return true;
    });
  }
});

test('a hundred calls in flight on one instance all settle', async () => {
  const provider = scripted('echo', 5);
  const calls = Array.from({ length: 100 }, (_, i) => {
    const name = names[i % names.length];
    return call(provider, name, validArgument[name]);
  });
  const outcomes = await Promise.allSettled(calls);
  assert.deepEqual(outcomes.map((o) => o.status), Array(100).fill('fulfilled'));
  assert.deepEqual(outcomes[3].value.metadata, { prompt: 'p', parameters: null });
});

test('an instance dropped during a call finishes it and is collected afterwards', async () => {
  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  const pending = (() => {
    const provider = scripted('echo', 150);
    registry.register(provider, 'provider');
    return call(provider, 'transcribe', { audioUrl: 'a', diarize: true });
  })();
  await collectGarbage();
  assert.equal(collected, false);
  assert.deepEqual((await pending).metadata, { audio_url: 'a', diarize: true, parameters: null });
  await eventually(() => collected);
});

test('a worker terminated during a call frees its provider only after the call', () => {
  // The worker's pending call ends with its environment; the call's own share of the provider
  // keeps the provider until its frames are gone. A child process, so that a crash shows as a
  // failed exit rather than a dead test runner.
  const script = `
    const { Worker } = require('node:worker_threads');
    const t = require(${JSON.stringify(testAddonPath)});
    const worker = new Worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      const t = require(workerData);
      class Probe {}
      const provider = t.scriptedCustomProvider(Probe, { mode: 'echo', delayMs: 300 });
      t.customMediaMembers().generateImage.call(provider, { prompt: 'p' });
      parentPort.postMessage('started');
      setInterval(() => {}, 1000);\`, { eval: true, workerData: ${JSON.stringify(testAddonPath)} });
    worker.once('message', async () => {
      await worker.terminate();
      const deadline = Date.now() + 10000;
      while (t.scriptedHostStats().live !== 0 && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      const { live, destroyedMidCall } = t.scriptedHostStats();
      console.log(JSON.stringify({ live, destroyedMidCall }));
    });`;
  const child = spawnSync(process.execPath, ['-e', script], {
    cwd: path.join(__dirname, '..', '..'), encoding: 'utf8', timeout: 30000,
  });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { live: 0, destroyedMidCall: 0 });
});

// With the JavaScript class itself: a subclass's overrides answer through the host.
const { CustomProvider } = t;
const needsClass = typeof CustomProvider !== 'function' && 'CustomProvider is not registered in this build';

test('a subclass override answers the native member in snake_case', { skip: needsClass }, async () => {
  const seen = [];
  class Images extends CustomProvider {
    async generateImage(request) {
      seen.push(request);
      return {
        images: [{ media: { url: 'https://x/i.png', media_type: { type: 'png' }, metadata: null }, width: 8 }],
        timing: { total_ms: 3 }, image_count: 1, metadata: { k: 1 },
      };
    }
  }
  const provider = new Images({ providerId: 'mine' });
  const result = await CustomProvider.prototype.generateImage.call(provider, { prompt: 'p' });
  assert.deepEqual(seen, [{ parameters: null, prompt: 'p' }]);
  assert.deepEqual(result, {
    images: [{ media: { mediaType: 'image/png', metadata: null, url: 'https://x/i.png' }, width: 8 }],
    timing: { totalMs: 3 }, metadata: { k: 1 }, imageCount: 1,
  });
  await assert.rejects(provider.textToVideo({ prompt: 'p' }), t.UnsupportedError);
});

test('a plain instance, a preset and a rejecting override reject with typed errors', { skip: needsClass }, async () => {
  await assert.rejects(new CustomProvider({ providerId: 'p' }).cloneVoice({ name: 'n', referenceUrls: [] }), {
    name: 'UnsupportedError', message: 'unsupported: CustomProvider does not override `clone_voice`',
  });
  await assert.rejects(CustomProvider.ollama('m').textToSpeech({ text: 't' }), {
    name: 'UnsupportedError', message: 'unsupported: CustomProvider::text_to_speech not implemented',
  });
  class Failing extends CustomProvider {
    async transcribe() { throw new Error('boom'); }
  }
  await assert.rejects(CustomProvider.prototype.transcribe.call(new Failing({ providerId: 'f' }), { audioUrl: 'a' }),
    (error) => error instanceof t.ProviderError && error.provider === 'f');
});

test('calls through a subclass overlap, and outlive a dropped instance', { skip: needsClass }, async () => {
  const reply = { images: [], timing: {}, image_count: 0, metadata: null };
  class Slow extends CustomProvider {
    async generateImage(request) {
      await new Promise((resolve) => setTimeout(resolve, 5));
      return { ...reply, metadata: request.prompt };
    }
  }
  const provider = new Slow({ providerId: 'slow' });
  const results = await Promise.all(Array.from({ length: 100 },
    (_, i) => CustomProvider.prototype.generateImage.call(provider, { prompt: `p${i}` })));
  assert.deepEqual(results.map((r) => r.metadata), Array.from({ length: 100 }, (_, i) => `p${i}`));

  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  const pending = (() => {
    const dropped = new Slow({ providerId: 'dropped' });
    registry.register(dropped, 'dropped');
    return CustomProvider.prototype.generateImage.call(dropped, { prompt: 'last' });
  })();
  await collectGarbage();
  assert.equal((await pending).metadata, 'last');
  await eventually(() => collected);
});

test('a failing override rejects the member as it fails a call from native code', { skip: needsClass }, async () => {
  const failure = (text) => `f error: CustomProvider: ${text}`;
  const overrides = [
    [() => { throw new Error('thrown'); },
      /^f error: CustomProvider: host method `generate_image` dispatch failed: PendingException, Error: thrown\n/],
    [() => ({ images: [], timing: {}, metadata: null }),
      /^f error: CustomProvider: host method `generate_image` dispatch failed: \w+, Call the PromiseRaw::then failed$/],
    [() => Promise.reject(new TypeError('rejected')),
      failure('host method `generate_image` raised: GenericFailure, TypeError: rejected')],
    [async () => ({ images: 'none', timing: {}, metadata: null }),
      failure('failed to deserialize `generate_image` response: invalid type: string "none", expected a sequence')],
    [async () => ({ images: [], timing: {}, metadata: () => 1 }),
      /^f error: CustomProvider: host method `generate_image` raised: \w+, ./],
    // What is thrown is read as a native call reads it, a getter that throws included.
    [() => {
      const error = new Error('x');
      Object.defineProperty(error, 'stack', { get() { throw new RangeError('stack getter'); } });
      throw error;
    }, failure('host method `generate_image` dispatch failed: GenericFailure, Get stack trace failed')],
    [() => { throw { toString() { throw new SyntaxError('toString'); } }; },
      failure('host method `generate_image` dispatch failed: StringExpected, Get error message failed')],
    // A `then` that calls back before it throws: the call hears neither.
    [() => {
      const promise = new Promise(() => {});
      promise.then = (onFulfilled) => { onFulfilled({ images: [], timing: {}, metadata: null }); throw new Error('late'); };
      return promise;
    }, /^f error: CustomProvider: host method `generate_image` dispatch failed: \w+, Call the PromiseRaw::then failed$/],
  ];
  for (const [override, message] of overrides) {
    class Failing extends CustomProvider {
      generateImage(request) { return override(request); }
    }
    const provider = new Failing({ providerId: 'f' });
    const viaMember = CustomProvider.prototype.generateImage.call(provider, { prompt: 'p' });
    assert.match(util.inspect(viaMember), /<pending>/);
    const viaNative = t.customHostCall(provider, 'generate_image', { prompt: 'p' });
    const [member, native] = await Promise.all([viaMember, viaNative].map((pending) =>
      pending.then(() => assert.fail('resolved'), (e) => e)));
    for (const error of [member, native]) {
      assert.ok(error instanceof t.ProviderError, error.message);
      assert.equal(error.provider, 'f');
      if (typeof message === 'string') assert.equal(error.message, message);
      else assert.match(error.message, message);
    }
    // The stack of a thrown error differs with its caller; everything before it is the same.
    assert.equal(member.message.split('\n')[0], native.message.split('\n')[0]);
  }
});

// upscaleImage calls its override natively; the members whose calls JavaScript makes refuse what
// it refuses, with its errors.
test('members refuse receivers and construction as a natively called member does', { skip: needsClass }, () => {
  const instance = new (class extends CustomProvider { generateImage() {} })({ providerId: 'r' });
  const member = (name) => CustomProvider.prototype[name];
  const attempts = [
    ['undefined', (m) => m.call(undefined, { prompt: 'p' })],
    ['a plain object', (m) => m.call({}, { prompt: 'p' })],
    ['an object made from an instance', (m) => m.call(Object.create(instance), { prompt: 'p' })],
    ['new', (m) => new m({ prompt: 'p' })],
  ];
  const thrown = (attempt) => {
    try {
      attempt();
    } catch (error) {
      return `${error.name}: ${error.message}`;
    }
    return 'nothing thrown';
  };
  for (const [label, attempt] of attempts) {
    const expected = thrown(() => attempt(member('upscaleImage')));
    assert.notEqual(expected, 'nothing thrown', label);
    for (const name of ['generateImage', 'removeBackground']) assert.equal(thrown(() => attempt(member(name))), expected, `${name}, ${label}`);
  }
});

test('a failing call neither throws nor makes its promise through what JavaScript put on Promise', { skip: needsClass }, async () => {
  class Odd extends Promise { constructor() { super(() => {}); } }
  class Throwing extends CustomProvider { generateImage() { throw new Error('thrown'); } }
  class Unfollowed extends CustomProvider {
    generateImage() {
      const promise = Promise.resolve({});
      promise.then = () => ({ catch: 1 });
      return promise;
    }
  }
  const own = Object.getOwnPropertyDescriptor(Promise.prototype, 'constructor');
  Object.defineProperty(Promise.prototype, 'constructor', { ...own, value: { [Symbol.species]: Odd } });
  let calls;
  try {
    calls = [Throwing, Unfollowed].map((Provider) =>
      CustomProvider.prototype.generateImage.call(new Provider({ providerId: 'odd' }), { prompt: 'p' }));
  } finally {
    Object.defineProperty(Promise.prototype, 'constructor', own);
  }
  for (const call of calls) {
    assert.equal(Object.getPrototypeOf(call), Promise.prototype);
    assert.match(util.inspect(call), /<pending>/);
  }
  for (const call of calls) {
    await assert.rejects(call, (error) => error instanceof t.ProviderError && /dispatch failed/.test(error.message));
  }
});

test('a reply reads as a natively read reply does: values, kinds of numbers, refusals, getters in order', { skip: needsClass }, async () => {
  const nest = (depth) => (depth === 0 ? 1 : [nest(depth - 1)]);
  const logged = (log) => {
    const inherited = Object.create({ fromPrototype: 'p' });
    Object.defineProperty(inherited, 'first', { enumerable: true, get: () => { log.push('first'); return { x: 1 }; } });
    inherited.plain = 2;
    Object.defineProperty(inherited, 'last', { enumerable: true, get: () => { log.push('last'); return undefined; } });
    Object.defineProperty(inherited, 'hidden', { enumerable: false, get: () => { log.push('hidden'); return 3; } });
    return inherited;
  };
  const trapped = (log) => new Proxy({ a: 1, b: [2] }, {
    ownKeys: (target) => { log.push('ownKeys'); return Reflect.ownKeys(target); },
    get: (target, key) => { log.push(`get ${String(key)}`); return Reflect.get(target, key); },
    getOwnPropertyDescriptor: (target, key) => { log.push(`describe ${String(key)}`); return Reflect.getOwnPropertyDescriptor(target, key); },
    has: (target, key) => { log.push(`has ${String(key)}`); return Reflect.has(target, key); },
  });
  const image = (fields) => ({ images: [{ media: { url: 'u', media_type: { type: 'png' }, metadata: null }, ...fields }], timing: {}, metadata: null });
  const withMetadata = (metadata) => ({ images: [], timing: {}, metadata });
  // Each reply is made anew for each path, with a log of what reading it ran.
  const replies = [
    () => withMetadata({
      numbers: [0, -0, 1, -2, 0.5, 4294967295, 4294967296, -2147483648, -2147483649, 1e21, 2 ** 53 + 2, 5e-324],
      texts: ['', 'plain', 'q"b\\n\n\t\u0001\u2028é😀', '\ud800x', 'y\udfff', 'q"\udbff'],
      'k\udc00': 1, 'k\ud800': 2, '__proto__x': 3, nested: { t: true, f: false, n: null, gone: undefined },
      big: [5n, -3n, 2n ** 64n - 1n, -(2n ** 63n), 2n ** 70n, 0n],
      kinds: [new Date(0), new Map([[1, 2]]), new Uint8Array([7, 8]), Object.create(null), [[], {}]],
    }),
    () => withMetadata(JSON.parse('{"__proto__": 1, "b": 2}')),
    () => withMetadata(nest(126)),
    () => withMetadata(nest(127)),
    () => withMetadata([undefined]),
    () => withMetadata({ s: Symbol('s') }),
    () => withMetadata({ f() {} }),
    () => withMetadata([1, NaN]),
    () => withMetadata({ x: -Infinity }),
    () => image({ width: 64, height: 4294967295 }),
    () => image({ width: 4294967296 }),
    () => image({ width: 1.5 }),
    () => image({ width: -1 }),
    () => image({ width: 2n }),
    (log) => withMetadata(logged(log)),
    (log) => withMetadata([trapped(log), 'after']),
    (log) => withMetadata(Object.assign(Object.create(trapped(log)), { own: 0, a: 'shadows' })),
    (log) => withMetadata({ a: 1, get b() { log.push('b'); throw new RangeError('getter'); }, get c() { log.push('c'); return 1; } }),
  ];
  class Replying extends CustomProvider {
    generateImage() { return Promise.resolve(this.reply(this.log)); }
  }
  const outcome = async (makeReply, run) => {
    const provider = new Replying({ providerId: 'r' });
    provider.log = [];
    provider.reply = makeReply;
    const settled = await run(provider).then((value) => ({ value }), (error) => ({ error }));
    return { ...settled, log: provider.log };
  };
  // Built-ins changed after the first call change nothing in how a reply reads.
  await outcome(replies[0], (p) => CustomProvider.prototype.generateImage.call(p, { prompt: 'p' }));
  const saved = { exec: RegExp.prototype.exec, get: Map.prototype.get };
  RegExp.prototype.exec = () => null;
  Map.prototype.get = () => 'changed';
  try {
    const patched = new Replying({ providerId: 'q' });
    patched.log = [];
    patched.reply = () => withMetadata({ 'q"k': 'a"b\\', plain: 1 });
    assert.deepEqual((await CustomProvider.prototype.generateImage.call(patched, { prompt: 'p' })).metadata,
      { 'q"k': 'a"b\\', plain: 1 });
  } finally {
    RegExp.prototype.exec = saved.exec;
    Map.prototype.get = saved.get;
  }
  for (const [i, makeReply] of replies.entries()) {
    const member = await outcome(makeReply, (p) => CustomProvider.prototype.generateImage.call(p, { prompt: 'p' }));
    const native = await outcome(makeReply, (p) => t.customHostCall(p, 'generate_image', { prompt: 'p' }));
    assert.deepEqual(member.log, native.log, `reply ${i}: what reading it ran`);
    if (native.error) {
      assert.ok(member.error, `reply ${i} resolved: ${util.inspect(member.value)}`);
      assert.equal(member.error.name, native.error.name, `reply ${i}`);
      assert.equal(member.error.message.split('\n')[0], native.error.message.split('\n')[0], `reply ${i}`);
    } else {
      assert.ok(member.value, `reply ${i} rejected: ${member.error?.message}`);
      assert.deepEqual(member.value.metadata, native.value.metadata, `reply ${i}`);
      // The member leaves an absent size out, the native record holds null.
      const sizes = (images) => images.map((image) => [image.width ?? null, image.height ?? null]);
      assert.deepEqual(sizes(member.value.images), sizes(native.value.images), `reply ${i}`);
    }
  }
});

test('requests written in JavaScript reach an override as natively read ones reach a native host', { skip: needsClass }, async () => {
  // The same argument goes to a subclass's override (its request read and written in JavaScript
  // where the reader is sure) and to the scripted native host, which echoes the request JSON it
  // got: the same object, keys in the same order, the same throw, the same reads in the same order.
  // Every trap logs: a read that asks more than [[Get]] shows.
  const logged = (log, fields) => new Proxy(fields, new Proxy({}, {
    get: (_, trap) => (...args) => { log.push(`${trap} ${String(args[1])}`); return Reflect[trap](...args); },
  }));
  const revoked = () => {
    const { proxy, revoke } = Proxy.revocable({ prompt: 'p' }, {});
    revoke();
    return proxy;
  };
  const throwing = (log) => ({ prompt: 'p', get width() { log.push('width'); throw new RangeError('no width'); },
    get height() { log.push('height'); return 1; } });
  const requests = [
    ['generateImage', () => ({ prompt: 'p' })],
    ['generateImage', () => ({ prompt: 'p', negativePrompt: 'n', width: 8, height: 9, numImages: 2, model: 'm' })],
    ['generateImage', () => ({ model: 'm', prompt: 'lone \ud800 and \udfff', width: -0, extra: 1 })],
    ['generateImage', () => ({ prompt: 'p', width: 4294967295, height: 0, numImages: undefined })],
    ['generateImage', () => ({ prompt: 'p', width: 1.5, height: -1, numImages: 2 ** 32 })],
    ['generateImage', () => ({ prompt: 'p', width: NaN, height: Infinity })],
    ['generateImage', () => ({ prompt: 'p', parameters: { b: [1, 'x'], a: null } })],
    ['generateImage', () => ({ prompt: 'p', parameters: null })],
    ['generateImage', () => Object.create({ prompt: 'inherited', width: 3 })],
    ['generateImage', () => Object.assign(() => {}, { prompt: 'a function' })],
    ['generateImage', (log) => logged(log, { prompt: 'p', height: 2 })],
    ['generateImage', (log) => logged(log, { prompt: 'p', width: '8', height: 2 })],
    ['generateImage', (log) => throwing(log)],
    ['generateImage', revoked],
    ['generateImage', () => ({ prompt: 'p', width: Symbol('w') })],
    ['generateImage', () => ({ prompt: 'p', numImages: 1, model: 5 })],
    ['generateImage', () => ({ prompt: null })],
    ['generateImage', () => ({ prompt: 5 })],
    ['generateImage', () => ({ width: 1 })],
    ['generateImage', () => ({ prompt: 'p', negativePrompt: null })],
    ['generateImage', () => ({ prompt: 'p', width: '8' })],
    ['generateImage', () => ({ prompt: 'p', width: 8n })],
    ['generateImage', () => ({ prompt: 'p', parameters: () => {} })],
    ['generateImage', () => ({ prompt: 'p', parameters: 5n })],
    ['generateImage', () => null],
    ['generateImage', () => undefined],
    ['generateImage', () => 'text'],
    ['generateImage', () => 5],
    ['removeBackground', () => ({ imageUrl: 'u' })],
    ['removeBackground', () => ({ model: 'm', imageUrl: 'u', parameters: { k: 1 } })],
    ['removeBackground', () => ({ imageUrl: 5 })],
    ['removeBackground', () => ({})],
    ['removeBackground', () => ({ imageUrl: 'u', model: 5 })],
    ['removeBackground', (log) => logged(log, { model: 'm', imageUrl: 'u' })],
    ['removeBackground', (log) => logged(log, { imageUrl: 'u', parameters: [1] })],
  ];
  const reply = { images: [], timing: {}, metadata: null };
  class Seeing extends CustomProvider {
    generateImage(request) { this.seen = request; return Promise.resolve(reply); }
    removeBackground(request) { this.seen = request; return Promise.resolve(reply); }
  }
  const layout = (value) => {
    if (typeof value !== 'object' || value === null) return value;
    return [Object.getPrototypeOf(value) === Object.prototype, Object.getOwnPropertyNames(value).map((key) =>
      [key, Object.getOwnPropertyDescriptor(value, key).writable, layout(value[key])])];
  };
  const native = scripted('echo');
  for (const [i, [name, makeRequest]] of requests.entries()) {
    const label = `request ${i} of ${name}`;
    const overridden = new Seeing({ providerId: 'seeing' });
    const inJs = { log: [] };
    const read = { log: [] };
    try {
      await CustomProvider.prototype[name].call(overridden, makeRequest(inJs.log));
      inJs.request = overridden.seen;
    } catch (error) {
      inJs.error = error;
    }
    try {
      read.request = (await call(native, name, makeRequest(read.log))).metadata;
    } catch (error) {
      read.error = error;
    }
    assert.deepEqual(inJs.log, read.log, `${label}: what reading it ran`);
    if (read.error) {
      assert.ok(inJs.error, `${label} went through: ${util.inspect(inJs.request)}`);
      for (const key of ['name', 'message', 'code']) assert.equal(inJs.error[key], read.error[key], `${label}: ${key}`);
    } else {
      assert.ok(!inJs.error, `${label} threw: ${inJs.error?.message}`);
      assert.deepStrictEqual(inJs.request, read.request, label);
      assert.deepStrictEqual(layout(inJs.request), layout(read.request), label);
    }
  }
});

test('replies converted in JavaScript resolve and reject as replies read from their text', { skip: needsClass }, async () => {
  // Each reply goes once through a promise (converted in JavaScript where the converter is sure)
  // and once through a thenable that is no promise, whose value goes as JSON text to the native
  // reader: the results must be the same objects, keys in the same order, and the failures the
  // same errors.
  const media = (fields) => ({ url: 'u', media_type: { type: 'png' }, metadata: null, ...fields });
  const reply = (fields) => ({ images: [{ media: media() }], timing: {}, metadata: null, ...fields });
  const image = (fields) => reply({ images: [{ media: media(), ...fields }] });
  const ofMedia = (fields) => reply({ images: [{ media: media(fields) }] });
  const nest = (depth) => (depth === 0 ? 1 : [nest(depth - 1)]);
  const usage = { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3 };
  const replies = [
    // Read whole.
    reply(),
    reply({ images: [] }),
    reply({ images: [{ media: media({ base64: 'QQ==', raw_content: 'raw', file_size: 2048 }), width: 64, height: 32 },
      { media: { media_type: { type: 'other', mime: 'Image/X-Odd' }, metadata: { seed: 1 } }, width: null }] }),
    reply({ timing: { queue_ms: 1, execution_ms: 2, total_ms: 3 }, cost: 0.25, usage, image_count: 2 }),
    reply({ usage: { ...usage, reasoning_tokens: 4, cached_input_tokens: 5, audio_input_tokens: 6, audio_output_tokens: 7 } }),
    reply({ usage: null, cost: null, image_count: 0 }),
    reply({ timing: { total_ms: 0 }, cost: -0, extra: { deep: [1, { x: null }] }, other: 'skipped' }),
    image({ width: -0, height: 4294967295 }),
    ...['jpeg', 'web_p', 'webm_audio', 'gltf', 'pdf'].map((type) => ofMedia({ media_type: { type } })),
    ofMedia({ media_type: { mime: 'a/b', type: 'other' } }),
    ofMedia({ url: 'lone \ud800', raw_content: 'q"\u0000\u2028' }),
    reply({ metadata: { b: 1, a: [0, -0, 0.5, 1e21, 2 ** 53 + 2, -2147483649, 5e-324], 10: 'ten', 2: 'two', é: 'e' } }),
    reply({ metadata: JSON.parse('{"__proto__": {"x": 1}, "z": "", "": true}') }),
    reply({ metadata: { 'k\ud83d\ude00': 1, 'k\uffff': 2, 'k\ud800': 3 } }),
    reply({ metadata: Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`k${i}`, i])) }),
    reply({ metadata: Object.fromEntries(Array.from({ length: 3000 }, (_, i) => [`k${(i * 7919) % 3000}`, { i }])) }),
    reply({ metadata: { ['long'.repeat(40)]: 1, short: { ['x'.repeat(65)]: [2] } } }),
    reply({ metadata: nest(98) }),
    reply({ metadata: nest(125) }),
    reply({ timing: { total_ms: 2 ** 32 } }),
    ofMedia({ file_size: 2 ** 53 }),
    // Refused, or read another way than as written.
    null,
    undefined,
    5,
    'text',
    [],
    reply({ images: undefined }),
    reply({ images: null }),
    reply({ images: 'none' }),
    reply({ images: [1] }),
    reply({ images: [{}] }),
    reply({ images: [[media(), 8, 9]] }),
    reply({ metadata: undefined }),
    reply({ timing: null }),
    reply({ timing: [1, 2, 3] }),
    reply({ timing: { total_ms: -1 } }),
    reply({ timing: { total_ms: 1.5 } }),
    reply({ usage: { prompt_tokens: 1 } }),
    reply({ usage: [1, 2, 3] }),
    reply({ image_count: null }),
    reply({ image_count: -1 }),
    reply({ cost: 'x' }),
    reply({ cost: NaN }),
    reply({ cost: Infinity }),
    reply({ extra: Symbol('s') }),
    reply({ extra: 5n }),
    reply({ metadata: nest(126) }),
    reply({ extra: nest(127) }),
    image({ width: -1 }),
    image({ width: 1.5 }),
    image({ width: 2 ** 32 }),
    image({ width: '64' }),
    image({ width: true }),
    image({ width: 7n }),
    ofMedia({ media_type: undefined }),
    ofMedia({ media_type: null }),
    ofMedia({ media_type: 'png' }),
    ofMedia({ media_type: ['png'] }),
    ofMedia({ media_type: { type: 'nope' } }),
    ofMedia({ media_type: { type: 5 } }),
    ofMedia({ media_type: { type: 'png', mime: 'x' } }),
    ofMedia({ media_type: { type: 'other' } }),
    ofMedia({ media_type: { type: 'other', mime: 5 } }),
    ofMedia({ media_type: { type: 'other', mime: 'a', more: 1 } }),
    ofMedia({ url: 5 }),
    ofMedia({ metadata: undefined }),
    ofMedia({ file_size: -2 }),
  ];
  class Replying extends CustomProvider {
    generateImage() { return this.settle(this.reply); }
  }
  const asText = (value) => ({ then: (onFulfilled) => Promise.resolve(value).then(onFulfilled) });
  const outcome = (value, settle) => {
    const provider = new Replying({ providerId: 'r' });
    provider.reply = value;
    provider.settle = settle;
    return CustomProvider.prototype.generateImage.call(provider, { prompt: 'p' })
      .then((result) => ({ result }), (error) => ({ error }));
  };
  // Every key an own, plain data property, in the same order, at every level.
  const layout = (value) => {
    if (typeof value !== 'object' || value === null) return value;
    return [Object.getPrototypeOf(value) === Array.prototype, Object.getOwnPropertyNames(value).map((key) =>
      [key, Object.getOwnPropertyDescriptor(value, key).writable, layout(value[key])])];
  };
  for (const [i, value] of replies.entries()) {
    const converted = await outcome(value, (v) => Promise.resolve(v));
    const read = await outcome(value, asText);
    const label = `reply ${i}: ${util.inspect(value, { depth: 3 }).slice(0, 200)}`;
    if (read.error) {
      assert.ok(converted.error, `${label} resolved: ${util.inspect(converted.result)}`);
      assert.equal(converted.error.name, read.error.name, label);
      assert.equal(converted.error.message, read.error.message, label);
    } else {
      assert.ok(converted.result, `${label} rejected: ${converted.error?.message}`);
      assert.deepStrictEqual(converted.result, read.result, label);
      assert.deepStrictEqual(layout(converted.result), layout(read.result), label);
    }
  }
});

test('bridge calls read, convert and fail alike while JavaScript has patched its built-ins, or makes no code', { skip: needsClass }, () => {
  // fixtures/bridge_under_patches.js makes each call once as things are and once with index
  // accessors on Array.prototype and Object.prototype and throwing built-ins (push, sort, keys,
  // call, the array iterator, JSON, String.prototype's methods...): the outcomes must be the same
  // and no patch may run. Without code made from text the converters cannot be made, and the
  // native readers must give the same outcomes.
  const run = (...flags) => {
    const child = spawnSync(process.execPath, [...flags], {
      cwd: path.join(__dirname, '..', '..'), encoding: 'utf8', timeout: 60000,
    });
    assert.equal(child.status, 0, child.stderr);
    return JSON.parse(child.stdout);
  };
  const fixture = path.join(__dirname, 'fixtures', 'bridge_under_patches.js');
  const { plain, patched, ran, control } = run(fixture);
  assert.equal(control, 1, 'the patches were not in place');
  assert.equal(ran, 0, 'a patch ran during a bridge call');
  assert.equal(patched.length, plain.length);
  for (const [i, outcome] of plain.entries()) assert.deepStrictEqual(patched[i], outcome, `case ${i}`);
  assert.ok(plain.some((outcome) => outcome.result) && plain.some((outcome) => outcome.error));
  assert.deepStrictEqual(run('--disallow-code-generation-from-strings', fixture, 'plain').plain, plain);
});

test('a converted reply resolves the member in the turn its promise settles, as a read one does', { skip: needsClass }, async () => {
  // Ticks after the override's promise settles until the member's caller resumes, for a reply
  // that is converted and one that is left to the native reader.
  const ticks = async (value) => {
    class Once extends CustomProvider {
      generateImage() { return Promise.resolve(value); }
    }
    const provider = new Once({ providerId: 'once' });
    let count = 0;
    let counting = true;
    const counter = async () => { while (counting) { count++; await null; } };
    const member = CustomProvider.prototype.generateImage.call(provider, { prompt: 'p' });
    counter();
    await member.catch(() => {});
    counting = false;
    return count;
  };
  const good = { images: [], timing: {}, metadata: null };
  assert.equal(await ticks(good), await ticks({ ...good, images: [[]] }));
  assert.equal(await ticks(good), await ticks({ ...good, images: null }));
});

test('a reply whose text is too long for one JavaScript string reads whole', { skip: needsClass }, async () => {
  // Escaped, `escaped` is 5.4e8 characters, more than a JavaScript string holds; three `spread`
  // pass the size at which the reader starts a new piece; `held`, behind a proxy, is read
  // natively into a text that goes back as a native piece; six keys of `keyed` nested in each
  // other escape to 6e8 characters, with no value between them to end a piece; `longKey` is
  // escaped natively.
  const escaped = '\u0001'.repeat(9e7);
  const spread = 'a'.repeat(9e6);
  const held = '\u0001'.repeat(2 ** 24);
  const keyed = '\u0001'.repeat(2 ** 24);
  const longKey = 'k'.repeat(2 ** 24 + 1);
  const nested = (depth) => (depth === 0 ? 1 : { [keyed]: nested(depth - 1) });
  const depthOf = (value) => (value === 1 ? 0 : 1 + depthOf(value[keyed]));
  const cases = [
    [{ escaped, after: 1 }, (m) => m.escaped === escaped && m.after === 1],
    [{ spread: [spread, spread, spread], tail: [1, 2.5] },
      (m) => m.spread.length === 3 && m.spread.every((s) => s === spread) && m.tail[1] === 2.5],
    [{ held: new Proxy({ held }, {}), after: 'x' }, (m) => m.held.held === held && m.after === 'x'],
    [{ nested: nested(6) }, (m) => depthOf(m.nested) === 6],
    [{ [longKey]: 2, after: 3 }, (m) => m[longKey] === 2 && m.after === 3],
  ];
  class Replying extends CustomProvider {
    generateImage() { return Promise.resolve(this.reply); }
  }
  const generate = (metadata) => {
    const provider = new Replying({ providerId: 'r' });
    provider.reply = { images: [], timing: {}, metadata };
    return CustomProvider.prototype.generateImage.call(provider, { prompt: 'p' });
  };
  for (const [i, [metadata, holds]] of cases.entries()) {
    const result = await generate(metadata);
    assert.ok(holds(result.metadata), `case ${i}: ${Object.keys(result.metadata).map((k) => k.length)}`);
  }
  // A read that fails once it has pieces leaves nothing behind for the next one.
  await assert.rejects(generate({ spread: [spread, spread], get late() { throw new RangeError('late'); } }), /late/);
  assert.deepEqual((await generate({ small: [1, 'two'] })).metadata, { small: [1, 'two'] });
});

test('an override whose promise never settles rejects the member once collected', { skip: needsClass }, async () => {
  const overrides = [
    () => new Promise(() => {}),
    // Its `then` calls back at once, while the call attaches its callbacks: the call hears
    // nothing of it, and the callback it kept is dropped.
    () => {
      const promise = new Promise(() => {});
      promise.then = function (onFulfilled) {
        onFulfilled({ images: [], timing: {}, metadata: null });
        return Promise.prototype.then.call(this, onFulfilled);
      };
      return promise;
    },
  ];
  for (const override of overrides) {
    class Stuck extends CustomProvider {
      generateImage() { return override(); }
    }
    let collected = false;
    const registry = new FinalizationRegistry(() => { collected = true; });
    let outcome;
    (() => {
      const provider = new Stuck({ providerId: 'stuck' });
      registry.register(provider, 'stuck');
      const member = CustomProvider.prototype.generateImage.call(provider, { prompt: 'p' });
      assert.match(util.inspect(member), /<pending>/);
      member.then(() => { outcome = 'resolved'; }, (e) => { outcome = e; });
    })();
    await eventually(() => outcome !== undefined);
    assert.ok(outcome instanceof t.ProviderError);
    assert.equal(outcome.message, 'stuck error: CustomProvider: host method `generate_image` raised: ' +
      'GenericFailure, the promise was dropped unsettled');
    await eventually(() => collected);
  }
});

// The override's promise keeps the member's callbacks for as long as it lives: the call lets go
// of the instance when it ends all the same.
test('a call that has ended holds its instance no longer', { skip: needsClass }, async () => {
  const kept = [];
  class Keeping extends CustomProvider {
    generateImage() {
      const promise = new Promise((resolve) => setTimeout(() => resolve({ images: [], timing: {}, metadata: null }), 5));
      promise.then = function (...callbacks) { kept.push(callbacks); return Promise.prototype.then.apply(this, callbacks); };
      return promise;
    }
  }
  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  await (async () => {
    const provider = new Keeping({ providerId: 'keeping' });
    registry.register(provider, 'keeping');
    await CustomProvider.prototype.generateImage.call(provider, { prompt: 'p' });
  })();
  await eventually(() => collected);
  assert.equal(kept.length, 1);
});

// The override's timer alone would let Node end: the member's pending promise keeps it running
// until the override settles, and once the call has ended nothing is left holding it (the child
// ends).
test('a member keeps Node running while its override is pending, and no longer', { skip: needsClass }, () => {
  const script = `
    const { CustomProvider } = require(${JSON.stringify(testAddonPath)});
    const later = (value) => new Promise((resolve) => setTimeout(() => resolve(value), 50).unref());
    class Slow extends CustomProvider {
      generateImage(request) { return later({ images: [], timing: {}, metadata: request.prompt }); }
    }
    CustomProvider.prototype.generateImage.call(new Slow({ providerId: 'slow' }), { prompt: 'p' })
      .then((result) => console.log(JSON.stringify(result.metadata)));`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), '"p"');
});
