'use strict';
// The tensor-library engines on libtorch, driven through CandleLlmProvider and
// CandleEmbedProvider against a fake Hub, in child processes whose HOME and HF_ENDPOINT the test
// sets, and through the test addon's logits of models built from local files: scripted decoders
// give exactly their script in safetensors and GGUF, a GGUF file the logits of its safetensors
// source, a merged LoRA adapter those of the base weights written with the merge, and BERT
// embeddings match a reference encoder written here.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, testAddonPath, jsonFromChild } = require('./helpers');
const { startFakeHub } = require('./fake_hub');
const models = require('./fixtures/tensor_models');

const torchLibrary = path.join(root, 'build', 'vornek_torch.so');
const skip = !fs.existsSync(torchLibrary) && 'this build has no libtorch library';
const t = require(testAddonPath);

// Runs `body` (the text of an async function taking the addon and the test addon) in a fresh
// node whose environment is exactly `env` (and PATH), answering what it returned.
function inChild(env, body) {
  const script = `
    const { addonPath, testAddonPath } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    (${body})(require(addonPath), require(testAddonPath)).then(
      (out) => process.stdout.write(JSON.stringify(out)),
      (error) => { console.error(error); process.exit(1); });`;
  return jsonFromChild(script, env, { cwd: env.HOME });
}

