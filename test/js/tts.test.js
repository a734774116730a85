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

// Kokoro on the tiny repository of local_models.js, in a cache of its own; nothing may be
// fetched (a miss goes to a closed loopback port, and the Hub's staging cache to a scratch home).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { writeTinyKokoro, kokoroVocabulary } = require('./fixtures/local_models');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-tts-'));
process.env.HF_ENDPOINT = 'http://127.0.0.1:9';
process.env.HOME = scratch;
const cacheDir = path.join(scratch, 'cache');
writeTinyKokoro(cacheDir, { voices: { af_bella: 4, am_adam: 4, bf_emma: 4 } });
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const pcm = (value) => Math.trunc(Math.max(-1, Math.min(1, value)) * 32767);

// What the tiny graph says for `text`: the style row of its token count (of the k-th voice),
// then the token ids ÷ 1000, as the phonemes espeak-ng gives and the fixture's vocabulary maps.
function expectedSamples(text, voiceIndex, language = 'en-us') {
  const phonemes = execFileSync('espeak-ng', ['-q', '--ipa', '-b', '1', '-v', language, '--stdin'], { input: text })
    .toString().replace(/[\r\n]/g, ' ');
  const vocab = kokoroVocabulary();
  const ids = [...phonemes].filter((ch) => ch in vocab).map((ch) => vocab[ch]);
  const style = pcm((100 * voiceIndex + Math.min(ids.length, 3)) / 1000);
  return [...new Array(256).fill(style), ...[0, ...ids, 0].map((id) => pcm(id / 1000))];
}

function samplesOf(spoken) {
  assert.equal(spoken.audio.readUInt32LE(40), spoken.audio.length - 44);
  const samples = [];
  for (let i = 44; i < spoken.audio.length; i += 2) samples.push(spoken.audio.readInt16LE(i));
  return samples;
}

test('Kokoro: the per-call settings over the provider\'s, its voices, and the model it keeps', async () => {
  const provider = TtsProvider.create({ cacheDir, voice: 'am_adam' });
  assert.equal(provider.engineAvailable, true);
  assert.equal(await testAddon.ttsIsLoaded(provider), false);
  await testAddon.ttsLoad(provider);
  await testAddon.ttsLoad(provider);
  assert.equal(await testAddon.ttsIsLoaded(provider), true);

  const own = await testAddon.ttsSynthesize(provider, 'Hello there.', { sampleRate: 8000 });
  assert.equal(own.sampleRate, 24000);
  assert.equal(own.channels, 1);
  assert.deepEqual(samplesOf(own), expectedSamples('Hello there.', 1));
  assert.equal(own.durationSeconds, Math.fround(samplesOf(own).length / 24000));
  const british = await testAddon.ttsSynthesize(provider, 'tomato', { voice: 'bf_emma', language: 'en-gb' });
  assert.deepEqual(samplesOf(british), expectedSamples('tomato', 2, 'en-gb'));
  await assert.rejects(testAddon.ttsSynthesize(provider, 'hi', { voice: '' }),
    { message: 'tts invalid options: voice must not be empty when specified' });
  await assert.rejects(testAddon.ttsSynthesize(provider, '', { voice: '', sampleRate: 0 }),
    { message: 'tts synthesis failed: synthesize called with empty text' });
  await assert.rejects(testAddon.ttsSynthesize(provider, 'hi', { voice: 'af_nobody' }),
    { message: /^tts synthesis failed: failed to download voices\/af_nobody\.bin: / });

  // The loaded Kokoro model serves a call that names VibeVoice (no voice named: af_bella's);
  // after unload, that call loads VibeVoice, which this build lacks.
  const kept = await testAddon.ttsSynthesize(TtsProvider.create({ cacheDir }), 'hi');
  assert.deepEqual(samplesOf(kept), expectedSamples('hi', 0));
  const other = TtsProvider.create({ cacheDir });
  await testAddon.ttsLoad(other);
  assert.deepEqual(samplesOf(await testAddon.ttsSynthesize(other, 'hi', { engine: 'vibevoice' })),
    expectedSamples('hi', 0));
  await testAddon.ttsUnload(other);
  assert.equal(await testAddon.ttsIsLoaded(other), false);
  await assert.rejects(testAddon.ttsSynthesize(other, 'hi', { engine: 'vibevoice' }),
    { message: 'tts engine not available: vibevoice is not part of this build' });
  assert.deepEqual(samplesOf(await testAddon.ttsSynthesize(other, 'hi')), expectedSamples('hi', 0));
});

test('Kokoro: files missing from the cache fail the load with the file named', async () => {
  const provider = TtsProvider.create({ cacheDir: path.join(scratch, 'empty') });
  await assert.rejects(testAddon.ttsLoad(provider),
    { message: /^backend error: tts model load failed: failed to download onnx\/model\.onnx: failed to download model: / });
  await assert.rejects(testAddon.ttsSynthesize(provider, 'hi'),
    { message: /^tts model load failed: failed to download onnx\/model\.onnx: / });
  assert.equal(await testAddon.ttsIsLoaded(provider), false);
});
