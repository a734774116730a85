'use strict';
// Tokenizer speed: the engine's tokenizer.json library (through the test addon) against the npm
// package `tokenizers` (the files' own library), on the test corpus and fixtures, in one
// process. Encode: one text per call, special tokens added, the ids read back (the peer's call
// is asynchronous; each is awaited in turn). Batch encode: 64 texts per call (each library
// spreads a batch over its threads; ours shares it with the process's work-sharing pool).
// Usage: node bench/tokenizer.js [rounds=5]   (build the test addon first; for figures, a
// Release build: VORNEK_TEST_ADDON=build-release/vornek_test.node taskset -c 0,1 node ...)

const fs = require('node:fs');
const path = require('node:path');
const addon = require(path.resolve(process.env.VORNEK_TEST_ADDON || path.join(__dirname, '..', 'build', 'vornek_test.node')));
const { Tokenizer } = require('tokenizers');

const rounds = Number(process.argv[2] || 5);
const data = path.join(__dirname, '..', 'test', 'native', 'tokenizer', 'data');
const corpus = fs.readFileSync(path.join(data, 'corpus.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
const fixtures = ['bpe_byte_level', 'bpe_byte_fallback', 'wordpiece', 'unigram'];
const batchSize = 64;
const batches = [];
for (let i = 0; i < corpus.length; i += batchSize) batches.push(corpus.slice(i, i + batchSize));

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Tokens per second of `run` (which returns the tokens it made), median of the rounds after one
// warm-up round.
async function rate(run) {
  await run();
  const rates = [];
  for (let r = 0; r < rounds; r++) {
    const start = process.hrtime.bigint();
    const tokens = await run();
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    rates.push(tokens / seconds);
  }
  return median(rates);
}

async function main() {
  console.log(`corpus: ${corpus.length} texts; median of ${rounds} rounds; tokens/s`);
  console.log('fixture            | encode: ours      peer     ratio | batch: ours      peer     ratio');
  for (const name of fixtures) {
    const file = path.join(data, `${name}.json`);
    const peer = Tokenizer.fromFile(file);
    const ours = addon.tokenizerLoad(file);
    const oursEncode = async () => {
      let n = 0;
      for (const text of corpus) n += addon.tokenizerEncode(ours, text).length;
      return n;
    };
    const peerEncode = async () => {
      let n = 0;
      for (const text of corpus) n += (await peer.encode(text)).getIds().length;
      return n;
    };
    const oursBatch = async () => {
      let n = 0;
      for (const batch of batches) for (const ids of addon.tokenizerEncodeBatch(ours, batch)) n += ids.length;
      return n;
    };
    const peerBatch = async () => {
      let n = 0;
      for (const batch of batches) for (const e of await peer.encodeBatch(batch)) n += e.getIds().length;
      return n;
    };
    if ((await oursEncode()) !== (await peerEncode())) throw new Error(`${name}: token counts differ`);
    const [oe, pe, ob, pb] = [await rate(oursEncode), await rate(peerEncode), await rate(oursBatch), await rate(peerBatch)];
    const f = (x) => (x / 1e6).toFixed(2).padStart(6) + 'M';
    console.log(`${name.padEnd(18)} |       ${f(oe)} ${f(pe)} ${(oe / pe).toFixed(2).padStart(6)}x |       ${f(ob)} ${f(pb)} ${(ob / pb).toFixed(2).padStart(6)}x`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
