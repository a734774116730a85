'use strict';
// The tiny GGUF writers of fixtures/local_models.js: the same seed gives the same bytes, and
// llama.cpp loads what they write, tokenizes with their byte-level vocabulary, formats with
// their chat template (or its own ChatML when there is none) and generates, with and without the
// LoRA adapter.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { testAddonPath } = require('./helpers');
const { writeTinyLlamaGguf, writeLoraGguf, TOKENS } = require('./fixtures/local_models');

const t = require(testAddonPath);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-gguf-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const file = (name) => path.join(dir, name);
const bytes = (text) => [...Buffer.from(text, 'utf8')];

test('the writers are deterministic per seed', () => {
  writeTinyLlamaGguf(file('a.gguf'), { seed: 3 });
  writeTinyLlamaGguf(file('b.gguf'), { seed: 3 });
  writeTinyLlamaGguf(file('c.gguf'), { seed: 4 });
  assert.deepEqual(fs.readFileSync(file('a.gguf')), fs.readFileSync(file('b.gguf')));
  assert.notDeepEqual(fs.readFileSync(file('a.gguf')), fs.readFileSync(file('c.gguf')));
  writeLoraGguf(file('a.lora.gguf'), { seed: 3, alpha: 2 });
  writeLoraGguf(file('b.lora.gguf'), { seed: 3, alpha: 2 });
  assert.deepEqual(fs.readFileSync(file('a.lora.gguf')), fs.readFileSync(file('b.lora.gguf')));
  assert.equal(fs.readFileSync(file('a.gguf')).subarray(0, 4).toString('latin1'), 'GGUF');
  assert.equal(fs.statSync(file('a.gguf')).size % 32, 0);
});

test('the ChatML prompt is one token per byte between the control tokens', () => {
  const chatml = [TOKENS.IM_START, ...bytes('user\nhé'), TOKENS.IM_END, ...bytes('\n'),
    TOKENS.IM_START, ...bytes('assistant\n')];
  writeTinyLlamaGguf(file('chatml.gguf'), { seed: 1 });
  writeTinyLlamaGguf(file('plain.gguf'), { seed: 1, template: null });
  for (const model of ['chatml.gguf', 'plain.gguf']) {
    assert.deepEqual(t.llamaCppPromptTokens(file(model), [{ role: 'user', content: 'hé' }]), chatml);
  }
});

test('llama.cpp generates from the tiny model, and the adapter changes what it generates', () => {
  writeTinyLlamaGguf(file('gen.gguf'), { seed: 5, contextLength: 128 });
  writeLoraGguf(file('gen.lora.gguf'), { seed: 5, alpha: 8 });
  const messages = [{ role: 'user', content: 'Hello' }];
  const plain = t.llamaCppGenerate(file('gen.gguf'), messages, 12);
  assert.equal(plain.promptTokens, 2 + bytes('user\nHello').length + 1 + bytes('assistant\n').length + 1);
  assert.ok(plain.completionTokens >= 1 && plain.completionTokens <= 12);
  assert.deepEqual(t.llamaCppGenerate(file('gen.gguf'), messages, 12), plain);
  const adapted = t.llamaCppGenerate(file('gen.gguf'), messages, 12, null, file('gen.lora.gguf'));
  assert.notDeepEqual(adapted, plain);
});
