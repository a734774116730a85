'use strict';
// The Stable Audio pipeline's own generation (the T5 conditioner, the diffusion transformer
// under its sampler, the Oobleck autoencoder) on random weights made in memory, at the tests'
// tiny shapes and at the published small ones (T5-base, the `small` transformer, the default
// autoencoder), for a clip of `seconds` (test addon's stableAudioBench). Prints, for each, the
// real-time factor (wall time over audio time: below 1 is faster than real time), the split
// into prompt encoding, sampling and decoding, and the transformer's achieved GFLOP/s (the matrix
// products of every evaluation, counted from the shapes it was given, over the time of the
// evaluations) against the f32
// GEMM GFLOP/s libtorch reaches here (n 1024). Building the weights and the models is shown
// apart and counted in none of the figures.
//
// Run by hand after a Release (or RelWithDebInfo) build of the addons:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target vornek vornek_test_addon vornek_torch
//   VORNEK_TEST_ADDON=$PWD/build-release/vornek_test.node taskset -c 10-13 \
//     node bench/stable_audio.js [seconds=10]
// The small run takes about a minute on four cores.
const { addon: t, tokenizer, ms, gemmBaseline, achieved } = require('./music_support');

const seconds = Number(process.argv[2] ?? 10);

async function main() {
  const gemm = gemmBaseline();
  for (const preset of ['tiny', 'small']) {
    const f = await t.stableAudioBench(preset, seconds, tokenizer);
    console.log(`${preset}: ${f.audioSeconds.toFixed(2)} s of audio in ${f.wallSeconds.toFixed(2)} s, ` +
      `real-time factor ${(f.wallSeconds / f.audioSeconds).toFixed(3)} (build ${ms(f.buildMs)}, not counted)`);
    console.log(`  encode ${ms(f.encodeMs)}, sampling ${ms(f.samplingMs)} (${f.evaluations} transformer ` +
      `evaluations, ${ms(f.transformerMs)} in them), decode ${ms(f.decodeMs)}`);
    console.log(`  transformer: ${(f.transformerFlops / f.evaluations / 1e9).toFixed(2)} GFLOP per evaluation, ` +
      achieved(f.transformerFlops, f.transformerMs, gemm));
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
