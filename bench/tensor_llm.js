'use strict';
// The tensor-library engine on libtorch against llama.cpp on the same weights: a tiny random
// GGUF llama (hidden 64, 2 layers) and a small one (hidden 512, 8 layers, 8 heads, feed-forward
// 1408), F32, written by fixtures/local_models.js into a temporary directory. For each, in
// turns, `rounds` times:
// - the tensor engine (test addon's candleEngineTimings): one pass over a prompt of 128 ids, then
//   128 greedy decode steps through its cache;
// - llama.cpp (test addon's llamaCppRawDecode) with the same thread count: its time to the first
//   token for a prompt of about that length, and its decode steps after it.
// Prints prefill and decode tokens/s of each, as medians of the rounds, their ratios, and the
// f32 GEMM GFLOP/s libtorch reaches here on one thread (n 512). For the tensor engine it adds
// the GFLOP/s of its prefill (the multiply-adds of the layers' weights over the prompt; the
// attention's own and the output head's are left out) and the GB/s its decode steps stream (the
// weights each step reads, the cache left out) beside a memcpy of that many bytes.
//
// Run by hand after a Release build of the addons:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target vornek vornek_test_addon vornek_torch
//   VORNEK_TEST_ADDON=$PWD/build-release/vornek_test.node taskset -c 10-13 \
//     node bench/tensor_llm.js [rounds=5]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { testAddonPath } = require('../test/js/helpers');
const { writeTinyLlamaGguf } = require('../test/js/fixtures/local_models');

const rounds = Number(process.argv[2] ?? 5);
const t = require(testAddonPath);

const kPrompt = 128;
const kDecode = 128;
const threads = os.availableParallelism();
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The f32 weights of the layers (attention, with as many key-value heads as heads, and the
// gated MLP), and those a decode step reads: the layers', the norms' and the output head's.
const layerWeights = ({ hidden, layers, feedForward }) => layers * (4 * hidden * hidden + 3 * hidden * feedForward);
const stepBytes = (shape, vocab) => 4 * (layerWeights(shape) + vocab * shape.hidden + (2 * shape.layers + 1) * shape.hidden);

// GB/s of a memcpy of `bytes` (Buffer.copy), the best of a few.
function memcpyGbps(bytes) {
  const from = Buffer.alloc(bytes, 1);
  const to = Buffer.alloc(bytes);
  let best = Infinity;
  for (let i = 0; i < 10; i++) {
    const start = process.hrtime.bigint();
    from.copy(to);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  return bytes / best / 1e9;
}

const models = {
  tiny: { hidden: 64, layers: 2, heads: 4, feedForward: 176, contextLength: 1024 },
  small: { hidden: 512, layers: 8, heads: 8, feedForward: 1408, contextLength: 1024 },
};

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-bench-tensor-'));
try {
  console.log(`libtorch f32 GEMM (n 512): ${t.torchGemmGflops(512, 20).toFixed(1)} GFLOP/s; ${threads} threads`);
  for (const [name, shape] of Object.entries(models)) {
    const file = path.join(dir, `${name}.gguf`);
    writeTinyLlamaGguf(file, { seed: 1, ...shape });
    // Bytes as their own tokens: a prompt of about kPrompt tokens for llama.cpp.
    const prompt = 'abcdefgh'.repeat(kPrompt / 8);
    const ours = { prefill: [], decode: [] };
    const theirs = { prefill: [], decode: [] };
    for (let round = 0; round < rounds; round++) {
      const [, prefill, decode] = t.candleEngineTimings(file, kPrompt, kDecode);
      ours.prefill.push(kPrompt / prefill);
      ours.decode.push(kDecode / decode);
      const raw = t.llamaCppRawDecode({ modelPath: file, contextLength: shape.contextLength, threads, tokens: kDecode },
        [{ content: prompt }]);
      theirs.prefill.push(raw.promptTokens / raw.firstTokenSeconds);
      theirs.decode.push((raw.generated - 1) / (raw.seconds - raw.firstTokenSeconds));
    }
    for (const phase of ['prefill', 'decode']) {
      const a = median(ours[phase]);
      const b = median(theirs[phase]);
      console.log(`${name} ${phase}: tensor engine ${a.toFixed(0)} tokens/s, llama.cpp ${b.toFixed(0)} tokens/s, ratio ${(a / b).toFixed(2)}`);
    }
    const vocab = t.candleEngineLogits(file, [], [], [1], false).length;
    const bytes = stepBytes(shape, vocab);
    console.log(`${name} tensor engine: prefill ${(2 * layerWeights(shape) * median(ours.prefill) / 1e9).toFixed(1)} GFLOP/s; ` +
      `decode ${(bytes * median(ours.decode) / 1e9).toFixed(1)} GB/s of ${(bytes / 2 ** 20).toFixed(1)} MiB a step, ` +
      `memcpy of that size ${memcpyGbps(bytes).toFixed(1)} GB/s`);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
