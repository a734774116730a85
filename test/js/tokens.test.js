'use strict';
// Token counts of the engine against the peer tokenizer whose rank files it embeds.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root, testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const o200k = require('gpt-tokenizer/encoding/o200k_base');
const cl100k = require('gpt-tokenizer/encoding/cl100k_base');

const plans = fs
  .readFileSync(path.join(root, 'node_modules/gpt-tokenizer/data/TestPlans.txt'), 'utf8')
  .split('\n')
  .filter((line) => line.startsWith('Sample: '))
  .map((line) => line.slice(8));

const samples = [
  ...new Set(plans),
  'function add(a, b) {\n\treturn a + b;\n}\n\nconst x = [1, 2, 3].map((n) => n * 2);\n',
  'def f(x):\n    if x > 10:\n        return x ** 2\n    return None  # done\n',
  '中华人民共和国的首都是北京。東京は日本の首都です。서울은 한국의 수도입니다.',
  '👍🏽 family: 👨‍👩‍👧‍👦 flags 🇫🇷🇯🇵 and 🌍🌎🌏',
  '   leading, trailing   \n\n\n   \t\t  mixed \r\n whitespace runs        ',
  ' '.repeat(100),
  '\n'.repeat(50),
  "I'm sure they'll've DONE it, won't THEY'RE?",
  'numbers 1234567890 3.14159 -42 1e10 0x1F',
  'ÀÉÎÕÜ ñ ß ǅ ǲ ʰ ˢ ﬁ ﬂ',
  '<|endoftext|>',
  '<|im_start|>',
  // U+FEFF is left out: the peer splits its three bytes into two tokens although the rank file
  // holds them as one, which is what we give.
  'a\u00a0b\u2003c\u3000d\u0085f',
];

test('counts equal the peer tokenizer with every special token allowed', () => {
  for (const [name, peer] of [['o200k_base', o200k], ['cl100k_base', cl100k]]) {
    for (const text of samples) {
      const expected = peer.encode(text, { allowedSpecial: 'all' }).length;
      assert.equal(t.countTokens(name, text), expected, `${name}: ${JSON.stringify(text)}`);
    }
  }
});

test('a special token counts as one token wherever it stands', () => {
  assert.equal(t.countTokens('o200k_base', 'before<|endoftext|>after'), 3);
  assert.equal(t.countTokens('cl100k_base', 'x<|im_start|>y<|im_end|>'), 4);
});

test('model counters: costs per message and name, context window, unknown models', () => {
  const cases = [
    ['gpt-3.5', [4, -1, 128000]],
    ['gpt-3.5-turbo-0125', [4, -1, 128000]],
    ['gpt-4o', [3, 1, 128000]],
    ['gpt-4.1-mini', [3, 1, 1048576]],
    ['o3-mini', [3, 1, 200000]],
  ];
  for (const [model, expected] of cases) assert.deepEqual(t.modelCounter(model), expected, model);
  assert.throws(() => t.modelCounter('nope'), {
    message: 'unsupported: Unknown model for token counting: nope: No tokenizer found for model nope',
  });
});

test('a megabyte of one letter counts in linear time', () => {
  t.countTokens('o200k_base', 'warm up');
  const text = 'a'.repeat(1 << 20);
  // CPU time, not wall time: a busy machine may leave the thread waiting for a core, which
  // says nothing about the count's own cost. The bound stands far from both outcomes: a linear
  // count takes a few hundred milliseconds, a merge quadratic in the piece's length hours; the
  // process's CPU time also counts its other threads, which a loaded machine inflates.
  const started = process.cpuUsage();
  const count = t.countTokens('o200k_base', text);
  const used = process.cpuUsage(started);
  const ms = (used.user + used.system) / 1000;
  // The peer's own merge is quadratic on one long piece: compare with it on a shorter one.
  assert.ok(count > 0 && count < text.length);
  const short = 'a'.repeat(4096);
  assert.equal(t.countTokens('o200k_base', short), o200k.encode(short).length);
  assert.ok(ms < 10000, `${ms} ms`);
});
