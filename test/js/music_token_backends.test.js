'use strict';
// AudioGenBackend, MusicgenBackend and their MusicModel forms over the real back-ends building
// the tests' tiny models (the test addon passes them to the factories' overloads), whose
// checkpoint and tokenizer a fake Hub serves. The calls run in a child process pointed at the
// fake Hub, with its cache in a scratch directory; it reports what JavaScript saw.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, testAddonPath, jsonFromChild } = require('./helpers');
const { startFakeHub } = require('./fake_hub');

const v = require(testAddonPath);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-music-tokens-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const tokenizer = fs.readFileSync(path.join(root, 'test', 'native', 'audio', 'music', 't5_tokenizer.json'));

const engines = [
  { name: 'AudioGen', preset: 'audiogen', repo: 'tiny/audiogen', classes: ['AudioGenBackend', 'MusicModel.audioGen'],
    options: { repoId: 'tiny/audiogen' }, rate: 16000, chunk: 8000 },
  // MusicGen takes its repository from the variant: the fake Hub serves the small one's.
  { name: 'MusicGen', preset: 'musicgen', repo: 'facebook/musicgen-small', classes: ['MusicgenBackend', 'MusicModel.musicgen'],
    options: {}, rate: 32000, chunk: 16000 },
];

async function hubWithModels(t) {
  const hub = await startFakeHub(t);
  for (const engine of engines) {
    const file = path.join(scratch, `${engine.preset}.safetensors`);
    v.musicWriteMusicGenCheckpoint(file, engine.preset);
    hub.addFile(engine.repo, 'model.safetensors', fs.readFileSync(file));
    hub.addFile(engine.repo, 'tokenizer.json', tokenizer);
  }
  return hub;
}

// In the child: for each class of each engine, two generations started together on a fresh
// object, then one stream of the same request: the WAV's header fields and samples, the chunks'
// lengths, flags and keys, and whether the chunk samples are the WAV's before clamping.
const childScript = `
  const { testAddonPath } = require(${JSON.stringify(require.resolve('./helpers'))});
  const v = require(testAddonPath);
  const engines = ${JSON.stringify(engines)};
  const pcm = (x) => Math.trunc(Math.fround(Math.max(-1, Math.min(1, x)) * 32767)) | 0;
  (async () => {
    const out = [];
    for (const engine of engines) {
      for (const className of engine.classes) {
        // A cache of its own: every object downloads its model once.
        const cacheDir = ${JSON.stringify(scratch)} + '/cache-' + className;
        const object = v.musicOverMusicGenConfig(className, { ...engine.options, cacheDir });
        const [music, sfx] = await Promise.all([object.generateMusic('rain on a roof', 1), object.generateSfx('rain on a roof', 1)]);
        const wav = Buffer.from(music.bytes.buffer, music.bytes.byteOffset, music.bytes.length);
        const chunks = [];
        await object.streamGenerateMusic('rain on a roof', 1, (chunk) => chunks.push(chunk));
        const streamed = chunks.flatMap((c) => [...c.samples]);
        const samples = (wav.length - 44) / 2;
        out.push({
          engine: engine.name, className, modelId: object.modelId,
          result: { format: music.format, sampleRate: music.sampleRate, channels: music.channels,
            durationMatches: music.durationSeconds === Math.fround(samples / engine.rate) },
          header: { riff: wav.toString('latin1', 0, 4), length: wav.readUInt32LE(4), channels: wav.readUInt16LE(22),
            rate: wav.readUInt32LE(24), bits: wav.readUInt16LE(34), data: wav.readUInt32LE(40) },
          size: wav.length, samples, sameAsSfx: Buffer.compare(wav, Buffer.from(sfx.bytes)) === 0,
          chunkLengths: chunks.map((c) => c.samples.length), finals: chunks.map((c) => c.isFinal),
          keys: [...new Set(chunks.map((c) => Object.keys(c).join()))],
          streamedIsWav: streamed.length === samples && streamed.every((x, i) => pcm(x) === wav.readInt16LE(44 + 2 * i)),
        });
      }
    }
    console.log(JSON.stringify(out));
  })();`;

test('the token back-ends give mono WAVs at their rates and stream them in half seconds', async (t) => {
  const hub = await hubWithModels(t);
  const out = await jsonFromChild(childScript, { HOME: scratch, HF_ENDPOINT: hub.endpoint });
  assert.equal(out.length, 4);
  for (const report of out) {
    const engine = engines.find((e) => e.name === report.engine);
    const label = `${report.engine} ${report.className}`;
    assert.equal(report.modelId, engine.name === 'AudioGen' ? 'audiogen-medium' : 'musicgen-small', label);
    assert.deepEqual(report.result, { format: 'wav', sampleRate: engine.rate, channels: 1, durationMatches: true }, label);
    assert.ok(report.samples > 0, label);
    assert.deepEqual(report.header, { riff: 'RIFF', length: 36 + 2 * report.samples, channels: 1, rate: engine.rate, bits: 16,
      data: 2 * report.samples }, label);
    assert.equal(report.sameAsSfx, true, label);
    const full = Math.floor(report.samples / engine.chunk);
    const rest = report.samples % engine.chunk;
    assert.deepEqual(report.chunkLengths, [...Array(full).fill(engine.chunk), ...(rest ? [rest] : [])], label);
    assert.deepEqual(report.finals, report.chunkLengths.map((_, i) => i === report.chunkLengths.length - 1), label);
    assert.deepEqual(report.keys, ['samples,isFinal'], label);
    assert.equal(report.streamedIsWav, true, label);
  }
  // One load per object, whatever the calls that started together on it.
  for (const engine of engines) {
    // The client asks for the first byte (the file's metadata) before it downloads the file.
    const fetched = hub.requests.filter((r) => r.server === 'hub' && r.range !== 'bytes=0-0' &&
      r.path === `/${engine.repo}/resolve/main/model.safetensors`);
    assert.equal(fetched.length, engine.classes.length, engine.name);
  }
});
