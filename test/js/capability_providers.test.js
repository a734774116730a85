'use strict';
// The capability base classes: their configuration, the base methods that only reject, and
// the CapabilityKind enumeration.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');

const vornek = require(addonPath);

// Each class with its methods; `listVoices` takes no request.
const classes = {
  VcProvider: ['cloneVoice', 'listVoices', 'deleteVoice', 'convertVoice'],
  LLMProvider: ['complete', 'stream'],
  TTSProvider: ['textToSpeech'],
  ImageProvider: ['generateImage', 'upscaleImage'],
  MusicProvider: ['generateMusic', 'generateSfx'],
  VideoProvider: ['textToVideo', 'imageToVideo'],
  VoiceProvider: ['cloneVoice', 'listVoices', 'deleteVoice'],
  ThreeDProvider: ['generate3d'],
  ImageGenProvider: ['generateImage', 'upscaleImage'],
  EmbeddingProvider: ['embed'],
  BackgroundRemovalProvider: ['removeBackground'],
};

test('every class answers its configuration through the three getters', () => {
  const cases = [
    [{ providerId: 'p' }, ['p', null, null]],
    [{ providerId: 'p', baseUrl: 'http://127.0.0.1:1', memoryEstimateBytes: 1024 }, ['p', 'http://127.0.0.1:1', 1024]],
    [{ providerId: '', baseUrl: undefined, other: true }, ['', null, null]],
    [{ providerId: 'p', memoryEstimateBytes: 4294967295 }, ['p', null, 4294967295]],
    [{ providerId: 'p', memoryEstimateBytes: -1 }, ['p', null, 4294967295]],
  ];
  for (const name of Object.keys(classes)) {
    for (const [config, expected] of cases) {
      const provider = new vornek[name](config);
      assert.deepEqual([provider.providerId, provider.baseUrl, provider.memoryEstimateBytes], expected,
        `${name} ${JSON.stringify(config)}`);
    }
  }
});

test('a bad configuration throws, naming the first bad key', () => {
  const cases = [
    [{}, { message: 'Missing field `providerId`', code: 'InvalidArg' }],
    [{ providerId: 'p', baseUrl: null }, { message: / on CapabilityProviderConfig\.baseUrl$/ }],
    [{ providerId: 'p', memoryEstimateBytes: '1' },
      { message: / on CapabilityProviderConfig\.memoryEstimateBytes$/, code: 'NumberExpected' }],
    [{ providerId: 1, baseUrl: 2 }, { message: / on CapabilityProviderConfig\.providerId$/ }],
  ];
  for (const [config, expected] of cases) {
    assert.throws(() => new vornek.TTSProvider(config), expected, JSON.stringify(config));
  }
  assert.throws(() => vornek.TTSProvider({ providerId: 'p' }), /cannot be invoked without 'new'/);
});

test('every base method rejects, later, telling which method to override', async () => {
  for (const [name, methods] of Object.entries(classes)) {
    const provider = new vornek[name]({ providerId: 'p' });
    for (const method of methods) {
      let settled = false;
      const promise = provider[method]({ any: [1, 'two'] }, 'ignored');
      promise.catch(() => { settled = true; });
      await Promise.resolve();
      assert.equal(settled, false, `${name}.${method} settles from the runtime, not at once`);
      await assert.rejects(promise, (error) => {
        assert.equal(error.message, `subclass must override ${method}()`);
        assert.equal(error.code, 'GenericFailure');
        return true;
      }, `${name}.${method}`);
    }
  }
  assert.equal('convertVoice' in new vornek.VoiceProvider({ providerId: 'p' }), false);
});

test('a request is converted before a promise is made', async () => {
  const llm = new vornek.LLMProvider({ providerId: 'p' });
  assert.throws(() => llm.complete(), { code: 'InvalidArg' });
  assert.throws(() => llm.complete({ f() {} }));
  await assert.rejects(llm.complete(null), { message: 'subclass must override complete()' });
  // listVoices reads no request at all.
  await assert.rejects(new vornek.VcProvider({ providerId: 'p' }).listVoices(() => {}),
    { message: 'subclass must override listVoices()' });
});

test('members refuse a `this` their class did not build', () => {
  const unwrap = (type) => ({ message: `Failed to unwrap exclusive reference of \`${type}\` type from napi value` });
  const illegal = { name: 'TypeError', message: 'Illegal invocation' };
  const { LLMProvider, VcProvider, VoiceProvider } = vornek;
  const getter = (cls, key) => Object.getOwnPropertyDescriptor(cls.prototype, key).get;
  // Methods carry their class's signature: the engine refuses other receivers before the call.
  assert.throws(() => LLMProvider.prototype.complete.call({}, {}), illegal);
  assert.throws(() => LLMProvider.prototype.complete.call(Object.create(LLMProvider.prototype), {}), illegal);
  assert.throws(() => getter(LLMProvider, 'providerId').call(Object.create(LLMProvider.prototype)),
    unwrap('JsLLMProvider'));
  // Two classes with the same members still refuse each other's instances.
  const voice = new VoiceProvider({ providerId: 'p' });
  assert.throws(() => VcProvider.prototype.cloneVoice.call(voice, {}), illegal);
  assert.throws(() => getter(VcProvider, 'baseUrl').call(voice), unwrap('JsVcProvider'));
  for (const name of Object.keys(classes)) {
    assert.throws(() => getter(vornek[name], 'memoryEstimateBytes').call({}), unwrap(`Js${name}`));
  }
});

test('a subclass passes its configuration on and its overrides win', async () => {
  class Echo extends vornek.LLMProvider {
    constructor() {
      super({ providerId: 'echo', baseUrl: 'local' });
    }
    async complete(request) {
      return { echoed: request };
    }
  }
  const echo = new Echo();
  assert.deepEqual([echo.providerId, echo.baseUrl, echo.memoryEstimateBytes], ['echo', 'local', null]);
  assert.deepEqual(await echo.complete({ q: 1 }), { echoed: { q: 1 } });
  await assert.rejects(echo.stream({}), { message: 'subclass must override stream()' });
  assert.ok(echo instanceof vornek.LLMProvider);
});

test('CapabilityKind names the kinds, read-only and not enumerable', () => {
  const { CapabilityKind } = vornek;
  const kinds = ['Llm', 'Tts', 'Stt', 'Music', 'Vc', 'ThreeD', 'ImageGen', 'Embedding', 'Codec',
    'BackgroundRemoval', 'Video'];
  assert.deepEqual(Object.getOwnPropertyNames(CapabilityKind), kinds);
  assert.deepEqual(Object.keys(CapabilityKind), []);
  for (const kind of kinds) assert.equal(CapabilityKind[kind], kind);
  assert.throws(() => { CapabilityKind.Vc = 'x'; }, TypeError);
  assert.throws(() => { delete CapabilityKind.Vc; }, TypeError);
  assert.equal(CapabilityKind.Vc, 'Vc');
});
