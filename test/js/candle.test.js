'use strict';
// CandleLlmProvider, CandleInferenceResult and CandleEmbedProvider, the tensor-library model
// classes, over scripted engines: what create accepts and refuses, the slot's life cycle, the
// error classes each member rejects with, and loads against a fake Hub (in child processes whose
// HOME and HF_ENDPOINT the test sets) that fetch the repository's files and then fail, for want
// of an engine or because the weights served are no safetensors file. The real engines are in
// candle_engine.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, addonPath, jsonFromChild } = require('./helpers');
const { startFakeHub } = require('./fake_hub');

const v = require(addonPath);
const { CandleLlmProvider, CandleInferenceResult, CandleEmbedProvider, ChatMessage } = v;

// A build without the libtorch library (the sanitizer builds) has no engine to build with; one
// with it reads the fetched weights, which are no safetensors file here.
const hasTorch = fs.existsSync(path.join(root, 'build', 'vornek_torch.so'));
const kNoEngine = hasTorch
  ? /^candle LLM model load failed: safetensors mmap failed: safetensors file \/.*\/model\.safetensors: 7 bytes, too short for the header length$/
  : /^candle LLM engine not available: compile with the `engine` feature$/;
const kNoEmbedEngine = hasTorch
  ? /^candle embed model load failed: failed to load model weights: safetensors file \/.*\/model\.safetensors: 7 bytes, too short for the header length$/
  : /^candle embed engine not available: compile with the `engine` feature$/;

// Runs `body` (the text of an async function taking the addon) in a fresh node whose
// environment is exactly `env` (and PATH), answering what it returned.
function inChild(env, body) {
  const script = `
    const { addonPath } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const v = require(addonPath);
    (${body})(v).then((out) => process.stdout.write(JSON.stringify(out)),
      (error) => { console.error(error); process.exit(1); });`;
  return jsonFromChild(script, env, { cwd: env.HOME });
}

// A plain Error of the binding, not one of the module's typed classes.
const plain = (message) => (e) => {
  assert.equal(Object.getPrototypeOf(e), Error.prototype, `${e.name}: ${e.message}`);
  assert.equal(e.code, 'GenericFailure');
  assert.equal(e.message, message);
  return true;
};

test('CandleLlmProvider.create checks its options at once and fetches nothing', () => {
  assert.equal(CandleLlmProvider.create().modelId, 'candle-local');
  assert.equal(CandleLlmProvider.create(null).modelId, 'candle-local');
  assert.equal(CandleLlmProvider.create({ modelId: 'org/model', quantization: 'anything' }).modelId, 'org/model');
  const refused = [
    [{ modelId: '' }, 'model_id must not be empty when specified'],
    [{ modelId: '', device: '' }, 'model_id must not be empty when specified'],
    [{ modelId: 'o/m', device: '' }, 'device must not be empty when specified'],
  ];
  for (const [options, text] of refused) {
    assert.throws(() => CandleLlmProvider.create(options), plain(`candle LLM invalid options: ${text}`));
  }
  assert.throws(() => CandleLlmProvider.create({ modelId: 3 }), { message: / on JsCandleLlmOptions\.modelId$/ });
  // contextLength is read before cacheDir.
  assert.throws(() => CandleLlmProvider.create({ contextLength: 'x', cacheDir: 3 }),
    { message: / on JsCandleLlmOptions\.contextLength$/ });
  assert.throws(() => new CandleLlmProvider(), { message: 'Class contains no `constructor`, can not new it!' });
  const provider = CandleLlmProvider.create({ modelId: 'o/m' });
  assert.throws(() => { 'use strict'; provider.modelId = 'x'; }, TypeError);
  assert.equal(provider.modelId, 'o/m');
});

test('without a model id the slot stays empty and every member says why in its own form', async () => {
  const provider = CandleLlmProvider.create();
  assert.equal(await provider.isLoaded(), false);
  assert.equal(await provider.memoryBytes(), null);
  assert.equal(await provider.unload(), undefined);
  const text = 'candle LLM invalid options: model_id is required for engine init';
  await assert.rejects(provider.load(), plain(text));
  assert.equal(await provider.isLoaded(), false);
  const typed = (e) => e instanceof v.ProviderError && e.provider === 'candle-llm' &&
    e.message === `candle-llm error: ${text}`;
  await assert.rejects(provider.complete([ChatMessage.user('hi')]), typed);
  await assert.rejects(provider.completeWithOptions([ChatMessage.user('hi')], { maxTokens: 3 }), typed);
  let chunks = 0;
  await assert.rejects(provider.stream([ChatMessage.user('hi')], () => chunks++), typed);
  assert.equal(chunks, 0);
  // Messages are converted before any promise exists, and before onChunk is looked at.
  const recover = { message: 'Failed to recover `JsChatMessage` type from napi value' };
  assert.throws(() => provider.complete([{ role: 'user', content: 'hi' }]), recover);
  assert.throws(() => provider.stream([{ role: 'user', content: 'hi' }], 5), recover);
});

