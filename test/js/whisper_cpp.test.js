'use strict';
// Speech-to-text in process: WhisperCppProvider and Transcription over whisper.cpp on a tiny
// random model placed in a temporary cache (HF_ENDPOINT points at a closed loopback port, so a
// download can only fail), Transcription.fal's key check, and the faster-whisper settings class
// with its handle. What the checks refuse, in their order; how files that are no WAV this build
// takes are reported; the result's shape; the engine slot's life cycle.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath, freePort } = require('./helpers');
const { writeTinyWhisperModel, writeWav } = require('./fixtures/local_models');

const v = require(addonPath);
const { WhisperCppProvider, Transcription, JsWhisperModel, FasterWhisperBackend, SttBackendHandle } = v;

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-whisper-'));
test.after(() => fs.rmSync(top, { recursive: true, force: true }));
const modelCache = path.join(top, 'models');
writeTinyWhisperModel(modelCache, 'tiny');
const tone = writeWav(path.join(top, 'tone.wav'), {
  samples: Array.from({ length: 16000 }, (_, i) => 0.3 * Math.sin((2 * Math.PI * 440 * i) / 16000)),
});

test.before(async () => {
  process.env.HF_ENDPOINT = `http://127.0.0.1:${await freePort()}`;
  delete process.env.FAL_KEY;
});

const providerError = (message) => (error) =>
  error instanceof v.ProviderError && error.provider === 'vornek-audio-stt' && error.message === message;

test('create checks the options, device first, and loads nothing', async () => {
  for (const options of [undefined, null, {}]) {
    const provider = await WhisperCppProvider.create(options);
    assert.equal(provider.providerId, 'vornek-audio-stt');
    assert.equal(await provider.isLoaded(), false);
  }
  const plain = (message) => (error) =>
    error.constructor === Error && error.code === 'GenericFailure' && error.message === message;
  await assert.rejects(WhisperCppProvider.create({ device: '', language: '' }),
    plain('invalid options: device must not be empty when specified'));
  await assert.rejects(Transcription.whispercpp({ language: '' }),
    plain('invalid options: language must not be empty when specified'));
  for (const create of [(o) => WhisperCppProvider.create(o), (o) => Transcription.whispercpp(o)]) {
    assert.throws(() => create({ model: 'large-v3' }), {
      message: 'value `large-v3` does not match any variant of enum `JsWhisperModel` on JsWhisperOptions.model',
    });
  }
  assert.throws(() => WhisperCppProvider.create({ model: 3 }),
    { message: /^Failed to convert napi value into enum `JsWhisperModel`\. .* on JsWhisperOptions\.model$/ });
  assert.equal((await WhisperCppProvider.create({ model: JsWhisperModel.LargeV3 })).providerId, 'vornek-audio-stt');
  assert.deepEqual(Object.getOwnPropertyNames(JsWhisperModel), ['Tiny', 'Base', 'Small', 'Medium', 'LargeV3']);
  assert.deepEqual(Object.values(JsWhisperModel), []);
  assert.deepEqual(['Tiny', 'Base', 'Small', 'Medium', 'LargeV3'].map((k) => JsWhisperModel[k]),
    ['tiny', 'base', 'small', 'medium', 'largeV3']);
  assert.throws(() => { 'use strict'; JsWhisperModel.Tiny = 'x'; }, TypeError);
  // Methods carry their class's signature, so the engine refuses another receiver before the
  // call; getters unwrap it themselves.
  assert.throws(() => WhisperCppProvider.prototype.load.call({}), { name: 'TypeError', message: 'Illegal invocation' });
  assert.throws(() => Object.getOwnPropertyDescriptor(WhisperCppProvider.prototype, 'providerId').get.call({}), {
    message: 'Failed to unwrap exclusive reference of `JsWhisperCppProvider` type from napi value',
  });
});

