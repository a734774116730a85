'use strict';
// Streaming content in flat memory: 200 MB read through fetchStream, from a local file, from a
// provider's file service and from a custom store's generator, never holds more than a few
// chunks. Each read runs in a child of its own (with gc() every 16 MiB) so that resident memory
// measures that read alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFile } = require('node:child_process');
const { addonPath } = require('./helpers');
const { startFakeFileApi, syntheticBytes } = require('./fake_file_api');

const kTotal = 200 * 1000 * 1000;
const kPiece = 64 * 1024;

// The SHA-256 of the first `total` bytes of the synthetic pattern.
function syntheticDigest(total) {
  const hash = crypto.createHash('sha256');
  const piece = syntheticBytes(0, kPiece);  // the pattern's period is 64 KiB
  for (let done = 0; done < total; done += kPiece) hash.update(piece.subarray(0, Math.min(kPiece, total - done)));
  return hash.digest('hex');
}

// `open` is the body of an async function of (v, env) that answers the stream to read.
function readInChild(open, env) {
  const script = `
    const crypto = require('node:crypto');
    const v = require(${JSON.stringify(addonPath)});
    (async () => {
      const stream = await (async (v, env) => { ${open} })(v, process.env);
      const hash = crypto.createHash('sha256');
      let bytes = 0, sinceGc = 0, base = 0, peak = 0;
      for await (const chunk of stream) {
        if (bytes === 0) { gc(); base = process.memoryUsage().rss; }
        hash.update(chunk);
        bytes += chunk.length;
        sinceGc += chunk.length;
        if (sinceGc >= 16 << 20) { sinceGc = 0; gc(); peak = Math.max(peak, process.memoryUsage().rss); }
      }
      console.log(JSON.stringify({ bytes, digest: hash.digest('hex'), growth: peak - base }));
    })().catch((e) => { console.error(e); process.exit(1); });`;
  // The allocator is asked to give freed memory back at once (no trimming slack, large blocks
  // mapped on their own), so that resident memory follows what is alive rather than what the
  // allocator keeps cached for the threads that passed chunks along.
  const tunables = 'glibc.malloc.trim_threshold=65536:glibc.malloc.mmap_threshold=65536';
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['--expose-gc', '-e', script],
      { env: { ...process.env, ...env, GLIBC_TUNABLES: tunables }, timeout: 120000 },
      (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout))));
  });
}

test('200 MB through fetchStream keeps resident memory flat, from every kind of source', async (ctx) => {
  const expected = syntheticDigest(kTotal);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-stream-'));
  ctx.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'big.bin');
  const piece = syntheticBytes(0, kPiece);
  const fd = fs.openSync(file, 'w');
  for (let done = 0; done < kTotal; done += kPiece) fs.writeSync(fd, piece, 0, Math.min(kPiece, kTotal - done));
  fs.closeSync(fd);
  const api = await startFakeFileApi(ctx);

  const sources = {
    'a local file adopted by path': [`
      const store = v.ContentStore.localFile(env.STORE_ROOT);
      return store.fetchStream(await store.put(env.FILE, {}));`, { STORE_ROOT: path.join(dir, 'root'), FILE: file }],
    'the OpenAI file store': [`
      const store = v.ContentStore.openaiFiles('key', env.BASE);
      return store.fetchStream({ id: 'big-' + env.TOTAL, kind: 'data' });`, { BASE: api.base.openai, TOTAL: String(kTotal) }],
    'a custom store\'s generator of 64 KiB Buffers': [`
      const { syntheticBytes } = require(${JSON.stringify(require.resolve('./fake_file_api'))});
      const piece = syntheticBytes(0, 65536);
      const total = Number(env.TOTAL);
      const store = v.ContentStore.custom({
        put: async () => ({ id: 'x', kind: 'data' }),
        resolve: async () => ({ type: 'url', url: 'http://127.0.0.1/x' }),
        fetchBytes: async () => Buffer.alloc(0),
        fetchStream: async () => (async function* () {
          for (let done = 0; done < total; done += piece.length) yield piece.subarray(0, Math.min(piece.length, total - done));
        })(),
      });
      return store.fetchStream({ id: 'x', kind: 'data' });`, { TOTAL: String(kTotal) }],
  };
  for (const [name, [open, env]] of Object.entries(sources)) {
    const read = await readInChild(open, env);
    assert.equal(read.bytes, kTotal, name);
    assert.equal(read.digest, expected, name);
    assert.ok(read.growth < 32 * 1024 * 1024, `${name}: resident memory grew by ${read.growth} bytes`);
  }
});