test('CandleInferenceResult holds what it was built from', () => {
  const result = new CandleInferenceResult('text', 3, 5, 0.25);
  assert.deepEqual([result.content, result.promptTokens, result.completionTokens, result.totalTimeSecs],
    ['text', 3, 5, 0.25]);
  assert.throws(() => new CandleInferenceResult('text'), { message: /u32/ });
  assert.throws(() => { 'use strict'; result.content = 'x'; }, TypeError);
});

test('CandleEmbedProvider.create refuses bad options before loading', async () => {
  const refused = [
    [{ modelId: '' }, 'model_id must not be empty when specified'],
    [{ modelId: '', device: '' }, 'device must not be empty when specified'],
    [{ revision: '' }, 'revision must not be empty when specified'],
    [{ device: 'CPU' }, 'unrecognised device specifier: CPU'],
    [{ device: 'cuda:x' }, 'invalid CUDA device ordinal: invalid digit found in string'],
  ];
  for (const [options, text] of refused) {
    await assert.rejects(CandleEmbedProvider.create(options), plain(`candle embed invalid options: ${text}`));
  }
  assert.throws(() => CandleEmbedProvider.create({ revision: 5 }), { message: / on JsCandleEmbedOptions\.revision$/ });
  assert.throws(() => new CandleEmbedProvider(), { message: 'Class contains no `constructor`, can not new it!' });
});

test('loads fetch the repository through the Hub, then fail for want of an engine or of weights', async (ctx) => {
  const hub = await startFakeHub(ctx);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-candle-home-'));
  ctx.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const config = JSON.stringify({
    model_type: 'qwen2', vocab_size: 8, hidden_size: 8, intermediate_size: 16, num_hidden_layers: 1,
    num_attention_heads: 2, num_key_value_heads: 1, max_position_embeddings: 64, rope_theta: 10000.0,
    rms_norm_eps: 1e-6,
  });
  const tokenizer = JSON.stringify({
    version: '1.0', truncation: null, padding: null, added_tokens: [], normalizer: null,
    pre_tokenizer: { type: 'Whitespace' }, post_processor: null, decoder: null,
    model: { type: 'WordPiece', unk_token: '[UNK]', continuing_subword_prefix: '##', max_input_chars_per_word: 100,
      vocab: { '[UNK]': 0, hi: 1 } },
  });
  hub.addFile('o/llm', 'config.json', Buffer.from(config));
  hub.addFile('o/llm', 'tokenizer.json', Buffer.from(tokenizer));
  hub.addFile('o/llm', 'model.safetensors', Buffer.from('weights'), { lfs: true });
  const bert = JSON.stringify({
    vocab_size: 8, hidden_size: 4, num_hidden_layers: 1, num_attention_heads: 1, intermediate_size: 8,
    hidden_act: 'gelu', hidden_dropout_prob: 0.1, max_position_embeddings: 16, type_vocab_size: 2,
    initializer_range: 0.02, layer_norm_eps: 1e-12, pad_token_id: 0,
  });
  hub.addFile('o/bert', 'config.json', Buffer.from(bert));
  hub.addFile('o/bert', 'tokenizer.json', Buffer.from(tokenizer));
  hub.addFile('o/bert', 'model.safetensors', Buffer.from('weights'));

  const out = await inChild({ HF_ENDPOINT: hub.endpoint, HOME: home }, `async (v) => {
    const provider = v.CandleLlmProvider.create({ modelId: 'o/llm' });
    const failures = [];
    for (const attempt of [1, 2]) {
      try { await provider.load(); } catch (e) { failures.push([e.constructor === Error, e.message]); }
    }
    let completion;
    try { await provider.complete([v.ChatMessage.user('hi')]); } catch (e) { completion = [e.name, e.provider, e.message]; }
    let embed;
    try { await v.CandleEmbedProvider.create({ modelId: 'o/bert' }); } catch (e) { embed = [e.constructor === Error, e.message]; }
    return { failures, loaded: await provider.isLoaded(), completion, embed };
  }`);
  assert.equal(out.failures.length, 2);
  for (const [plainError, message] of out.failures) {
    assert.ok(plainError);
    assert.match(message, kNoEngine);
  }
  assert.equal(out.loaded, false);
  assert.deepEqual(out.completion.slice(0, 2), ['ProviderError', 'candle-llm']);
  assert.equal(out.completion[2], `candle-llm error: ${out.failures[0][1]}`);
  assert.ok(out.embed[0]);
  assert.match(out.embed[1], kNoEmbedEngine);
  const asked = hub.requests.filter((r) => r.server === 'hub').map((r) => r.path);
  assert.ok(asked.includes('/api/models/o/llm/revision/main'), asked.join(' '));
  for (const name of ['config.json', 'tokenizer.json', 'model.safetensors']) {
    assert.ok(asked.includes(`/o/llm/resolve/main/${name}`), name);
    assert.ok(asked.includes(`/o/bert/resolve/main/${name}`), name);
  }
  // The files went to the Hub client's own cache under HOME.
  assert.ok(fs.existsSync(path.join(home, '.cache', 'huggingface', 'hub', 'models--o--llm')));
});

