'use strict';
// Voice conversion through the real pipeline: the base models fetched from a fake Hub on first
// use (pitch model first, then the content model) and loaded once per back-end, the voice's own
// generator and index from a voice directory, all of them the fixtures' small random models.
// Each scenario runs in a child process of its own, with a fresh Hub cache under its HOME.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { jsonFromChild, testAddonPath } = require('./helpers');
const { startFakeHub } = require('./fake_hub');
const { writeVoice, writeBaseAssets, generatorTensors } = require('./fixtures/audio_fixtures');

const kRepo = 'vornek/rvc-base-assets';
const kVoiceRate = 32000;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-vc-pipeline-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const voices = path.join(scratch, 'voices');
const assets = path.join(scratch, 'assets');
writeVoice(path.join(voices, 'alto'), { sampleRateHz: kVoiceRate });
writeBaseAssets(assets);

// A mono 16-bit WAV of `seconds` of a 220 Hz tone at 16 kHz.
function toneWav(file, seconds) {
  const count = Math.round(seconds * 16000);
  const bytes = Buffer.alloc(44 + 2 * count);
  bytes.write('RIFF', 0, 'latin1');
  bytes.writeUInt32LE(36 + 2 * count, 4);
  bytes.write('WAVEfmt ', 8, 'latin1');
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(16000, 24);
  bytes.writeUInt32LE(32000, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write('data', 36, 'latin1');
  bytes.writeUInt32LE(2 * count, 40);
  for (let i = 0; i < count; i++) bytes.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 220 * i / 16000)), 44 + 2 * i);
  fs.writeFileSync(file, bytes);
  return file;
}

const tone = toneWav(path.join(scratch, 'tone.wav'), 1);
const silence = toneWav(path.join(scratch, 'empty.wav'), 0);

async function serveAssets(t) {
  const hub = await startFakeHub(t);
  for (const file of ['rmvpe.onnx', 'hubert_base.pt']) hub.addFile(kRepo, file, fs.readFileSync(path.join(assets, file)));
  return hub;
}

// The files of the repository asked for, in order, each once per run of requests for it.
function fetched(requests) {
  const names = requests.filter((r) => r.server === 'hub' && r.path.includes('/resolve/') && !r.path.includes('?'))
    .map((r) => r.path.slice(r.path.lastIndexOf('/') + 1));
  return names.filter((name, i) => name !== names[i - 1]);
}

// Runs `body` (the text of an async function of v, a back-end and the helpers) in a child.
function runChild(hub, body, name) {
  const home = fs.mkdtempSync(path.join(scratch, `home-${name}-`));
  const script = `
    const { testAddonPath } = require(${JSON.stringify(require.resolve('./helpers'))});
    const v = require(testAddonPath);
    const outcome = (promise) => promise.then((value) => ({ value }), (e) => ({ cls: e.name, message: e.message }));
    (async ${body})(v, outcome).then((out) => console.log(JSON.stringify(out)));`;
  return jsonFromChild(script, { HOME: home, HF_ENDPOINT: hub.endpoint, VORNEK_RVC_VOICE_DIR: voices });
}

test('the voice fixture writes exactly the tensors the generator reads, under their checkpoint names', () => {
  const v = require(testAddonPath);
  const generatorName = (name) => name.replace(/^dec\./, '').replace(/^enc_p\./, '');
  assert.deepEqual(generatorTensors().map(([name, shape]) => [generatorName(name), shape]), v.vcGeneratorTensors());
});

test('the first conversion fetches the pitch model, then the content model; the second fetches nothing and needs no voice files', async (t) => {
  const hub = await serveAssets(t);
  // A copy of the voice that the child deletes after its first conversion: the second one
  // runs on the cached profile.
  const copy = path.join(voices, 'alto-copy');
  fs.cpSync(path.join(voices, 'alto'), copy, { recursive: true });
  t.after(() => fs.rmSync(copy, { recursive: true, force: true }));
  const out = await runChild(hub, `(v, outcome) => {
    const object = v.RvcBackend.create();
    const first = await object.convertVoice(${JSON.stringify(tone)}, 'alto-copy');
    require('node:fs').rmSync(${JSON.stringify(copy)}, { recursive: true });
    const second = await object.convertVoice(${JSON.stringify(tone)}, 'alto-copy');
    return [first, second].map(({ bytes, sampleRate, durationSeconds }) =>
      ({ length: bytes.length, sampleRate, durationSeconds, riff: bytes.subarray(0, 4).toString('latin1') }));
  }`, 'twice');
  for (const result of out) {
    assert.equal(result.riff, 'RIFF');
    assert.equal(result.sampleRate, kVoiceRate);
    assert.ok(result.durationSeconds > 0, JSON.stringify(result));
    assert.equal(result.length, 44 + 2 * Math.round(result.durationSeconds * kVoiceRate));
  }
  assert.deepEqual(fetched(hub.requests), ['rmvpe.onnx', 'hubert_base.pt']);
});

