'use strict';
// One voice conversion at full size on random weights (test addon's voiceBench): `seconds` of
// 16 kHz speech through the pitch model (RMVPE, ONNX Runtime), HuBERT-base, the retrieval blend
// (top 8, blend 0.75, over an index of `indexVectors` stored vectors of 768) and the default
// generator at 40000 Hz, stage after stage in the pipeline's order. Prints each stage's time and
// share, and the real-time factor (wall time over audio time: below 1 is faster than real time)
// of each and of the whole conversion, with libtorch's own f32 GEMM rate here for scale.
// Writing and loading the models is shown apart and counted in no figure.
//
// Run by hand after a build of the addon and the libtorch library (scripts/build builds them
// optimised):
//   VORNEK_BUILD_TARGETS="vornek_test_addon vornek_torch" scripts/build build
//   VORNEK_TEST_ADDON=$PWD/build/vornek_test.node taskset -c 10-13 \
//     node bench/voice.js [seconds=10] [indexVectors=10000]
const os = require('node:os');
const { testAddonPath } = require('../test/js/helpers');

const addon = require(testAddonPath);
const seconds = Number(process.argv[2] ?? 10);
const indexVectors = Number(process.argv[3] ?? 10000);

const kStages = [
  ['RMVPE', 'rmvpeMs'],
  ['HuBERT', 'hubertMs'],
  ['retrieval', 'retrievalMs'],
  ['generator', 'generatorMs'],
];

async function main() {
  const gemm = addon.torchGemmGflops(1024, 10);
  console.log(`libtorch f32 GEMM (n 1024): ${gemm.toFixed(1)} GFLOP/s; ` +
    `${os.availableParallelism()} CPUs available`);
  const f = await addon.voiceBench(seconds, indexVectors);
  console.log(`${f.audioSeconds.toFixed(2)} s of 16 kHz input, ${f.frames} frames, ` +
    `${f.outputSeconds.toFixed(2)} s of output (peak ${f.outputPeak.toPrecision(3)}); ` +
    `build ${(f.buildMs / 1000).toFixed(1)} s (not counted)`);
  console.log('stage             ms   share     RTF');
  const row = (name, millis) => console.log(`${name.padEnd(10)}${millis.toFixed(0).padStart(9)}` +
    `${(100 * millis / f.totalMs).toFixed(1).padStart(7)} %${(millis / 1000 / f.audioSeconds).toFixed(3).padStart(8)}`);
  let staged = 0;
  for (const [name, key] of kStages) {
    row(name, f[key]);
    staged += f[key];
  }
  row('glue', f.totalMs - staged);
  row('total', f.totalMs);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
