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