test('a pitch model that fails to load is fetched again by the next conversion', async (t) => {
  const hub = await serveAssets(t);
  const good = fs.readFileSync(path.join(assets, 'rmvpe.onnx'));
  // Broken until the child asks for the repair (an in-band request, so that the child decides
  // when the Hub changes); the child empties its Hub cache in between, so that only a second
  // fetch can find the repaired file.
  hub.addFile(kRepo, 'rmvpe.onnx', Buffer.from('not a model'), {
    serve(req, res) {
      if (!req.url.endsWith('?repair')) return false;
      hub.addFile(kRepo, 'rmvpe.onnx', good);
      res.writeHead(204);
      res.end();
      return true;
    },
  });
  const out = await runChild(hub, `(v, outcome) => {
    const object = v.VcModel.rvc();
    const first = await outcome(object.convertVoice(${JSON.stringify(tone)}, 'alto'));
    await fetch(process.env.HF_ENDPOINT + '/${kRepo}/resolve/main/rmvpe.onnx?repair');
    require('node:fs').rmSync(require('node:path').join(process.env.HOME, '.cache'), { recursive: true, force: true });
    const second = await outcome(object.convertVoice(${JSON.stringify(tone)}, 'alto'));
    return { first, second: second.value ? second.value.sampleRate : second };
  }`, 'repair');
  assert.equal(out.first.cls, 'VcModelLoadError', JSON.stringify(out.first));
  assert.equal(out.second, kVoiceRate);
  const repair = hub.requests.findIndex((r) => r.path.endsWith('?repair'));
  assert.deepEqual(fetched(hub.requests.slice(0, repair)), ['rmvpe.onnx']);
  assert.deepEqual(fetched(hub.requests.slice(repair)), ['rmvpe.onnx', 'hubert_base.pt']);
});

test('two concurrent first conversions load the base models once', async (t) => {
  const hub = await serveAssets(t);
  const out = await runChild(hub, `(v, outcome) => {
    const object = v.RvcBackend.create();
    const results = await Promise.all([0, 1].map(() => object.convertVoice(${JSON.stringify(tone)}, 'alto')));
    return results.map((result) => result.sampleRate);
  }`, 'concurrent');
  assert.deepEqual(out, [kVoiceRate, kVoiceRate]);
  assert.deepEqual(fetched(hub.requests), ['rmvpe.onnx', 'hubert_base.pt']);
});

test('an empty source fails before any fetch, and an unknown voice before an empty source', async (t) => {
  const hub = await serveAssets(t);
  const out = await runChild(hub, `(v, outcome) => {
    const out = [];
    for (const object of [v.RvcBackend.create(), v.VcModel.rvc()]) {
      out.push(await outcome(object.convertVoice(${JSON.stringify(silence)}, 'alto')));
      out.push(await outcome(object.convertVoice(${JSON.stringify(silence)}, 'nobody')));
      out.push(await outcome(object.streamConvertPcm(new Float32Array(0), 'alto', () => { throw new Error('no chunk expected'); })));
    }
    return out;
  }`, 'empty');
  for (let i = 0; i < 2; i++) {
    const [empty, unknown, stream] = out.slice(3 * i, 3 * i + 3);
    assert.deepEqual(empty, { cls: 'VcConversionError', message: 'voice conversion failed: source audio is empty' });
    assert.equal(unknown.cls, 'VcVoiceNotFoundError');
    assert.ok(unknown.message.startsWith('target voice not found: nobody: directory '), unknown.message);
    assert.deepEqual(stream, {});  // resolved with undefined, no chunk
  }
  assert.deepEqual(fetched(hub.requests), []);
});

test('a stream of two blocks and a remainder gives three chunks, the last one final', async (t) => {
  const hub = await serveAssets(t);
  const out = await runChild(hub, `(v, outcome) => {
    const samples = Float32Array.from({ length: 2 * 32000 + 100 }, (_, i) => 0.25 * Math.sin(2 * Math.PI * 220 * i / 16000));
    const chunks = [];
    const done = await outcome(v.VcModel.rvc().streamConvertPcm(samples, 'alto',
      (chunk) => chunks.push([chunk.samples.length, chunk.isFinal, chunk.samples.every(Number.isFinite)])));
    return { done, chunks };
  }`, 'stream');
  assert.deepEqual(out.done, {});
  assert.deepEqual(out.chunks.map(([, isFinal, finite]) => [isFinal, finite]), [[false, true], [false, true], [true, true]]);
  const [first, second, last] = out.chunks.map(([length]) => length);
  assert.equal(first, second);
  // The remainder of 100 samples at 16 kHz, at the voice's rate.
  assert.equal(last, Math.floor(100 * kVoiceRate / 16000));
});
