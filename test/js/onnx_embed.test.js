'use strict';
// EmbedProvider, TractEmbedModel and the static EmbeddingModel.embed over tiny ONNX encoders
// written by the fixture into a temporary cache: names and defaults, the creation failures in
// the order the files are needed, pooling and normalisation against a JavaScript reference, the
// output shapes the embedder accepts or refuses, and chunking. HF_ENDPOINT points at a closed
// loopback port, so a file that is not in the cache fails to download and nothing is fetched;
// the one test of the downloads themselves serves a fake Hub to a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, freePort } = require('./helpers');
const { startFakeHub } = require('./fake_hub');
const { writeTinyOnnxEmbedder, onnxTokenIds, onnx } = require('./fixtures/local_models');

const v = require(addonPath);
const { EmbedProvider, TractEmbedModel, EmbeddingModel } = v;

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-onnx-'));
const cacheDir = (name) => fs.mkdtempSync(path.join(top, `${name}-`));
const defaultRoot = path.join(top, 'default');

test.before(async () => {
  const closed = await freePort();
  process.env.HF_ENDPOINT = `http://127.0.0.1:${closed}`;
  process.env.HOME = path.join(top, 'home');
  process.env.VORNEK_CACHE_DIR = defaultRoot;
  writeTinyOnnxEmbedder(path.join(defaultRoot, 'models'), 'BGESmallENV15');
});
test.after(() => fs.rmSync(top, { recursive: true, force: true }));

