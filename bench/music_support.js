'use strict';
// What the music benchmarks share: the test addon, the tests' tiny T5 tokenizer (its ids fit the
// tiny models and the published vocabulary alike), and libtorch's own f32 GEMM rate on this
// machine, the baseline every achieved GFLOP/s is set against.
const os = require('node:os');
const path = require('node:path');
const { root, testAddonPath } = require('../test/js/helpers');

const addon = require(testAddonPath);
const tokenizer = path.join(root, 'test', 'native', 'audio', 'music', 't5_tokenizer.json');

const ms = (value) => `${value.toFixed(0)} ms`;

// Measures and prints the baseline (n 1024), returning its GFLOP/s.
function gemmBaseline() {
  const gemm = addon.torchGemmGflops(1024, 10);
  console.log(`libtorch f32 GEMM (n 1024): ${gemm.toFixed(1)} GFLOP/s; ${os.availableParallelism()} threads`);
  return gemm;
}

// `flops` done in `millis`, as GFLOP/s and as a share of the baseline.
function achieved(flops, millis, gemm) {
  const gflops = flops / (millis / 1000) / 1e9;
  return `${gflops.toFixed(1)} GFLOP/s, ${(100 * gflops / gemm).toFixed(1)} % of GEMM`;
}

module.exports = { addon, tokenizer, ms, gemmBaseline, achieved };
