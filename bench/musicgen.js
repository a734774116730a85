'use strict';
// MusicGen's token generation (test addon's musicgenBench: generate_samples over the model the
// libtorch library builds, on random weights made in memory) at the tests' tiny shapes and at
// the published small model (T5-base, a 24-layer decoder of width 1024, the 32 kHz codec), for
// clips of 1 s and 10 s. Prints, for each, the real-time factor (wall time over audio time), the
// split into text encoding, decoder steps and the codec's decode, the decoder's achieved GFLOP/s
// (the matrix products of every step over the time of the steps) against the f32 GEMM GFLOP/s
// libtorch reaches here (n 1024), and the median step of the first and of the last tenth of the
// clip. Building the weights and the model is shown apart and counted in none of the figures.
//
// The decoder keeps every position's keys and values and runs both halves of the guidance (with
// and without the prompt) as one batch of two, so a step feeds one position whatever its place
// in the clip: the last tenth's steps should take as long as the first tenth's, and 10 s about
// ten times the decoder time of 1 s (503 steps against 53).
//
// Run by hand after a Release (or RelWithDebInfo) build of the addons:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target vornek vornek_test_addon vornek_torch
//   VORNEK_TEST_ADDON=$PWD/build-release/vornek_test.node taskset -c 10-13 node bench/musicgen.js
const { addon: t, tokenizer, ms, gemmBaseline, achieved } = require('./music_support');

async function main() {
  const gemm = gemmBaseline();
  for (const preset of ['tiny', 'small']) {
    for (const seconds of [1, 10]) {
      const f = await t.musicgenBench(preset, seconds, tokenizer);
      console.log(`${preset}, ${seconds} s: ${f.audioSeconds.toFixed(2)} s of audio in ${f.wallSeconds.toFixed(2)} s, ` +
        `real-time factor ${(f.wallSeconds / f.audioSeconds).toFixed(3)} (build ${ms(f.buildMs)}, not counted)`);
      console.log(`  encode ${ms(f.encodeMs)}, decoder ${ms(f.decoderMs)} in ${f.passes} steps, decode ${ms(f.decodeMs)}`);
      console.log(`  decoder: ${(f.decoderFlops / 1e9).toFixed(1)} GFLOP, ${achieved(f.decoderFlops, f.decoderMs, gemm)}`);
      console.log(`  step: ${f.firstStepsMs.toFixed(2)} ms in the first tenth, ${f.lastStepsMs.toFixed(2)} ms in the last ` +
        `(${(f.lastStepsMs / f.firstStepsMs).toFixed(2)}x)`);
    }
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