function tempDir(ctx, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  ctx.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Serves every file of `dir` as the repository `repo`.
function serveDir(hub, repo, dir) {
  for (const name of fs.readdirSync(dir)) {
    hub.addFile(repo, name, fs.readFileSync(path.join(dir, name)), { lfs: /\.(safetensors|gguf)$/.test(name) });
  }
}

const tokenizerFile = path.join(models.TOKENIZER_DATA, 'bpe_byte_level.json');
const tokenizer = t.tokenizerLoad(tokenizerFile);
const encode = (text) => t.tokenizerEncode(tokenizer, text);
const kEos = 1758;  // <|im_end|>, the fixtures' eos_token_id
const kGgufEos = 1756;  // <|endoftext|>, the first end token a GGUF engine finds in this tokenizer
const kAnswer = 'Hello world!';

// The prompts each engine builds for one user message "hi" (the templates of the engine).
const PROMPTS = {
  qwen2: '<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n',
  llama: '<s>[INST] hi [/INST] ',
  mistral: '<s>[INST] hi [/INST] ',
  gguf: '<|user|>\nhi\n<|end|>\n<|assistant|>\n',
};

// A script that answers kAnswer after the last token of any of the prompts, then `eos`.
function answerScript(eos = kEos) {
  const answer = encode(kAnswer);
  const script = new Map();
  for (const prompt of Object.values(PROMPTS)) script.set(encode(prompt).at(-1), answer[0]);
  answer.forEach((id, i) => {
    assert.ok(!script.has(id) || i === 0, `token ${id} of the answer ends a prompt`);
    script.set(id, answer[i + 1] ?? eos);
  });
  return { script, answerTokens: answer.length };
}

test('scripted decoders answer their script in safetensors and GGUF, then stop', { skip }, async (ctx) => {
  const hub = await startFakeHub(ctx);
  const home = tempDir(ctx, 'vornek-engine-home-');
  const { script, answerTokens } = answerScript();
  const sizes = { hidden: 16, heads: 2, kvHeads: 1 };
  for (const arch of ['qwen2', 'llama', 'mistral']) {
    const dir = tempDir(ctx, `vornek-${arch}-`);
    // BF16 files read into f32, and qwen2's weights in two shards.
    models.writeModelDir(dir, arch, { script, sizes, dtype: arch === 'llama' ? 'BF16' : 'F32', shards: arch === 'qwen2' ? 2 : 1 });
    serveDir(hub, `o/${arch}`, dir);
  }
  // The GGUF file and its safetensors twin hold the same weights, ending on the GGUF engine's
  // end token (the twin's configuration names it), so the two rotary layouts must agree.
  const ggufScript = answerScript(kGgufEos).script;
  const ggufDir = tempDir(ctx, 'vornek-gguf-');
  models.writeLlamaGguf(path.join(ggufDir, 'model.gguf'), models.modelTensors('llama', { script: ggufScript, sizes }));
  fs.copyFileSync(tokenizerFile, path.join(ggufDir, 'tokenizer.json'));
  serveDir(hub, 'o/gguf', ggufDir);
  const twinDir = tempDir(ctx, 'vornek-twin-');
  const twin = models.writeModelDir(twinDir, 'llama', { script: ggufScript, sizes });
  fs.writeFileSync(path.join(twinDir, 'config.json'), JSON.stringify({ ...twin.config, eos_token_id: kGgufEos }));
  serveDir(hub, 'o/twin', twinDir);

  const out = await inChild({ HF_ENDPOINT: hub.endpoint, HOME: home }, `async (v) => {
    const out = {};
    for (const repo of ['qwen2', 'llama', 'mistral', 'gguf', 'twin']) {
      const provider = v.CandleLlmProvider.create({ modelId: 'o/' + repo, quantization: { llama: 'bf16', mistral: 'f16' }[repo] ?? 'F32' });
      // The fixtures' 128 positions leave room for 32 new tokens after the prompt.
      const ask = () => provider.completeWithOptions([v.ChatMessage.user('hi')], { maxTokens: 32 });
      const r = await ask();
      const again = await ask();
      out[repo] = [r.content, r.finishReason, r.usage.promptTokens, r.usage.completionTokens, again.content];
    }
    return out;
  }`);
  for (const [repo, prompt] of Object.entries({ ...PROMPTS, twin: PROMPTS.llama })) {
    assert.deepEqual(out[repo], [kAnswer, 'stop', encode(prompt).length, answerTokens, kAnswer], repo);
  }
});

// ---- logits: rotary layouts, the cache, LoRA merges ------------------------------------------

const kSizes = { hidden: 16, heads: 4, kvHeads: 2, intermediate: 24, layers: 2 };
const kTokens = [5, 17, 300, 42, 1000, 7, 7, 64];

function assertClose(actual, expected, tolerance, what) {
  assert.equal(actual.length, expected.length, what);
  let worst = 0;
  for (let i = 0; i < actual.length; i++) worst = Math.max(worst, Math.abs(actual[i] - expected[i]));
  assert.ok(worst <= tolerance, `${what}: largest difference ${worst} > ${tolerance}`);
}

// A model directory with the given tensors (F32) and configuration; no tokenizer is needed for
// logits.
function writeTensorsDir(dir, { config, tensors }) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config));
  models.writeSafetensors(path.join(dir, 'model.safetensors'), tensors.map((t) => ({ ...t, dtype: 'F32' })));
  return dir;
}

const logits = (model, tokens, { adapters = [], stepwise = false } = {}) =>
  t.candleEngineLogits(model, adapters.map((a) => a.dir), adapters.map((a) => a.scale), tokens, stepwise);

test('a GGUF file and the safetensors it was written from give the same logits; the cache changes nothing', { skip }, (ctx) => {
  const dir = tempDir(ctx, 'vornek-logits-');
  const llama = models.modelTensors('llama', { seed: 3, sizes: kSizes });
  writeTensorsDir(path.join(dir, 'llama'), llama);
  models.writeLlamaGguf(path.join(dir, 'llama.gguf'), llama);
  const safetensors = logits(path.join(dir, 'llama'), kTokens);
  assert.equal(safetensors.length, llama.config.vocab_size);
  assert.ok(Math.max(...safetensors) - Math.min(...safetensors) > 0.1, 'random weights give distinct logits');
  // The GGUF rows are permuted for the interleaved rotary layout: only the matching rotation
  // gives the same numbers.
  assertClose(logits(path.join(dir, 'llama.gguf'), kTokens), safetensors, 1e-4, 'GGUF');
  for (const arch of ['llama', 'qwen2', 'mistral']) {
    const model = arch === 'llama' ? path.join(dir, 'llama')
      : writeTensorsDir(path.join(dir, arch), models.modelTensors(arch, { seed: 4, sizes: kSizes }));
    assertClose(logits(model, kTokens, { stepwise: true }), logits(model, kTokens), 1e-4, `${arch} stepwise`);
  }
  assertClose(logits(path.join(dir, 'llama.gguf'), kTokens, { stepwise: true }), safetensors, 1e-4, 'GGUF stepwise');
});

