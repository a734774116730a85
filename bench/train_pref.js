'use strict';
// DPO against supervised LoRA training on libtorch, on the same model and batch: a small random
// Llama (hidden 512, 8 layers, 8 heads, feed-forward 1408, vocabulary 4096) with rank-8 LoRA
// factors on every projection, and batches of 4 random rows of 256 tokens, every position
// trained. The test addon's prefStepTimings alternates the two steps on the one model: a
// supervised step on the batch (one forward pass with graph, one backward pass), then a DPO
// step with that batch as the chosen side and 4 other rows as the rejected side (two policy
// forward passes with graph, two reference forward passes without, one backward pass through
// both policy passes), each ending with the clipping and the AdamW update. Prints the median
// step times, their ratio and tokens/s (a DPO step's tokens are both sides'). With a backward
// pass at about twice a forward pass F, a supervised step costs 3F and a DPO step 4F forward
// plus 4F backward: a ratio near 3 is expected.
//
// Run by hand after a Release build of the addons:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target vornek vornek_test_addon vornek_torch
//   VORNEK_TEST_ADDON=$PWD/build-release/vornek_test.node taskset -c 2-5 \
//     node bench/train_pref.js [steps=10]
const os = require('node:os');
const { testAddonPath } = require('../test/js/helpers');

const steps = Number(process.argv[2] ?? 10);
const t = require(testAddonPath);

const shape = { hidden: 512, layers: 8, heads: 8, feedForward: 1408, vocab: 4096, seq: 256, batch: 4, rank: 8 };
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The first pair also builds libtorch's autograd and allocator caches: it is left out.
const times = t.prefStepTimings(shape.hidden, shape.layers, shape.heads, shape.feedForward,
  shape.vocab, shape.seq, shape.batch, steps + 1, shape.rank).slice(2);
const sft = median(times.filter((_, i) => i % 2 === 0));
const dpo = median(times.filter((_, i) => i % 2 === 1));
const tokens = shape.batch * shape.seq;
console.log(`llama hidden ${shape.hidden}, ${shape.layers} layers, rank ${shape.rank} LoRA; ` +
  `batch ${shape.batch} × ${shape.seq} tokens; ${os.availableParallelism()} threads; median of ${steps}`);
console.log(`SFT step ${(sft * 1000).toFixed(0)} ms, ${(tokens / sft).toFixed(0)} tokens/s`);
console.log(`DPO step ${(dpo * 1000).toFixed(0)} ms, ${(2 * tokens / dpo).toFixed(0)} tokens/s ` +
  `(chosen and rejected), ${(tokens / dpo).toFixed(0)} pairs' chosen tokens/s`);
console.log(`DPO / SFT step time: ${(dpo / sft).toFixed(2)}×`);
