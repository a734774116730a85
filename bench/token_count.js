'use strict';
// Token counting speed: the engine's o200k_base counter (through the test addon) against
// gpt-tokenizer's own encode, over the same ~10 MB of mixed text, in one process.
// Usage: node bench/token_count.js [megabytes]   (build first; prints tokens/s and the ratio)

const path = require('node:path');
const addon = require(process.env.VORNEK_TEST_ADDON || path.join(__dirname, '..', 'build', 'vornek_test.node'));
const peer = require('gpt-tokenizer/encoding/o200k_base');

const megabytes = Number(process.argv[2] || 10);
const parts = [
  'The quick brown fox jumps over the lazy dog. ',
  "I'm sure they'll've done it by 2024-05-17, won't they? ",
  'function add(a, b) {\n\treturn a + b;\n}\n',
  '中华人民共和国的首都是北京。東京は日本の首都です。',
  '👍🏽 👨‍👩‍👧‍👦 🇫🇷 ',
  '    indented   text\n\n',
  'numbers 1234567890 3.14159 ',
];
const pieces = [];
for (let i = 0, bytes = 0; bytes < megabytes * 1024 * 1024; i++) {
  const piece = parts[i % parts.length] + (i % 97) + ' ';
  pieces.push(piece);
  bytes += Buffer.byteLength(piece);
}
const text = pieces.join('');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(fn, runs) {
  fn(); // warm up: builds the tables
  const ms = [];
  let count = 0;
  for (let i = 0; i < runs; i++) {
    const started = process.hrtime.bigint();
    count = fn();
    ms.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  return { count, ms: median(ms) };
}

const ours = time(() => addon.countTokens('o200k_base', text), 3);
const theirs = time(() => peer.encode(text, { allowedSpecial: 'all' }).length, 3);
const rate = (r) => ((r.count / r.ms) * 1000).toFixed(0);
console.log(`text: ${(Buffer.byteLength(text) / 1048576).toFixed(1)} MB`);
console.log(`vornek        ${ours.count} tokens  ${ours.ms.toFixed(0)} ms  ${rate(ours)} tokens/s`);
console.log(`gpt-tokenizer ${theirs.count} tokens  ${theirs.ms.toFixed(0)} ms  ${rate(theirs)} tokens/s`);
console.log(`ratio (gpt-tokenizer time / vornek time): ${(theirs.ms / ours.ms).toFixed(2)}`);