test('torch failures become the failing step\'s text', { skip }, (ctx) => {
  const dir = tempDir(ctx, 'vornek-failures-');
  const qwen2 = models.modelTensors('qwen2', { seed: 3, sizes: kSizes });
  const model = writeTensorsDir(path.join(dir, 'qwen2'), qwen2);
  assert.throws(() => logits(model, [qwen2.config.vocab_size + 5]),
    { message: /^candle LLM inference failed: forward pass failed: .*index out of range/s });
  const wide = writeTensorsDir(path.join(dir, 'wide'), { ...qwen2, config: { ...qwen2.config, intermediate_size: 32 } });
  assert.throws(() => logits(wide, kTokens), {
    message: 'candle LLM model load failed: qwen2::Model::new failed: weight ' +
      "'model.layers.0.mlp.gate_proj.weight' has shape [24, 16], the model needs [32, 16]",
  });
  const missing = writeTensorsDir(path.join(dir, 'missing'), {
    ...qwen2, tensors: qwen2.tensors.filter((x) => x.name !== 'lm_head.weight'),
  });
  assert.throws(() => logits(missing, kTokens),
    { message: 'candle LLM model load failed: qwen2::Model::new failed: cannot find tensor lm_head.weight' });
});

// W + scaling · B · A for every pair of the adapter, in place on `tensors`.
function mergeInto(tensors, adapterTensors, scaling) {
  const byName = new Map(tensors.map((t) => [t.name, t]));
  for (const a of adapterTensors.filter((x) => x.name.endsWith('.lora_A.weight'))) {
    const b = adapterTensors.find((x) => x.name === a.name.replace('lora_A', 'lora_B'));
    const base = byName.get(a.name.replace('base_model.model.', '').replace('.lora_A.weight', '.weight'));
    const [r, inner] = a.shape;
    const out = b.shape[0];
    for (let o = 0; o < out; o++) {
      for (let i = 0; i < inner; i++) {
        let sum = 0;
        for (let k = 0; k < r; k++) sum += b.data[o * r + k] * a.data[k * inner + i];
        base.data[o * inner + i] += scaling * sum;
      }
    }
  }
}

test('LoRA adapters merge as W + scale·B·A at load: one, two summed, and scale 0 as the base', { skip }, (ctx) => {
  const dir = tempDir(ctx, 'vornek-lora-');
  const base = writeTensorsDir(path.join(dir, 'base'), models.modelTensors('llama', { seed: 5, sizes: kSizes }));
  const first = { dir: path.join(dir, 'a1'), scale: 0.75 };
  const second = { dir: path.join(dir, 'a2'), scale: 1.5 };
  // r 2, alpha 4: scaling 2 × the adapter's scale; r 4, alpha 4: 1 ×.
  const a1 = models.writePeftAdapter(first.dir, 'llama', { seed: 6, sizes: kSizes });
  const a2 = models.writePeftAdapter(second.dir, 'llama', {
    seed: 7, r: 4, alpha: 4, sizes: kSizes, targetModules: ['q_proj', 'k_proj', 'down_proj'],
  });
  const merged = (terms) => {
    const model = models.modelTensors('llama', { seed: 5, sizes: kSizes });
    for (const [adapter, scaling] of terms) mergeInto(model.tensors, adapter.tensors, scaling);
    return writeTensorsDir(path.join(dir, `merged-${terms.length}`), model);
  };
  assertClose(logits(base, kTokens, { adapters: [first] }), logits(merged([[a1, 1.5]]), kTokens), 1e-5, 'one adapter');
  assertClose(logits(base, kTokens, { adapters: [first, second] }),
    logits(merged([[a1, 1.5], [a2, 1.5]]), kTokens), 1e-5, 'two adapters');
  assert.deepEqual(logits(base, kTokens, { adapters: [{ ...first, scale: 0 }] }), logits(base, kTokens));
  const unmerged = logits(base, kTokens);
  const delta = logits(base, kTokens, { adapters: [first] }).map((x, i) => Math.abs(x - unmerged[i]));
  assert.ok(Math.max(...delta) > 1e-3, 'the adapter changes the logits');
});

