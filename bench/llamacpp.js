'use strict';
// llama.cpp generation through LlamaCppProvider against the plainest decode loop on the same
// model: a random GGUF llama (hidden 512, 8 layers, 8 heads, feed-forward 1408, F32, ChatML,
// about 110 MB) written by fixtures/local_models.js into a temporary directory. Measured in this
// one process, in turns, each round:
// - 256 tokens by `completeWithOptions` with maxTokens 256 on the loaded provider (wall time of
//   the call: formatting, the call's context, the prompt, the sampling loop, the hops to and
//   from the blocking thread), and by the test addon's llamaCppRawDecode with the same context
//   size, sampler chain and thread count (from the context's creation to the last decode);
// - the time to the first token for a prompt of 1,000 tokens: to the first chunk callback of
//   `stream` on the loaded provider, and to the first sampled token of the raw loop.
// The seed of the weights is the first from 1 whose answer runs the whole 256 tokens (a random
// model may sample its end-of-turn token early). Prints tokens/s of each, their ratio, and the
// times to the first token, per round and as medians over the rounds (ggml's threads meet at a
// spinning barrier after every operation, so a CPU taken by another process now and then shows
// as a slow round).
//
// Run by hand after a Release build of the addons:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target vornek vornek_test_addon
//   VORNEK_TEST_ADDON=$PWD/build-release/vornek_test.node taskset -c 0,1 \
//     node bench/llamacpp.js [rounds=3]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { testAddonPath } = require('../test/js/helpers');
const { writeTinyLlamaGguf } = require('../test/js/fixtures/local_models');

const rounds = Number(process.argv[2] ?? 3);
const t = require(testAddonPath);
const { LlamaCppProvider, ChatMessage } = t;

const kTokens = 256;
const kContext = 2048;
const kShape = { hidden: 512, layers: 8, heads: 8, feedForward: 1408, contextLength: kContext };
// The back-end's own count for a model this wide: llama.cpp's default of 4, at most the CPUs
// this process may run on.
const threads = Math.min(4, os.availableParallelism());

const question = 'Write a long story about a lighthouse.';
// 981 bytes of text: with the ChatML frame around it, 1,000 prompt tokens (one per byte).
const longText = Array.from({ length: 981 }, (_, i) => String.fromCharCode(97 + ((i * 7) % 26))).join('');

const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function providerRound(provider) {
  const start = process.hrtime.bigint();
  const answer = await provider.completeWithOptions([ChatMessage.user(question)], { maxTokens: kTokens });
  const elapsed = seconds(start);
  if (answer.usage.completionTokens !== kTokens) throw new Error(`provider generated ${answer.usage.completionTokens}`);
  let first = null;
  const streamStart = process.hrtime.bigint();
  await provider.stream([ChatMessage.user(longText)], () => {
    if (first === null) first = seconds(streamStart);
  });
  return { tokensPerSecond: kTokens / elapsed, firstToken: first };
}

function rawRound(modelPath) {
  const options = { modelPath, contextLength: kContext, threads };
  const whole = t.llamaCppRawDecode({ ...options, tokens: kTokens }, [{ content: question }]);
  const long = t.llamaCppRawDecode({ ...options, tokens: 1 }, [{ content: longText }]);
  return { tokensPerSecond: kTokens / whole.seconds, firstToken: long.firstTokenSeconds, promptTokens: long.promptTokens };
}

async function modelRunningTheWholeAnswer(dir) {
  const file = path.join(dir, 'bench.gguf');
  for (let seed = 1; seed <= 40; seed++) {
    writeTinyLlamaGguf(file, { seed, ...kShape });
    const provider = await LlamaCppProvider.create({ modelPath: file, contextLength: kContext });
    const answer = await provider.completeWithOptions([ChatMessage.user(question)], { maxTokens: kTokens });
    await provider.unload();
    if (answer.usage.completionTokens === kTokens) return { file, seed };
  }
  throw new Error('no seed up to 40 runs the whole answer');
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-bench-llamacpp-'));
  try {
    const { file, seed } = await modelRunningTheWholeAnswer(dir);
    console.log(`model: seed ${seed}, ${(fs.statSync(file).size / 1e6).toFixed(0)} MB; ${threads} threads; ` +
      `${os.availableParallelism()} CPUs available`);
    const rows = [];
    for (let round = 1; round <= rounds; round++) {
      const provider = await LlamaCppProvider.create({ modelPath: file, contextLength: kContext });
      await provider.load();
      const viaProvider = await providerRound(provider);
      await provider.unload();
      const raw = rawRound(file);
      console.log(`round ${round}: provider ${viaProvider.tokensPerSecond.toFixed(1)} tokens/s, raw ` +
        `${raw.tokensPerSecond.toFixed(1)} tokens/s, ratio ${(viaProvider.tokensPerSecond / raw.tokensPerSecond).toFixed(3)}; ` +
        `first token after ${raw.promptTokens} prompt tokens: provider ${(viaProvider.firstToken * 1000).toFixed(0)} ms, ` +
        `raw ${(raw.firstToken * 1000).toFixed(0)} ms`);
      rows.push({ viaProvider, raw });
    }
    const of = (pick) => median(rows.map(pick));
    console.log(`median: provider ${of((r) => r.viaProvider.tokensPerSecond).toFixed(1)} tokens/s, raw ` +
      `${of((r) => r.raw.tokensPerSecond).toFixed(1)} tokens/s, ratio ` +
      `${of((r) => r.viaProvider.tokensPerSecond / r.raw.tokensPerSecond).toFixed(3)}; first token: provider ` +
      `${(of((r) => r.viaProvider.firstToken) * 1000).toFixed(0)} ms, raw ${(of((r) => r.raw.firstToken) * 1000).toFixed(0)} ms`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
