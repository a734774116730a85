'use strict';
// The retrieval index's graph search against brute force: `points` random unit vectors of 768
// floats, their graph built by hnswlib (M 32, so 64 at the bottom layer) over a few threads and
// renumbered as the index expects, written as index.bin and read by the index with each
// candidate-list size (ef_search) in turn. For each, on one thread: queries per second of the
// index's nearest-point search and of brute-force dot products over the same floats (their
// ratio), and recall@8 of the search against the brute force's true 8 nearest; beside them
// hnswlib's own search over the same graph with the same ef_search (its plain loops, as the
// graph was built), the reference for both. The graph build and the file loads are shown apart
// and counted in no figure (test addon's hnswBench).
//
// Run by hand after a build of the test addon (scripts/build builds it optimised):
//   VORNEK_BUILD_TARGETS=vornek_test_addon scripts/build build
//   VORNEK_TEST_ADDON=$PWD/build/vornek_test.node taskset -c 10-13 \
//     node bench/hnsw.js [points=100000] [queries=1000] [buildThreads=4]
// The graph of 100,000 points takes minutes to build; the brute force about a minute and a half.
const os = require('node:os');
const { testAddonPath } = require('../test/js/helpers');

const addon = require(testAddonPath);
const points = Number(process.argv[2] ?? 100000);
const queries = Number(process.argv[3] ?? 1000);
const threads = Number(process.argv[4] ?? 4);
const kDim = 768;
const kEfSearches = [64, 128];

const fixed = (value, digits) => value.toFixed(digits).padStart(10);

async function main() {
  console.log(`${points} unit vectors of ${kDim}, ${queries} random unit queries; ` +
    `${os.availableParallelism()} CPUs available`);
  const f = await addon.hnswBench(points, kDim, queries, threads, kEfSearches);
  console.log(`graph build: ${(f.buildMs / 1000).toFixed(1)} s on ${threads} threads (not counted)`);
  console.log('ef_search   index q/s   brute q/s     ratio  recall@8 | hnswlib q/s  recall@8 | load (not counted)');
  for (const row of f.rows) {
    console.log(`${String(row.efSearch).padStart(9)}${fixed(row.indexQps, 1).padStart(12)}` +
      `${fixed(f.bruteQps, 1).padStart(12)}${fixed(row.indexQps / f.bruteQps, 1)}` +
      `${fixed(row.recall, 4)} |${fixed(row.hnswlibQps, 1).padStart(12)}${fixed(row.hnswlibRecall, 4)} | ` +
      `${(row.loadMs / 1000).toFixed(2)} s`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