// ---- BERT embeddings -------------------------------------------------------------------------

// erf to 1.5e-7 (Abramowitz and Stegun 7.1.26): enough for a cosine of 0.9999.
function erf(x) {
  const s = Math.sign(x);
  const a = Math.abs(x);
  const k = 1 / (1 + 0.3275911 * a);
  const y = 1 - ((((1.061405429 * k - 1.453152027) * k + 1.421413741) * k - 0.284496736) * k + 0.254829592) * k * Math.exp(-a * a);
  return s * y;
}

// The mean-pooled, unit-length sentence vector of one text's ids, computed here from the
// fixture's weights: the published BERT encoder, written out plainly.
function referenceEmbedding({ config, tensors }, ids) {
  const w = Object.fromEntries(tensors.map((x) => [x.name, x.data]));
  const h = config.hidden_size;
  const heads = config.num_attention_heads;
  const d = h / heads;
  const dense = (rows, name, out) => rows.map((row) => Array.from({ length: out }, (_, o) => {
    let sum = w[`${name}.bias`][o];
    for (let i = 0; i < row.length; i++) sum += w[`${name}.weight`][o * row.length + i] * row[i];
    return sum;
  }));
  const norm = (rows, name) => rows.map((row) => {
    const mean = row.reduce((a, b) => a + b, 0) / h;
    const variance = row.reduce((a, b) => a + (b - mean) ** 2, 0) / h;
    return row.map((v, i) => ((v - mean) / Math.sqrt(variance + config.layer_norm_eps)) * w[`${name}.weight`][i] + w[`${name}.bias`][i]);
  });
  const add = (a, b) => a.map((row, t) => row.map((v, i) => v + b[t][i]));
  let x = ids.map((id, pos) => Array.from({ length: h }, (_, i) => w['embeddings.word_embeddings.weight'][id * h + i] +
    w['embeddings.position_embeddings.weight'][pos * h + i] + w['embeddings.token_type_embeddings.weight'][i]));
  x = norm(x, 'embeddings.LayerNorm');
  for (let l = 0; l < config.num_hidden_layers; l++) {
    const p = `encoder.layer.${l}`;
    const q = dense(x, `${p}.attention.self.query`, h);
    const k = dense(x, `${p}.attention.self.key`, h);
    const v = dense(x, `${p}.attention.self.value`, h);
    const context = x.map(() => new Array(h).fill(0));
    for (let head = 0; head < heads; head++) {
      for (let i = 0; i < ids.length; i++) {
        const scores = ids.map((_, j) => {
          let dot = 0;
          for (let e = 0; e < d; e++) dot += q[i][head * d + e] * k[j][head * d + e];
          return dot / Math.sqrt(d);
        });
        const top = Math.max(...scores);
        const weights = scores.map((s) => Math.exp(s - top));
        const total = weights.reduce((a, b) => a + b, 0);
        for (let j = 0; j < ids.length; j++) {
          for (let e = 0; e < d; e++) context[i][head * d + e] += (weights[j] / total) * v[j][head * d + e];
        }
      }
    }
    x = norm(add(x, dense(context, `${p}.attention.output.dense`, h)), `${p}.attention.output.LayerNorm`);
    const inner = dense(x, `${p}.intermediate.dense`, config.intermediate_size)
      .map((row) => row.map((v) => 0.5 * v * (1 + erf(v / Math.SQRT2))));
    x = norm(add(x, dense(inner, `${p}.output.dense`, h)), `${p}.output.LayerNorm`);
  }
  const pooled = new Array(h).fill(0).map((_, i) => x.reduce((a, row) => a + row[i], 0) / x.length);
  const length = Math.hypot(...pooled);
  return pooled.map((v) => v / length);
}

