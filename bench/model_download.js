'use strict';
// Model download throughput: a fake Hub and content server (test/js/fake_hub.js, in a child
// process) serve a file of 1 GiB from memory on loopback, as a large-storage file (the Hub's
// redirect to its content server, a SHA-256 entity tag). Measured in this one process, in turns:
// - the model cache's download (the test addon's modelCacheDownload): the metadata requests,
//   the content in ranges of 10,000,000 bytes into the staging cache with its SHA-256 checked and
//   the partial file flushed to disk, then the hard link into the model cache;
// - a plain node:http GET of the same content from the content server piped to a file, and the
//   same followed by an fsync (what the download does before it seals the blob).
// Prints MB/s of each (1 MB = 10^6 bytes), the ratio of the download to the plain GET, and the
// time to link a blob that is already complete in the staging cache (a download whose model
// cache file was removed) and to answer a file that is already in the model cache.
//
// Run by hand after a Release build of the addons:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target vornek vornek_test_addon
//   VORNEK_TEST_ADDON=$PWD/build-release/vornek_test.node taskset -c 0,1 \
//     node bench/model_download.js [MiB=1024] [rounds=3]
// Files go to a temporary directory (about twice the size, removed between rounds).
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { fork } = require('node:child_process');
const { pipeline } = require('node:stream/promises');

const mib = Number(process.argv[2] ?? 1024);
const rounds = Number(process.argv[3] ?? 3);
const size = mib * 1024 * 1024;

if (process.argv[2] === 'serve') {
  const { startFakeHub } = require('../test/js/fake_hub');
  (async () => {
    const bytes = Buffer.allocUnsafe(Number(process.argv[3]) * 1024 * 1024);
    for (let i = 0; i < bytes.length; i += 4096) bytes.fill(i & 0xff, i, i + 4096);
    const hub = await startFakeHub();
    const file = hub.addFile('bench/model', 'model.safetensors', bytes, { lfs: true });
    process.send({ endpoint: hub.endpoint, url: `${hub.cdn}/blobs/${file.sha256}` });
    process.on('disconnect', () => process.exit(0));
  })();
  return;
}

const { testAddonPath } = require('../test/js/helpers');
const t = require(testAddonPath);

const seconds = (started) => Number(process.hrtime.bigint() - started) / 1e9;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function viaModelCache(dir) {
  process.env.HOME = path.join(dir, 'home');
  const started = process.hrtime.bigint();
  const done = await t.modelCacheDownload({ root: path.join(dir, 'root'), repo: 'bench/model', file: 'model.safetensors' });
  const took = seconds(started);
  if (!done.path || fs.statSync(done.path).size !== size) throw new Error(JSON.stringify(done));
  return { took, path: done.path };
}

async function viaNode(url, file, sync) {
  const started = process.hrtime.bigint();
  await new Promise((resolve, reject) => {
    http.get(url, { agent: new http.Agent({ keepAlive: false }) }, (res) => {
      const out = fs.createWriteStream(file);
      pipeline(res, out).then(resolve, reject);
    }).on('error', reject);
  });
  if (sync) {
    const fd = fs.openSync(file, 'r+');
    fs.fsyncSync(fd);
    fs.closeSync(fd);
  }
  const took = seconds(started);
  if (fs.statSync(file).size !== size) throw new Error('short file');
  return took;
}

(async () => {
  const server = fork(__filename, ['serve', String(mib)]);
  const { endpoint, url } = await new Promise((resolve) => server.once('message', resolve));
  process.env.HF_ENDPOINT = endpoint;
  delete process.env.HF_TOKEN;
  const results = { cache: [], node: [], nodeSync: [], link: [], hit: [] };
  for (let round = 0; round <= rounds; round++) {  // round 0 warms both paths up
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-bench-download-'));
    try {
      const cache = await viaModelCache(dir);
      // A file already in the model cache, then a blob already complete in the staging cache.
      let started = process.hrtime.bigint();
      await t.modelCacheDownload({ root: path.join(dir, 'root'), repo: 'bench/model', file: 'model.safetensors' });
      const hit = seconds(started);
      fs.rmSync(cache.path);
      started = process.hrtime.bigint();
      const relinked = await t.modelCacheDownload({ root: path.join(dir, 'root'), repo: 'bench/model', file: 'model.safetensors' });
      const link = seconds(started);
      if (!relinked.path) throw new Error(JSON.stringify(relinked));
      fs.rmSync(path.join(dir, 'home'), { recursive: true });
      fs.rmSync(path.join(dir, 'root'), { recursive: true });

      const file = path.join(dir, 'node.bin');
      const node = await viaNode(url, file, false);
      fs.rmSync(file);
      const nodeSync = await viaNode(url, file, true);
      fs.rmSync(file);
      if (round > 0) {
        results.cache.push(size / 1e6 / cache.took);
        results.node.push(size / 1e6 / node);
        results.nodeSync.push(size / 1e6 / nodeSync);
        results.link.push(link * 1000);
        results.hit.push(hit * 1000);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  const cache = median(results.cache);
  const node = median(results.node);
  console.log(`file: ${mib} MiB from memory over loopback, rounds: ${rounds} (medians, MB = 10^6 bytes)`);
  console.log(`model cache download:          ${cache.toFixed(0)} MB/s (each round: ${results.cache.map((v) => v.toFixed(0)).join(', ')})`);
  console.log(`node:http GET to a file:       ${node.toFixed(0)} MB/s (each round: ${results.node.map((v) => v.toFixed(0)).join(', ')})`);
  console.log(`node:http GET to a file+fsync: ${median(results.nodeSync).toFixed(0)} MB/s`);
  console.log(`ratio download / node GET:     ${(cache / node).toFixed(2)}`);
  console.log(`link of a complete staging blob: ${median(results.link).toFixed(1)} ms; file already cached: ${median(results.hit).toFixed(2)} ms`);
  server.disconnect();
})();
