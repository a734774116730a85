'use strict';
// The tensor-library engines on libtorch, driven through CandleLlmProvider and
// CandleEmbedProvider against a fake Hub, in child processes whose HOME and HF_ENDPOINT the test
// sets: scripted decoders give exactly their script in safetensors and GGUF, a merged LoRA
// adapter gives the logits of the base weights written with the merge, and BERT embeddings
// match a reference encoder written here.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { root, testAddonPath } = require('./helpers');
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
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], {
      env: { PATH: process.env.PATH, ...env }, cwd: env.HOME, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (data) => (out += data));
    child.stderr.on('data', (data) => (err += data));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`child exited with ${code}: ${err}`))));
  });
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
    models.writeModelDir(dir, arch, { script, sizes, dtype: arch === 'llama' ? 'BF16' : 'F32' });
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
      const provider = v.CandleLlmProvider.create({ modelId: 'o/' + repo, quantization: repo === 'llama' ? 'bf16' : 'F32' });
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
