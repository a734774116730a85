'use strict';
// Content stream throughput from JavaScript.
//   (a) A file of M MB (default 200) adopted by path into a local-file ContentStore and read
//       through `fetchStream` with for await, against the same file read by
//       `fs.createReadStream` with 4 KiB reads. Prints MB/s of each (medians) and the ratio.
//   (b) N `fetchBytes` calls (default 10,000) of 1 KiB on a custom store whose callback answers
//       at once, awaited one after another. Prints calls per second (median).
//   (c) When the test addon is there: M MB of a native stream of 64 KiB chunks read with for
//       await, the cost of the bridge alone: a stream that yields one chunk per step, and one
//       whose chunks are all at hand (taken several per crossing). Prints MB/s of each (medians).
//
// Run by hand after a build:
//   node bench/content_stream.js [megabytes=200] [calls=10000] [rounds=5]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node (and, for (c),
// VORNEK_TEST_ADDON=build-release/vornek_test.node).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const megabytes = Number(process.argv[2] ?? 200);
const calls = Number(process.argv[3] ?? 10000);
const rounds = Number(process.argv[4] ?? 5);
const totalBytes = megabytes * 1024 * 1024;

const { addonPath, testAddonPath } = require('../test/js/helpers');
const v = require(process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : addonPath);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function drain(iterable) {
  let bytes = 0;
  for await (const chunk of iterable) bytes += chunk.length;
  return bytes;
}

// MB/s of `read` (which answers the bytes it read), median of the rounds after a warm-up.
async function throughput(read) {
  await read();
  const rates = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    const bytes = await read();
    if (bytes !== totalBytes) throw new Error(`read ${bytes} bytes, expected ${totalBytes}`);
    rates.push(bytes / (1024 * 1024) / ((performance.now() - start) / 1000));
  }
  return median(rates);
}

async function fileStreams(dir) {
  const file = path.join(dir, 'content.bin');
  const block = Buffer.alloc(1024 * 1024, 0x5a);
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < megabytes; i++) fs.writeSync(fd, block);
  fs.closeSync(fd);

  const store = v.ContentStore.localFile(path.join(dir, 'store'));
  const handle = await store.put(file, {});
  const viaStore = await throughput(async () => drain(await store.fetchStream(handle)));
  const viaNode = await throughput(() => drain(fs.createReadStream(file, { highWaterMark: 4096 })));
  console.log(`(a) ${megabytes} MB from a local file: fetchStream ${viaStore.toFixed(0)} MB/s, ` +
    `fs.createReadStream (4 KiB reads) ${viaNode.toFixed(0)} MB/s, ratio ${(viaStore / viaNode).toFixed(2)}`);
}

async function customFetchBytes() {
  const content = Buffer.alloc(1024, 7);
  const store = v.ContentStore.custom({
    put: async () => ({ id: 'one', kind: 'data' }),
    resolve: async (handle) => ({ type: 'handle', handle }),
    fetchBytes: async () => content,
  });
  const handle = { id: 'one', kind: 'data' };
  const run = async () => {
    for (let i = 0; i < calls; i++) {
      const bytes = await store.fetchBytes(handle);
      if (bytes.length !== 1024) throw new Error(`fetched ${bytes.length} bytes`);
    }
  };
  await run();
  const rates = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    await run();
    rates.push(calls / ((performance.now() - start) / 1000));
  }
  console.log(`(b) ${calls} custom-store fetchBytes of 1 KiB: ${median(rates).toFixed(0)} calls/s`);
}

async function nativeStream() {
  let t;
  try {
    t = require(path.resolve(testAddonPath));
  } catch {
    console.log('(c) skipped: no test addon');
    return;
  }
  const chunk = Buffer.alloc(64 * 1024, 1);
  const read = (options) => throughput(() =>
    drain(t.scriptedStream([chunk], { repeat: totalBytes / chunk.length, ...options }).iterator));
  const oneByOne = await read({});
  const atHand = await read({ ready: true });
  console.log(`(c) ${megabytes} MB of a native stream of 64 KiB chunks: ${oneByOne.toFixed(0)} MB/s ` +
    `one per step, ${atHand.toFixed(0)} MB/s at hand`);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-bench-content-'));
  try {
    await fileStreams(dir);
    await customFetchBytes();
    await nativeStream();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
