'use strict';
// Supervised LoRA training on libtorch: a small random Llama (hidden 512, 8 layers, 8 heads,
// feed-forward 1408, vocabulary 4096) with rank-8 LoRA factors on every projection, batches
// of 4 random rows of 256 tokens, every position trained. Each step (test addon's
// trainStepTimings) is the forward pass, the masked next-token loss, the backward pass, the
// clipping of the LoRA gradients and the AdamW update. Prints the median step time, training
// tokens/s, and the model-FLOP utilisation: 6 × parameters × tokens per second against the f32
// GEMM GFLOP/s that libtorch reaches on this machine (n 1024). With frozen base weights the
// backward pass computes no weight gradients of theirs, so 6 × parameters overstates the work
// done: the second figure counts 4 × the parameters that take part in a product (all but the
// embedding table).
//
// Run by hand after a Release build of the addons:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target vornek vornek_test_addon vornek_torch
//   VORNEK_TEST_ADDON=$PWD/build-release/vornek_test.node taskset -c 10-13 \
//     node bench/train_step.js [steps=10]
const os = require('node:os');
const { testAddonPath } = require('../test/js/helpers');

const steps = Number(process.argv[2] ?? 10);
const t = require(testAddonPath);

const shape = { hidden: 512, layers: 8, heads: 8, feedForward: 1408, vocab: 4096, seq: 256, batch: 4, rank: 8 };
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const gemm = t.torchGemmGflops(1024, 10);
// The first step also builds libtorch's autograd and allocator caches: it is left out.
const [base, trainable, , ...times] = t.trainStepTimings(shape.hidden, shape.layers, shape.heads,
  shape.feedForward, shape.vocab, shape.seq, shape.batch, steps + 1, shape.rank);
const step = median(times);
const tokens = shape.batch * shape.seq;
const parameters = base + trainable;
const gflops = (6 * parameters * tokens) / step / 1e9;
console.log(`libtorch f32 GEMM (n 1024): ${gemm.toFixed(1)} GFLOP/s; ${os.availableParallelism()} threads`);
console.log(`llama hidden ${shape.hidden}, ${shape.layers} layers: ${(base / 1e6).toFixed(1)} M base and ` +
  `${(trainable / 1e6).toFixed(2)} M LoRA parameters; batch ${shape.batch} × ${shape.seq} tokens`);
console.log(`step ${(step * 1000).toFixed(0)} ms (median of ${times.length}), ${(tokens / step).toFixed(0)} training tokens/s`);
console.log(`model FLOPs (6 × parameters × tokens): ${gflops.toFixed(1)} GFLOP/s, utilisation ${(100 * gflops / gemm).toFixed(1)} % of GEMM`);
const products = parameters - shape.vocab * shape.hidden;
const done = (4 * products * tokens) / step / 1e9;
console.log(`FLOPs of frozen-base LoRA (4 × product parameters × tokens): ${done.toFixed(1)} GFLOP/s, ` +
  `${(100 * done / gemm).toFixed(1)} % of GEMM`);