test('transcribe refuses in order before anything is read or loaded', async () => {
  const cacheDir = path.join(top, 'empty-cache');
  const provider = await WhisperCppProvider.create({ model: 'tiny', cacheDir });
  assert.throws(() => provider.transcribe({}), { message: 'Missing field `audioUrl`' });
  assert.throws(() => provider.transcribe({ audioUrl: 1 }), { message: /on JsTranscriptionRequest\.audioUrl$/ });
  const unsupported = (message) => (error) =>
    error instanceof v.UnsupportedError && error.message === `unsupported: ${message}`;
  await assert.rejects(provider.transcribe({ audioUrl: 'https://x/missing.wav', diarize: true }),
    unsupported('speaker diarization is not yet supported by vornek-audio-stt backends'));
  await assert.rejects(provider.transcribe({ audioUrl: '' }),
    providerError('vornek-audio-stt error: transcription request has neither `audio_source` nor `audio_url`'));
  await assert.rejects(provider.transcribe({ audioUrl: 'https://example.invalid/a.wav' }),
    unsupported('vornek-audio-stt does not support remote URLs -- download the audio first and pass a local ' +
      'path via `TranscriptionRequest::from_file`'));
  // A scheme in capitals is a local path, and a missing file fails before any download.
  for (const audioUrl of ['HTTPS://x', path.join(top, 'missing.wav')]) {
    await assert.rejects(provider.transcribe({ audioUrl }),
      providerError('vornek-audio-stt error: io: No such file or directory (os error 2)'));
  }
  assert.equal(await provider.isLoaded(), false);
  assert.equal(fs.existsSync(cacheDir), false);
  // With a file to read, the model is fetched, and that fails at the closed port.
  await assert.rejects(provider.transcribe({ audioUrl: tone }),
    (error) => error instanceof v.ProviderError &&
      /^vornek-audio-stt error: model load failed: failed to download model: /.test(error.message));
  await assert.rejects(provider.load(),
    (error) => error instanceof v.ProviderError &&
      /^vornek-audio-stt error: model load failed: backend error: model load failed: failed to download model: /
        .test(error.message));
  assert.equal(await provider.isLoaded(), false);

  // A cached file that is no whisper model: found, and refused by whisper.cpp.
  const garbage = path.join(top, 'garbage-cache');
  fs.mkdirSync(path.join(garbage, 'ggerganov', 'whisper.cpp'), { recursive: true });
  fs.writeFileSync(path.join(garbage, 'ggerganov', 'whisper.cpp', 'ggml-base.bin'), 'not a model');
  const broken = await WhisperCppProvider.create({ model: 'base', cacheDir: garbage });
  await assert.rejects(broken.load(), providerError('vornek-audio-stt error: model load failed: backend error: ' +
    'model load failed: Failed to create a new whisper context.'));
  assert.equal(await broken.isLoaded(), false);
});

test('a tone on the tiny model, and files that are no WAV this build takes', async () => {
  const provider = await WhisperCppProvider.create({ model: 'tiny', cacheDir: modelCache });
  assert.equal(await provider.isLoaded(), false);
  const result = await provider.transcribe({ audioUrl: tone });
  assert.equal(await provider.isLoaded(), true);
  assert.deepEqual(Object.keys(result).slice(0, 4), ['text', 'segments', 'timing', 'metadata']);
  assert.equal(typeof result.text, 'string');
  assert.equal(result.text, result.text.trim());
  assert.equal(result.metadata, null);
  assert.deepEqual(Object.keys(result.timing), ['executionMs', 'totalMs']);
  assert.equal(result.timing.executionMs, result.timing.totalMs);
  assert.equal(typeof result.language, 'string');
  assert.equal('cost' in result || 'usage' in result, false);
  assert.equal(typeof result.audioSeconds, 'number');
  for (const segment of result.segments) {
    assert.deepEqual(Object.keys(segment), ['text', 'start', 'end']);
    assert.equal(Math.round(segment.start * 100), segment.start * 100);
  }
  assert.equal(result.segments.map((s) => s.text).join('').trim(), result.text);

  const file = (name, bytes) => {
    const target = path.join(top, name);
    fs.writeFileSync(target, bytes);
    return target;
  };
  const canonical = fs.readFileSync(tone);
  const header = canonical.subarray(0, 44);
  const notWave = Buffer.from(canonical);
  notWave.write('WAVX', 8, 'latin1');
  const failed = (text) => providerError(`vornek-audio-stt error: transcription failed: ${text}`);
  const cases = [
    [file('43.wav', canonical.subarray(0, 43)), 'audio file too small to be a valid WAV'],
    [file('not-wave.wav', notWave), 'audio file is not a valid WAV (missing RIFF/WAVE header)'],
    [file('header.wav', header), 'Input sample buffer was empty.'],
    [file('header-and-a-byte.wav', Buffer.concat([header, Buffer.from([1])])), 'Input sample buffer was empty.'],
    [writeWav(path.join(top, 'stereo-8bit-48k.wav'), { rate: 48000, channels: 2, bits: 8, samples: [0, 0] }),
      'unsupported WAV format: 2 channel(s), 48000 Hz, 8-bit (need 16-bit PCM at 16000 Hz)'],
    [file('no-data.wav', Buffer.concat([Buffer.from('RIFF\x24\0\0\0WAVE', 'latin1'), canonical.subarray(12, 36),
      Buffer.from('junk\x08\0\0\0\0\0\0\0\0\0\0\0', 'latin1')])),
    'audio file is not a valid WAV (missing fmt or data chunk)'],
  ];
  for (const [audioUrl, text] of cases) {
    await assert.rejects(provider.transcribe({ audioUrl }), failed(text), audioUrl);
  }
  // A LIST chunk before "fmt " and two channels are read, not refused.
  const stereo = writeWav(path.join(top, 'stereo-list.wav'), {
    channels: 2, leadingChunks: [{ id: 'LIST', data: Buffer.from('INFOISFT') }],
    samples: Array.from({ length: 3200 }, (_, i) => 0.2 * Math.sin(i / 3)),
  });
  assert.equal(typeof (await provider.transcribe({ audioUrl: stereo })).text, 'string');

  // Transcriptions at once share the context; an unload meanwhile lets them finish. A requested
  // language is the result's, whatever whisper.cpp made of the audio.
  const together = await Promise.all([provider.transcribe({ audioUrl: tone }),
    provider.transcribe({ audioUrl: tone, language: 'de' }), provider.unload()]);
  assert.equal(together[1].language, 'de');
  assert.equal(together[0].text, result.text);

  assert.equal(await provider.load(), undefined);
  assert.equal(await provider.unload(), undefined);
  assert.equal(await provider.isLoaded(), false);
  assert.equal(await provider.unload(), undefined);
});