const dot = (a, b) => a.reduce((sum, v, i) => sum + v * b[i], 0);

const kWordpiece = t.tokenizerLoad(path.join(models.TOKENIZER_DATA, 'wordpiece.json'));

test('BERT embeddings: unit vectors of the hidden width, independent of their batch, as the reference encoder gives', { skip }, async (ctx) => {
  const hub = await startFakeHub(ctx);
  const home = tempDir(ctx, 'vornek-bert-home-');
  const sizes = { hidden: 16, heads: 2, intermediate: 32, layers: 2 };
  const plainDir = tempDir(ctx, 'vornek-bert-');
  const bert = models.writeModelDir(plainDir, 'bert', { seed: 8, sizes });
  serveDir(hub, 'o/bert', plainDir);
  // A checkpoint saved with a task head keeps the encoder's weights under "bert.".
  const prefixedDir = tempDir(ctx, 'vornek-bert-prefixed-');
  models.writeModelDir(prefixedDir, 'bert', { seed: 8, sizes, bertPrefix: 'bert.' });
  serveDir(hub, 'o/bert-prefixed', prefixedDir);

  const short = 'the cat sat';
  const long = 'a much longer sentence about the weather, the sea and what the cat did all day';
  const out = await inChild({ HF_ENDPOINT: hub.endpoint, HOME: home }, `async (v) => {
    const provider = await v.CandleEmbedProvider.create({ modelId: 'o/bert' });
    const prefixed = await v.CandleEmbedProvider.create({ modelId: 'o/bert-prefixed' });
    return {
      dimensions: provider.dimensions,
      alone: await provider.embed([${JSON.stringify(short)}]),
      batched: await provider.embed([${JSON.stringify(short)}, ${JSON.stringify(long)}, ${JSON.stringify(short)}]),
      prefixed: await prefixed.embed([${JSON.stringify(short)}]),
    };
  }`);
  assert.equal(out.dimensions, 16);
  for (const vector of [...out.alone, ...out.batched]) {
    assert.equal(vector.length, 16);
    assert.ok(Math.abs(Math.hypot(...vector) - 1) < 1e-5);
  }
  // Rows of one batch are not bit-identical: the encoder's projections are one float32 GEMM over
  // every row of the batch, and which of the BLAS's micro-kernels computes a row (a full block of
  // M or the narrower ones of the last, partial block) depends on where the row lies, and those
  // kernels order or fuse their multiply-adds differently (seen with OpenBLAS's Haswell and Zen
  // kernels; its Prescott and Sandybridge ones happen to agree). A sum of 16 or 32 products then
  // differs by a unit in the last place (float32: 3e-8 at 0.3), which two layers and their norms
  // keep within a few units: 1e-6 on a unit vector is some 30 units at its largest elements, and
  // far below what another text moves.
  assertClose(out.batched[2], out.batched[0], 1e-6, 'the same text at two rows of one batch');
  assertClose(out.batched[0], out.alone[0], 1e-5, 'a short text batched with a long one');
  // Another load of the same weights computes exactly the same: each weight is copied into torch's
  // own 64-byte-aligned storage at load, and every kernel picks its path from the shapes and the
  // thread count, never from where the weights happen to lie.
  assert.deepEqual(out.prefixed, out.alone);
  assert.ok(dot(out.batched[0], out.batched[1]) < 0.99, 'different texts give different vectors');
  const [shortIds, longIds] = t.tokenizerEncodeBatch(kWordpiece, [short, long]);
  assert.ok(longIds.length > shortIds.length + 5);
  for (const [vector, ids] of [[out.alone[0], shortIds], [out.batched[1], longIds]]) {
    const cosine = dot(vector, referenceEmbedding(bert, ids));
    assert.ok(cosine >= 0.9999, `cosine ${cosine} to the reference encoder`);
  }
});