// The message of `EmbedProvider.create(options)` in a fresh node whose HF_ENDPOINT is `endpoint`
// (creation blocks its thread, so the fake Hub must be served by another process's loop).
async function createInChild(endpoint, options) {
  const script = `const v = require(${JSON.stringify(addonPath)});
    try { v.EmbedProvider.create(${JSON.stringify(options)}); console.log('created'); }
    catch (e) { console.log(e.message); }`;
  const child = spawn(process.execPath, ['-e', script], {
    env: { PATH: process.env.PATH, HF_ENDPOINT: endpoint, HOME: path.join(top, 'home') }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (data) => (out += data));
  await new Promise((resolve) => child.on('close', resolve));
  return out.trim();
}

// A plain Error of the binding, not one of the module's typed classes.
const plain = (message) => (e) => {
  assert.equal(Object.getPrototypeOf(e), Error.prototype, `${e.name}: ${e.message}`);
  assert.equal(e.code, 'GenericFailure');
  if (message instanceof RegExp) assert.match(e.message, message);
  else assert.equal(e.message, message);
  return true;
};

// What the embedder must answer for `texts`: each text's token states pooled by first token or
// masked mean over its own tokens (at most 512), then scaled to unit length.
function reference(model, texts) {
  const known = new Map();
  const state = (id) => known.get(id) ?? known.set(id, model.tokenState(id, 1, 0)).get(id);
  return texts.map((text) => {
    const ids = onnxTokenIds(text).slice(0, 512);
    const states = ids.map(state);
    const pooled = model.clsPooling
      ? states[0]
      : states[0].map((_, h) => states.reduce((sum, s) => sum + s[h], 0) / states.length);
    const norm = Math.sqrt(pooled.reduce((sum, x) => sum + x * x, 0));
    return pooled.map((x) => x / norm);
  });
}

function assertClose(actual, expected) {
  assert.equal(actual.length, expected.length);
  for (const [i, vector] of actual.entries()) {
    assert.equal(vector.length, expected[i].length, `vector ${i}`);
    const worst = Math.max(...vector.map((x, h) => Math.abs(x - expected[i][h])));
    assert.ok(worst <= 1e-5, `vector ${i} differs by ${worst}`);
    const norm = Math.sqrt(vector.reduce((sum, x) => sum + x * x, 0));
    assert.ok(Math.abs(norm - 1) <= 1e-5, `vector ${i} has norm ${norm}`);
  }
}

// Texts of different lengths, so that a batch pads; one of 700 words, cut to 512 tokens.
const TEXTS = ['The cat sat on the mat.', 'a dog', 'Red bird, blue bird and a zebra runs fast.',
  'small', 'the big slow dog sat on a red mat'];
const LONG = Array(700).fill('cat').join(' ');

test('create chooses the default row, folds the case of names and refuses any other name', () => {
  for (const options of [undefined, null, {}, { modelName: 'bgesmallenv15' }, { modelName: 'BGESMALLENV15' },
    { showDownloadProgress: true }, { showDownloadProgress: false }]) {
    const provider = EmbedProvider.create(options);
    assert.equal(provider.modelId, 'Xenova/bge-small-en-v1.5');
    assert.equal(provider.dimensions, 384);
  }
  assert.equal(EmbedProvider.create().modelId, TractEmbedModel.create().modelId);
  for (const name of ['BGESmallENV1.5', '', 'BAAI/bge-m3', ' BGESmallENV15', 'BGE-Small-EN-V15']) {
    assert.throws(() => EmbedProvider.create({ modelName: name }), plain(`unknown tract embed model: ${name}`));
    assert.throws(() => TractEmbedModel.create({ modelName: name }), plain(`unknown tract embed model: ${name}`));
    assert.throws(() => EmbeddingModel.embed({ modelName: name }), plain(`unknown tract embed model: ${name}`));
  }
  assert.throws(() => EmbedProvider.create({ showDownloadProgress: 'yes' }),
    { message: / on JsEmbedOptions\.showDownloadProgress$/ });
  assert.throws(() => TractEmbedModel.create({ maxBatchSize: 'two' }), { message: / on JsTractOptions\.maxBatchSize$/ });
  // modelName is read first.
  assert.throws(() => EmbedProvider.create({ modelName: 3, cacheDir: 4 }), { message: / on JsEmbedOptions\.modelName$/ });
  assert.throws(() => new EmbedProvider(), { message: 'Class contains no `constructor`, can not new it!' });
  assert.throws(() => new TractEmbedModel(), { message: 'Class contains no `constructor`, can not new it!' });
});

test('creation fails at the first file it lacks or cannot read, in the order the files are used', () => {
  const dir = cacheDir('files');
  const create = () => EmbedProvider.create({ modelName: 'AllMiniLML6V2', cacheDir: dir });
  const init = (detail) => plain(new RegExp(`^tract model init failed: ${detail}`));
  assert.throws(create, init('failed to download model\\.onnx: failed to download model: '));
  const model = writeTinyOnnxEmbedder(dir, 'AllMiniLML6V2');
  fs.rmSync(model.tokenizerPath);
  assert.throws(create, init('failed to download tokenizer\\.json: failed to download model: '));
  fs.writeFileSync(model.tokenizerPath, '{"model": ');
  assert.throws(create, init('tokenizer load failed: '));
  writeTinyOnnxEmbedder(dir, 'AllMiniLML6V2');
  fs.writeFileSync(model.modelPath, 'not an onnx graph');
  assert.throws(create, init('onnx parse failed: '));
  writeTinyOnnxEmbedder(dir, 'AllMiniLML6V2');
  assert.equal(create().modelId, 'Qdrant/all-MiniLM-L6-v2-onnx');
});

test('first-token and mean pooling match the reference, in one run or in chunks', async () => {
  for (const name of ['BGESmallENV15', 'AllMiniLML6V2']) {
    const dir = cacheDir(name);
    const model = writeTinyOnnxEmbedder(dir, name);
    const texts = [...TEXTS, LONG];
    const expected = reference(model, texts);
    for (const maxBatchSize of [undefined, 2, 0]) {
      const provider = EmbedProvider.create({ modelName: name, cacheDir: dir, maxBatchSize });
      assert.equal(provider.modelId, model.repoId);
      const vectors = await provider.embed(texts);
      assertClose(vectors, expected);
    }
  }
});

test('the graph declares two or three token inputs; a rank-2 output passes through', async () => {
  const dir = cacheDir('shapes');
  const cases = [
    [{ inputs: 2 }, 384],
    [{ inputs: 3 }, 384],
    // The first token's state, of any width, is the vector.
    [{ rank: 2, hidden: 16 }, 16],
  ];
  for (const [shape, width] of cases) {
    const model = writeTinyOnnxEmbedder(dir, 'AllMiniLML6V2', shape);
    const vectors = await EmbedProvider.create({ modelName: 'AllMiniLML6V2', cacheDir: dir }).embed(TEXTS);
    const expected = shape.rank === 2 ? reference({ ...model, clsPooling: true }, TEXTS) : reference(model, TEXTS);
    assert.equal(vectors[0].length, width);
    assertClose(vectors, expected);
  }
});

test('outputs the embedder cannot pool fail the call, and an empty list answers without a run', async () => {
  const cases = [
    [{ hidden: 8 }, 'tract embed failed: model output hidden size 8 != expected dim 384'],
    [{ rank: 4 }, 'tract embed failed: unexpected output rank 4, expected 2 or 3'],
    [{ inputs: 1 }, 'tract embed failed: tract run failed: 2 inputs given, the graph declares 1'],
  ];
  for (const [shape, message] of cases) {
    const dir = cacheDir('refused');
    writeTinyOnnxEmbedder(dir, 'BGESmallENV15', shape);
    const provider = EmbedProvider.create({ cacheDir: dir, maxBatchSize: 2 });
    await assert.rejects(provider.embed(TEXTS), plain(message));
    assert.deepEqual(await provider.embed([]), []);
    const model = TractEmbedModel.create({ cacheDir: dir });
    await assert.rejects(model.embed(['a cat']), plain(message));
    assert.deepEqual(await model.embed([]), { embeddings: [], model: 'Xenova/bge-small-en-v1.5' });
  }
});

test('TractEmbedModel and EmbeddingModel.embed give the same vectors in their own result forms', async () => {
  const dir = cacheDir('forms');
  writeTinyOnnxEmbedder(dir, 'AllMiniLML6V2');
  const options = { modelName: 'AllMiniLML6V2', cacheDir: dir };
  const vectors = await EmbedProvider.create(options).embed(TEXTS);
  const result = await TractEmbedModel.create(options).embed(TEXTS);
  assert.deepEqual(Object.keys(result), ['embeddings', 'model']);
  assert.deepEqual(result, { embeddings: vectors, model: 'Qdrant/all-MiniLM-L6-v2-onnx' });

  const model = EmbeddingModel.embed(options);
  assert.ok(model instanceof EmbeddingModel);
  assert.equal(model.modelId, 'Qdrant/all-MiniLM-L6-v2-onnx');
  assert.equal(model.dimensions, 384);
  const response = await model.embed(TEXTS);
  assert.deepEqual(response.embeddings, vectors);
  assert.equal(response.model, 'Qdrant/all-MiniLM-L6-v2-onnx');

  const provider = EmbedProvider.create(options);
  assert.throws(() => provider.embed('a cat'));
  assert.throws(() => provider.embed(['a cat', 3]));
});

test('downloads fetch the model, tokenizer.json and the extra files in order, into the repository directory', async (ctx) => {
  const hub = await startFakeHub(ctx);
  const repo = 'BAAI/bge-m3';
  const files = ['onnx/model.onnx', 'tokenizer.json', 'onnx/model.onnx_data', 'onnx/Constant_7_attr__value'];
  for (const file of files.filter((f) => f !== 'tokenizer.json')) hub.addFile(repo, file, Buffer.from(`bytes of ${file}`));
  const dir = cacheDir('hub');
  const options = { modelName: 'bgem3', cacheDir: dir };
  const fetched = () => hub.requests.filter((r) => r.server === 'hub').map((r) => r.path.replace(`/${repo}/resolve/main/`, ''));

  // The model file stays cached when tokenizer.json fails; the next attempt fetches the rest.
  assert.match(await createInChild(hub.endpoint, options),
    /^tract model init failed: failed to download tokenizer\.json: failed to download model: /);
  assert.deepEqual([...new Set(fetched())], ['onnx/model.onnx', 'tokenizer.json']);
  hub.requests.length = 0;
  hub.addFile(repo, 'tokenizer.json', Buffer.from(onnx.tokenizerJson()));
  assert.match(await createInChild(hub.endpoint, options), /^tract model init failed: onnx parse failed: /);
  assert.deepEqual([...new Set(fetched())], files.slice(1));
  for (const file of files) {
    assert.ok(fs.statSync(path.join(dir, repo, file)).isFile(), file);
  }
});
