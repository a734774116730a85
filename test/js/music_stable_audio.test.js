'use strict';
// StableAudioBackend and MusicModel.stableAudio over the real pipeline: a tiny checkpoint the
// test writes, the tiny T5 tokenizer, and the tiny models in place of the presets (the test
// addon's cell loads them from the object's own options).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, testAddonPath } = require('./helpers');

const v = require(testAddonPath);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-stable-audio-'));
const weights = path.join(scratch, 'tiny.safetensors');
const tokenizerPath = path.join(root, 'test', 'native', 'audio', 'music', 't5_tokenizer.json');
v.musicWriteTinyStableAudio(weights);
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const forms = [
  ['StableAudioBackend', (options = { localWeightsPath: weights, tokenizerPath }) => v.musicOverTinyStableAudio('StableAudioBackend', options)],
  ['MusicModel.stableAudio', (options = { localWeightsPath: weights, tokenizerPath }) => v.musicOverTinyStableAudio('MusicModel', options)],
];

// 0.5 s is 43 latent frames of 512 stereo samples.
const kFrames = 43 * 512;

// The WAV writer's conversion: clamped, scaled in 32-bit floats, truncated.
const pcm = (value) => Math.trunc(Math.fround(Math.max(-1, Math.min(1, value)) * 32767)) | 0;

test('a generation gives a stereo WAV at 44100 Hz, the same for music and sound effects', async () => {
  for (const [name, make] of forms) {
    const object = make();
    const music = await object.generateMusic('a drum loop', 0.5);
    const sfx = await object.generateSfx('a drum loop', 0.5);
    const { bytes, ...rest } = music;
    assert.deepEqual(rest, { format: 'wav', sampleRate: 44100, channels: 2, durationSeconds: Math.fround(kFrames / 44100) }, name);
    assert.equal(bytes.length, 44 + kFrames * 2 * 2);
    assert.equal(Buffer.from(bytes.buffer, bytes.byteOffset, 4).toString(), 'RIFF');
    assert.deepEqual(sfx.bytes, music.bytes, name);
    assert.equal(v.musicFakeRecord().loads, 1, name);
  }
});

test('a stream delivers the same clip in chunks of 22050 values, each with its latency', async () => {
  for (const [name, make] of forms) {
    const object = make();
    const { bytes } = await object.generateMusic('a drum loop', 0.5);
    const chunks = [];
    assert.equal(await object.streamGenerateMusic('a drum loop', 0.5, (chunk) => chunks.push(chunk)), undefined);
    assert.deepEqual(chunks.map((c) => c.samples.length), [22050, kFrames * 2 - 22050], name);
    assert.deepEqual(chunks.map((c) => c.isFinal), [false, true]);
    let last = 0;
    for (const chunk of chunks) {
      assert.deepEqual(Object.keys(chunk), ['samples', 'isFinal', 'latencySeconds']);
      assert.ok(chunk.latencySeconds >= last, name);
      last = chunk.latencySeconds;
    }
    const streamed = chunks.flatMap((c) => [...c.samples]);
    const view = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
    streamed.forEach((sample, i) => assert.equal(view.readInt16LE(44 + 2 * i), pcm(sample)));
  }
});

test('a refused request on a fresh object loads the pipeline first, and it stays loaded', async () => {
  for (const [name, make] of forms) {
    const object = make();
    const cases = [
      ['', 1, 'invalid input: prompt is empty'],
      ['p', -1, 'invalid input: duration_seconds must be positive and finite, got -1'],
      ['p', 61, 'invalid input: duration_seconds 61 exceeds Stable Audio cap of 60s'],
    ];
    for (const [prompt, duration, message] of cases) {
      const rejected = await object.generateMusic(prompt, duration).catch((e) => e);
      assert.ok(rejected instanceof v.MusicInvalidInputError, `${name} ${message}`);
      assert.equal(rejected.message, message);
      const chunks = [];
      const streamRejected = await object.streamGenerateSfx(prompt, duration, (c) => chunks.push(c)).catch((e) => e);
      assert.ok(streamRejected instanceof v.MusicInvalidInputError, `${name} stream ${message}`);
      assert.equal(streamRejected.message, message);
      assert.deepEqual(chunks, []);
    }
    assert.equal(v.musicFakeRecord().loads, 1, name);
  }
});

test('a pipeline that cannot load rejects each call with MusicCandleError and loads again next time', async () => {
  for (const [name, make] of forms) {
    const object = make({ localWeightsPath: weights, tokenizerPath: path.join(scratch, 'no-tokenizer.json') });
    for (let i = 1; i <= 2; i++) {
      const rejected = await object.generateMusic('p', 1).catch((e) => e);
      assert.ok(rejected instanceof v.MusicCandleError, name);
      assert.ok(rejected.message.startsWith('libtorch error: '), rejected.message);
      assert.equal(v.musicFakeRecord().loads, i, name);
    }
  }
});
