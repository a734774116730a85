'use strict';
// The tensor foundation seen from JavaScript: the libtorch library stays out of `require` and
// is opened on first use, and the fixture writers of test/js/fixtures/tensor_models.js write
// files that the native readers read back as written.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, addonPath, testAddonPath } = require('./helpers');
const models = require('./fixtures/tensor_models');

const torchLibrary = path.join(root, 'build', 'vornek_torch.so');
const TORCH_MAPPED = /\/lib(torch|torch_cpu|c10)\.so/;

// Runs `body` (JavaScript text) in a fresh node and returns what it printed, as JSON.
function inChild(body) {
  const r = spawnSync(process.execPath, ['-e', body], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

const mappedTorch = `
  const torchObjects = () => require('node:fs').readFileSync('/proc/self/maps', 'utf8')
    .split('\\n').filter((line) => ${TORCH_MAPPED}.test(line)).length;`;

// The equivalent of comparing `require` time and memory with a build without libtorch: the
// addon names none of libtorch's objects among the libraries it needs, and after `require` the
// process has none of them mapped, so `require` loads exactly what it loaded before.
test('require maps no part of libtorch', () => {
  const elf = spawnSync('readelf', ['-d', addonPath], { encoding: 'utf8' });
  assert.equal(elf.status, 0, elf.stderr);
  const needed = elf.stdout.split('\n').filter((line) => line.includes('(NEEDED)'));
  assert.ok(needed.length > 0);
  assert.deepEqual(needed.filter((line) => /torch|c10/.test(line)), []);
  const got = inChild(`${mappedTorch}
    require(${JSON.stringify(addonPath)});
    console.log(JSON.stringify({ mapped: torchObjects() }));`);
  assert.deepEqual(got, { mapped: 0 });
});

test('the first use opens the libtorch library beside the addon', {
  skip: !fs.existsSync(torchLibrary) && 'this build has no libtorch library',
}, () => {
  const got = inChild(`${mappedTorch}
    const t = require(${JSON.stringify(testAddonPath)});
    const before = torchObjects();
    const gflops = t.torchGemmGflops(64, 2);
    console.log(JSON.stringify({ before, after: torchObjects(), gflops }));`);
  assert.equal(got.before, 0);
  assert.ok(got.after > 0);
  assert.ok(got.gflops > 0);
});

// CI runs the native tests only in its sanitizer builds, which leave the libtorch library out:
// these checks of its threads and variable store run there through the test addon.
test('torch threads follow the affinity mask; the variable store checks shapes', {
  skip: !fs.existsSync(torchLibrary) && 'this build has no libtorch library',
}, () => {
  const r = spawnSync('taskset', ['-c', '0-1', process.execPath, '-e', `
    const t = require(${JSON.stringify(testAddonPath)});
    console.log(JSON.stringify(t.torchThreads()));`], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), [2, 1]);

  const addon = require(testAddonPath);
  const run = (seed) => addon.torchVarStoreRun(
    seed,
    ['w', 'b', 'w', 'w'],
    [[2, 3], [3], [2, 3], [3, 2]],
    [-0.5, 0.25, 0, 0],
    [0.5, 0.25, 0, 0],
  );
  const [w, b, again, other] = run(42);
  assert.match(w, /^ok /);
  const values = w.slice(3).split(',').map(Number);
  assert.equal(values.length, 6);
  assert.ok(values.every((v) => v >= -0.5 && v < 0.5), w);
  assert.equal(b, 'ok 0.250000,0.250000,0.250000');
  assert.equal(again, w);
  assert.equal(other, "error variable 'w' has shape [2, 3], asked for with shape [3, 2]");
  assert.equal(run(42)[0], w);
  assert.notEqual(run(43)[0], w);
});

test('fixture writers write files the native readers read back', async (t) => {
  const addon = require(testAddonPath);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-tensor-fixtures-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  let bytes = 0;
  const sizeOf = (d) => {
    for (const name of fs.readdirSync(d)) bytes += fs.statSync(path.join(d, name)).size;
  };

  await t.test('each architecture, with config.json, tokenizer.json and its weights', () => {
    for (const arch of ['llama', 'qwen2', 'mistral', 'bert']) {
      const modelDir = path.join(dir, arch);
      const { config, tensors } = models.writeModelDir(modelDir, arch, { seed: 3 });
      sizeOf(modelDir);
      const written = JSON.parse(fs.readFileSync(path.join(modelDir, 'config.json'), 'utf8'));
      assert.equal(written.model_type, arch);
      assert.equal(written.hidden_size, 8);
      assert.ok(fs.statSync(path.join(modelDir, 'tokenizer.json')).size > 0);
      const file = path.join(modelDir, 'model.safetensors');
      const entries = addon.safetensorsEntries(file);
      assert.ok(entries.includes('metadata format=pt'));
      for (const tensor of tensors) {
        assert.ok(entries.includes(`${tensor.name} F32 [${tensor.shape.join(',')}]`), tensor.name);
      }
      const first = tensors.find((x) => x.name.endsWith('q_proj.weight') || x.name.endsWith('query.weight'));
      assert.deepEqual(addon.safetensorsFloats(file, first.name), first.data.map(Math.fround));
      if (arch === 'qwen2') assert.ok(tensors.some((x) => x.name.endsWith('q_proj.bias')));
      if (arch !== 'bert') assert.equal(config.num_key_value_heads, 1);
    }
    const prefixed = models.modelTensors('bert', { bertPrefix: 'bert.' });
    assert.ok(prefixed.tensors.every((x) => x.name.startsWith('bert.')));
  });

  await t.test('16-bit dtypes round as the reader converts, and shards carry an index', () => {
    for (const dtype of ['F16', 'BF16']) {
      const modelDir = path.join(dir, `llama-${dtype}`);
      const { tensors } = models.writeModelDir(modelDir, 'llama', { dtype, shards: 2 });
      sizeOf(modelDir);
      const index = JSON.parse(
        fs.readFileSync(path.join(modelDir, 'model.safetensors.index.json'), 'utf8'),
      );
      const shards = [...new Set(Object.values(index.weight_map))].sort();
      assert.deepEqual(shards, ['model-00001-of-00002.safetensors', 'model-00002-of-00002.safetensors']);
      assert.equal(Object.keys(index.weight_map).length, tensors.length);
      const t0 = tensors[0];
      const got = addon.safetensorsFloats(path.join(modelDir, index.weight_map[t0.name]), t0.name);
      const step = dtype === 'F16' ? 2 ** -11 : 2 ** -8;
      t0.data.forEach((v, i) => {
        assert.ok(Math.abs(got[i] - v) <= Math.abs(v) * step + 2 ** -24, `${i}: ${got[i]} vs ${v}`);
      });
    }
  });

  await t.test('a PEFT adapter directory', () => {
    const adapterDir = path.join(dir, 'adapter');
    const { tensors } = models.writePeftAdapter(adapterDir, 'llama', { r: 4, alpha: 8 });
    sizeOf(adapterDir);
    const config = JSON.parse(fs.readFileSync(path.join(adapterDir, 'adapter_config.json'), 'utf8'));
    assert.equal(config.peft_type, 'LORA');
    assert.equal(config.r, 4);
    assert.equal(config.lora_alpha, 8);
    const entries = addon.safetensorsEntries(path.join(adapterDir, 'adapter_model.safetensors'));
    assert.equal(entries.length, tensors.length);
    assert.ok(entries.includes('base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight F32 [4,8]'));
    assert.ok(entries.includes('base_model.model.model.layers.1.self_attn.v_proj.lora_B.weight F32 [4,4]'));
  });

  await t.test('the llama as GGUF F32: same weights, q and k rows interleaved per head', () => {
    const model = models.modelTensors('llama', { seed: 5 });
    const file = path.join(dir, 'llama.gguf');
    models.writeLlamaGguf(file, model);
    bytes += fs.statSync(file).size;
    const read = (name) => {
      const values = addon.ggufFloats(file, name);
      const rank = values.pop();
      const shape = values.splice(values.length - rank, rank);
      return { shape, values };
    };
    const byName = Object.fromEntries(model.tensors.map((x) => [x.name, x]));
    const embed = read('token_embd.weight');
    assert.deepEqual(embed.shape, byName['model.embed_tokens.weight'].shape);
    assert.deepEqual(embed.values, byName['model.embed_tokens.weight'].data.map(Math.fround));
    // Head 0 of the query (head size 4): published rows 0-1 hold the first rotary half, 2-3 the
    // second; GGUF row 2i holds published row i, row 2i + 1 published row 2 + i.
    const q = byName['model.layers.0.self_attn.q_proj.weight'];
    const gq = read('blk.0.attn_q.weight');
    const row = (values, r) => values.slice(r * 8, r * 8 + 8);
    assert.deepEqual(row(gq.values, 0), row(q.data, 0).map(Math.fround));
    assert.deepEqual(row(gq.values, 1), row(q.data, 2).map(Math.fround));
    assert.deepEqual(row(gq.values, 2), row(q.data, 1).map(Math.fround));
    const k = byName['model.layers.0.self_attn.k_proj.weight'];
    const gk = read('blk.0.attn_k.weight');
    assert.deepEqual(gk.shape, [4, 8]);
    assert.deepEqual(row(gk.values, 1), row(k.data, 2).map(Math.fround));
    assert.deepEqual(row(gk.values, 3), row(k.data, 3).map(Math.fround));
    const v = byName['model.layers.1.self_attn.v_proj.weight'];
    assert.deepEqual(read('blk.1.attn_v.weight').values, v.data.map(Math.fround));
  });

  await t.test('a scripted decoder chains each scripted token to the next', () => {
    const { tensors } = models.modelTensors('qwen2', { script: { 10: 11, 11: 12, 12: 1758 } });
    const embed = tensors.find((x) => x.name === 'model.embed_tokens.weight').data;
    const head = tensors.find((x) => x.name === 'lm_head.weight').data;
    const hidden = 8;
    const logits = (token) => {
      const h = embed.slice(token * hidden, token * hidden + hidden);
      const out = [];
      for (let o = 0; o < head.length / hidden; o++) {
        out.push(h.reduce((sum, x, i) => sum + x * head[o * hidden + i], 0));
      }
      return out;
    };
    const argmax = (xs) => xs.indexOf(Math.max(...xs));
    assert.deepEqual([10, 11, 12].map((id) => argmax(logits(id))), [11, 12, 1758]);
    for (const x of tensors) {
      if (/(proj)\.weight$/.test(x.name)) assert.ok(x.data.every((y) => y === 0), x.name);
    }
    assert.throws(() => models.modelTensors('llama', {
      sizes: { hidden: 2, heads: 1, kvHeads: 1 }, script: { 1: 2, 2: 3, 3: 4 },
    }), /holds at most 2 tokens/);
  });

  // Everything the tests above wrote, which later tests write much the same of.
  assert.ok(bytes <= 1024 * 1024, `${bytes} bytes of fixtures`);
});