// The scripted engine of the test addon: the repository "o/m" with a byte-level tokenizer, whose
// model answers the script's bytes one pass after another.
const t = require(require('./helpers').testAddonPath);
const bytes = (text) => [...Buffer.from(text, 'utf8')];

test('a stream sends whole characters, its joined deltas equal the completion, then "stop"', async () => {
  const provider = t.candleScriptedProvider(bytes('h\u00e9 \u{1F600}!'));
  const messages = [t.ChatMessage.user('hi')];
  const response = await provider.complete(messages);
  assert.equal(response.content, 'h\u00e9 \u{1F600}!');
  assert.equal(response.finishReason, 'stop');
  assert.equal(response.usage.completionTokens, 9);
  const chunks = [];
  assert.equal(await provider.stream(messages, (chunk) => chunks.push(chunk)), undefined);
  const deltas = chunks.slice(0, -1).map((chunk) => chunk.delta);
  assert.equal(deltas.join(''), response.content);
  for (const delta of deltas) assert.ok(!delta.includes('\uFFFD'), JSON.stringify(deltas));
  assert.equal(chunks.at(-1).finishReason, 'stop');
  assert.equal(chunks.at(-1).delta ?? null, null);
  assert.equal(await provider.isLoaded(), true);  // the completions loaded the engine load() sees
  await provider.unload();
  assert.equal(await provider.isLoaded(), false);
});

test('requests on one provider run in turn and a failure inside a stream is a plain error', async () => {
  const provider = t.candleScriptedProvider(bytes('abcdef'), 4);
  const chunks = [];
  await assert.rejects(provider.stream([t.ChatMessage.user('hi')], (chunk) => chunks.push(chunk)),
    plain('completion error: stream error: candle LLM inference failed: forward pass failed: scripted failure'));
  assert.ok(chunks.length <= 4, JSON.stringify(chunks));
  assert.ok(chunks.every((chunk) => chunk.finishReason == null));
  await assert.rejects(provider.complete([t.ChatMessage.user('hi')]), (e) => e instanceof t.ProviderError &&
    e.provider === 'candle-llm' && /forward pass failed: scripted failure$/.test(e.message));

  const steady = t.candleScriptedProvider(bytes('ok'));
  const [one, two] = await Promise.all([steady.complete([t.ChatMessage.user('one')]),
    steady.completeWithOptions([t.ChatMessage.user('two')], { maxTokens: 1, temperature: 0 })]);
  assert.equal(one.content, 'ok');
  assert.equal(two.content, 'o');
});

test('CandleEmbedProvider embeds unit vectors, reloads on demand and keeps its width', async () => {
  const provider = await t.candleScriptedEmbedProvider();
  assert.equal(provider.modelId, 'sentence-transformers/all-MiniLM-L6-v2');
  assert.equal(provider.dimensions, 4);
  assert.equal(await provider.isLoaded(), true);
  const vectors = await provider.embed(['same', 'a longer text', 'same']);
  assert.equal(vectors.length, 3);
  assert.deepEqual(vectors[0], vectors[2]);
  for (const vector of vectors) {
    assert.equal(vector.length, 4);
    const norm = Math.hypot(...vector);
    assert.ok(Math.abs(norm - 1) < 1e-6, String(norm));
  }
  assert.equal(await provider.load(), undefined);
  assert.equal(await provider.unload(), undefined);
  assert.equal(await provider.isLoaded(), false);
  assert.deepEqual(await provider.embed([]), []);
  assert.equal(await provider.isLoaded(), false);
  assert.deepEqual(await provider.embed(['same']), [vectors[0]]);
  assert.equal(await provider.isLoaded(), true);
  assert.equal(provider.dimensions, 4);
  assert.throws(() => provider.embed('same'), { message: /Array/ });
  assert.throws(() => provider.embed([1]), { message: /String/ });
  await assert.rejects(provider.embed(['x'.repeat(65)]), (e) => e instanceof t.ProviderError &&
    e.provider === 'candle-embed' && e.message === 'candle-embed error: candle embed operation failed: model ' +
      'forward pass failed: sequence of 65 tokens exceeds max_position_embeddings 64');
});
