'use strict';
// The in-process text-to-speech provider and the audio back-end handles: TtsProvider.create's
// defaults and refusals, JsTtsModel, the handles' identifiers, the WAV bytes of synthesized
// speech, and synthesis on a tiny Kokoro graph (test/js/fixtures/local_models.js) reached
// through the test addon, since the class itself offers no synthesis.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, testAddonPath } = require('./helpers');

const vornek = require(addonPath);
const testAddon = require(testAddonPath);
const { TtsProvider, JsTtsModel, SparkTtsBackend, TtsBackendHandle, CodecBackendHandle, MusicBackendHandle } = vornek;

test('TtsProvider.create: the engine of each model, and the refusals in their order', () => {
  for (const [options, model, available] of [
    [undefined, 'kokoro', true], [null, 'kokoro', true], [{}, 'kokoro', true],
    [{ model: 'Kokoro82m' }, 'kokoro', true], [{ model: 'VibeVoice' }, 'vibevoice', false],
    [{ model: 'Qwen3Tts' }, 'qwen3_tts', false], [{ cacheDir: '', sampleRate: 1 }, 'kokoro', true],
  ]) {
    const provider = TtsProvider.create(options);
    assert.ok(provider instanceof TtsProvider);
    assert.equal(provider.model, model, JSON.stringify(options));
    assert.equal(provider.engineAvailable, available, JSON.stringify(options));
  }
  const invalid = (detail) => ({ message: `tts invalid options: ${detail}`, code: 'GenericFailure' });
  const voice = invalid('voice must not be empty when specified');
  for (const [options, expected] of [
    [{ voice: '' }, voice],
    [{ voice: '', language: '' }, voice],
    [{ language: '', sampleRate: 0 }, invalid('language must not be empty when specified')],
    [{ sampleRate: 0 }, invalid('sample_rate must be > 0 when specified')],
    [{ model: 'kokoro' }, { message: 'value `kokoro` does not match any variant of enum `JsTtsModel` on JsTtsOptions.model' }],
    [{ model: null }, { message: /^Failed to convert napi value into enum `JsTtsModel`\. .* on JsTtsOptions\.model$/ }],
    [{ voice: null }, { message: /on JsTtsOptions\.voice$/ }],
    [{ sampleRate: 'x' }, { message: /on JsTtsOptions\.sampleRate$/ }],
  ]) {
    assert.throws(() => TtsProvider.create(options), (error) => {
      assert.equal(error.constructor, Error, JSON.stringify(options));
      for (const [key, value] of Object.entries(expected)) {
        if (value instanceof RegExp) assert.match(error[key], value);
        else assert.equal(error[key], value);
      }
      return true;
    });
  }
  assert.throws(() => Object.getOwnPropertyDescriptor(TtsProvider.prototype, 'model').get.call({}),
    { message: 'Failed to unwrap exclusive reference of `JsTtsProvider` type from napi value' });
  class Sub extends TtsProvider {}
  assert.ok(Sub.create() instanceof Sub);
});

test('JsTtsModel maps each key to itself and lists none', () => {
  assert.deepEqual(Object.keys(JsTtsModel), []);
  assert.deepEqual(Object.getOwnPropertyNames(JsTtsModel), ['Kokoro82m', 'VibeVoice', 'Qwen3Tts']);
  for (const key of Object.getOwnPropertyNames(JsTtsModel)) assert.equal(JsTtsModel[key], key);
  assert.throws(() => { JsTtsModel.VibeVoice = 'x'; }, TypeError);
  assert.equal(JsTtsModel.VibeVoice, 'VibeVoice');
});

test('the Spark back-end, its handles, and the codec and music handles', () => {
  for (const [config, modelId] of [
    [undefined, 'SparkAudio/Spark-TTS-0.5B'], [null, 'SparkAudio/Spark-TTS-0.5B'], [{}, 'SparkAudio/Spark-TTS-0.5B'],
    [{ modelId: 'o/spark', modelDir: '/m', revision: 'r' }, 'o/spark'],
  ]) {
    const backend = new SparkTtsBackend(config);
    assert.equal(backend.modelId, modelId);
    const [one, two] = [backend.intoHandle(), backend.intoHandle()];
    assert.ok(one instanceof TtsBackendHandle);
    assert.notEqual(one, two);
    assert.equal(one.id, `spark-tts:${modelId}`);
    assert.equal(two.id, one.id);
    assert.equal(backend.modelId, modelId);
  }
  for (const key of ['modelId', 'modelDir', 'revision']) {
    assert.throws(() => new SparkTtsBackend({ [key]: 7 }), { message: new RegExp(` on JsSparkTtsConfig\\.${key}$`) });
  }
  assert.throws(() => Object.getOwnPropertyDescriptor(SparkTtsBackend.prototype, 'modelId').get.call({}),
    { message: 'Failed to unwrap exclusive reference of `JsSparkTtsBackend` type from napi value' });
  assert.throws(() => new TtsBackendHandle(), { message: 'Class contains no `constructor`, can not new it!' });
  assert.equal(new CodecBackendHandle().id, 'encodec:facebook/encodec_24khz');
  assert.equal(new MusicBackendHandle('ignored').id, 'musicgen-small');
  const handle = new MusicBackendHandle();
  assert.throws(() => { handle.id = 'other'; }, TypeError);
  assert.equal(handle.id, 'musicgen-small');
});

test('WAV bytes: canonical header, then samples clamped, scaled by 32767 and truncated', () => {
  const wav = testAddon.ttsEncodeWav([-2, -0.5, 0, 0.5, 2], 24000, 1);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + 10, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(24000, 24);
  header.writeUInt32LE(48000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(10, 40);
  const samples = Buffer.alloc(10);
  [-32767, -16383, 0, 16383, 32767].forEach((value, i) => samples.writeInt16LE(value, 2 * i));
  assert.deepEqual(wav, Buffer.concat([header, samples]));
  const stereo = testAddon.ttsEncodeWav([], 16000, 2);
  assert.equal(stereo.length, 44);
  assert.equal(stereo.readUInt16LE(22), 2);
  assert.equal(stereo.readUInt32LE(28), 64000);
  assert.equal(stereo.readUInt16LE(32), 4);
});

test('VibeVoice and Qwen3-TTS are not part of this build: load and synthesis say so', async () => {
  for (const [model, name] of [['VibeVoice', 'vibevoice'], ['Qwen3Tts', 'qwen3_tts']]) {
    const provider = TtsProvider.create({ model });
    await assert.rejects(testAddon.ttsLoad(provider),
      { message: `capability not supported: ${name} is not part of this build` });
    await assert.rejects(testAddon.ttsSynthesize(provider, 'hello'),
      { message: `tts engine not available: ${name} is not part of this build` });
    await assert.rejects(testAddon.ttsSynthesize(provider, '', { voice: '' }),
      { message: 'tts synthesis failed: synthesize called with empty text' });
    await assert.rejects(testAddon.ttsSynthesize(provider, 'hi', { voice: '' }),
      { message: 'tts invalid options: voice must not be empty when specified' });
    assert.equal(await testAddon.ttsIsLoaded(provider), false);
  }
});