test('a load logs the download and the load once; a transcription logs its path and language', () => {
  const script = `
    const v = require(${JSON.stringify(addonPath)});
    (async () => {
      const p = await v.WhisperCppProvider.create({ model: 'tiny', cacheDir: process.argv[1] });
      await p.load();
      await p.load();
      await p.transcribe({ audioUrl: process.argv[2] });
    })().catch((e) => { console.log(e.message); process.exit(1); });`;
  const child = spawnSync(process.execPath, ['-e', script, modelCache, tone], {
    env: { ...process.env, VORNEK_LOG: 'vornek_audio_stt=info,vornek_llm::backends::audio_stt=info', NO_COLOR: '1' },
    encoding: 'utf8', timeout: 20000,
  });
  assert.equal(child.status, 0, child.stdout + child.stderr);
  const lines = child.stderr.split('\n').filter((line) => / INFO /.test(line));
  const model = path.join(modelCache, 'ggerganov', 'whisper.cpp', 'ggml-tiny.bin');
  assert.equal(lines.length, 3, lines.join('\n'));
  const ends = [
    'vornek_audio_stt::whisper_cpp: downloading whisper model repo="ggerganov/whisper.cpp" file="ggml-tiny.bin"',
    `vornek_audio_stt::whisper_cpp: loading whisper.cpp model model="tiny" path=${JSON.stringify(model)}`,
    `vornek_llm::backends::audio_stt: running vornek-audio-stt transcription path=${JSON.stringify(tone)} lang="none"`,
  ];
  ends.forEach((end, i) => assert.ok(lines[i].endsWith(end), lines[i]));
});

test('Transcription: fal needs a key, whispercpp transcribes like WhisperCppProvider', async () => {
  assert.throws(() => Transcription.fal(), (error) => error instanceof v.AuthError && error.message ===
    'authentication failed: no API key for fal: set the FAL_KEY environment variable or pass api_key in options');
  assert.equal(Transcription.fal({ apiKey: 'k' }).providerId, 'fal');
  const model = await Transcription.whispercpp({ model: 'tiny', cacheDir: modelCache });
  assert.ok(model instanceof Transcription);
  assert.equal(model.providerId, 'vornek-audio-stt');
  const result = await model.transcribe({ audioUrl: tone, language: 'en' });
  assert.equal(result.language, 'en');
  await assert.rejects(model.transcribe({ audioUrl: 'http://x' }), v.UnsupportedError);
  const provider = await WhisperCppProvider.create();
  assert.throws(() => Transcription.prototype.transcribe.call(provider, { audioUrl: 'x' }),
    { name: 'TypeError', message: 'Illegal invocation' });
  assert.throws(() => Object.getOwnPropertyDescriptor(Transcription.prototype, 'providerId').get.call(provider), {
    message: 'Failed to unwrap exclusive reference of `JsTranscription` type from napi value',
  });
});

test('FasterWhisperBackend keeps its settings and hands out handles that load at once', async () => {
  const tiny = 'faster-whisper:Systran/faster-whisper-tiny';
  assert.equal(new FasterWhisperBackend().id, tiny);
  assert.equal(new FasterWhisperBackend({}).id, tiny);
  const backend = new FasterWhisperBackend({ modelId: 'x/y', revision: 'main' });
  const [a, b] = [backend.intoHandle(), backend.intoHandle()];
  assert.notEqual(a, b);
  assert.ok(a instanceof SttBackendHandle);
  assert.deepEqual([backend.id, a.id, a.providerKind], ['faster-whisper:x/y', 'faster-whisper:x/y', 'stt']);
  assert.equal(await a.load(), undefined);
  assert.equal(await a.load(), undefined);
  assert.throws(() => new FasterWhisperBackend({ modelId: 1 }), { message: /on JsFasterWhisperConfig\.modelId$/ });
  assert.throws(() => new SttBackendHandle(), { message: 'Class contains no `constructor`, can not new it!' });
});
