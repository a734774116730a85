'use strict';
// Memory add and search throughput, against brute-force cosine search in plain JavaScript.
//   vornek:   N entries (default 100,000) added with `addMany` in batches of 1,000 into an
//             in-process back-end, embedded through EmbeddingModel.cohere by a fake embeddings
//             server in this process; then Q searches (limit 10), one at a time, each embedding
//             its query through the same server.
//   baseline: the same vectors normalised into one Float32Array in the same batches; each search
//             scores every row by a dot product and keeps the best 10.
// Prints adds/s and searches/s of each, the ratios (vornek / baseline), and recall: how many of
// vornek's 10 hits are among the exact 10 nearest, averaged over the queries.
//
// The vectors (128 dimensions) lie in clusters, as embeddings of related texts do: 2,000
// centres, every entry and query a centre plus noise. Vectors and the server's reply bodies are
// made before any clock starts, so the server only writes a prepared buffer; the HTTP round trip
// and JSON parsing of each embed call are part of vornek's figures, as they are in real use.
//
// Run by hand after a build:   node bench/memory.js [entries=100000] [queries=200]
// The adds are timed in ROUNDS rounds (default 3), in turns, and each side's best counts.
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
const http = require('node:http');
const path = require('node:path');
const { addonPath, collectGarbage } = require('../test/js/helpers');
const { uniformStream, normalStream } = require('../test/js/seeded_random');

const vornek = require(process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : addonPath);
const { Memory, EmbeddingModel, InMemoryBackend } = vornek;

const entryCount = Number(process.argv[2] ?? 100000);
const queryCount = Number(process.argv[3] ?? 200);
const batchSize = 1000;
const dimensions = 128;
const clusters = 2000;
const limit = 10;
const rounds = Math.max(1, Number(process.env.ROUNDS ?? 3) || 1);

// Each vector: a centre picked at random plus noise of a quarter of the centre's variance.
function makeVectors(count, centres, uniform, normal) {
  return Array.from({ length: count }, () => {
    const centre = centres[Math.floor(uniform() * clusters)];
    return Float32Array.from(centre, (x) => x + normal() * 0.5);
  });
}

function makeData() {
  const uniform = uniformStream(42);
  const normal = normalStream(uniform);
  const centres = Array.from({ length: clusters }, () => Float32Array.from({ length: dimensions }, normal));
  const entries = makeVectors(entryCount, centres, uniform, normal);
  const queries = makeVectors(queryCount, centres, uniform, normal);
  return { entries, queries };
}

const replyBody = (vectors) => Buffer.from(JSON.stringify({
  object: 'list',
  model: 'bench-embed',
  data: vectors.map((v, index) => ({ object: 'embedding', index, embedding: Array.from(v) })),
}));

// Answers an embed request by the text of its first input: "b{batch}" opens each batch of
// entries ("b{batch} {i}"), "q{n}" is query n.
async function startEmbeddingsServer({ entries, queries }) {
  const bodies = new Map();
  for (let b = 0; b * batchSize < entries.length; b++) {
    bodies.set(`b${b}`, replyBody(entries.slice(b * batchSize, (b + 1) * batchSize)));
  }
  queries.forEach((q, n) => bodies.set(`q${n}`, replyBody([q])));
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (data) => parts.push(data));
    req.on('end', () => {
      const first = JSON.parse(Buffer.concat(parts)).input[0];
      const body = bodies.get(first.split(' ')[0]);
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
      res.end(body);
    });
  });
  server.keepAliveTimeout = 60_000;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

const seconds = async (body) => {
  const start = process.hrtime.bigint();
  await body();
  return Number(process.hrtime.bigint() - start) / 1e9;
};

async function addVornek(data, url) {
  const model = EmbeddingModel.cohere({ apiKey: 'bench', baseUrl: url, model: 'bench-embed' });
  const memory = new Memory(model, new InMemoryBackend());
  const batches = [];
  for (let b = 0; b * batchSize < data.entries.length; b++) {
    const count = Math.min(batchSize, data.entries.length - b * batchSize);
    batches.push(Array.from({ length: count }, (_, i) => ({ id: String(b * batchSize + i), text: `b${b} ${i}` })));
  }
  const addTime = await seconds(async () => {
    for (const batch of batches) await memory.addMany(batch);
  });
  if ((await memory.count()) !== data.entries.length) throw new Error('vornek lost entries');
  return { memory, adds: data.entries.length / addTime };
}

async function searchVornek(memory, data) {
  for (let n = 0; n < Math.min(10, data.queries.length); n++) await memory.search(`q${n}`, limit);  // warm-up
  const hits = [];
  const searchTime = await seconds(async () => {
    for (let n = 0; n < data.queries.length; n++) hits.push((await memory.search(`q${n}`, limit)).map((h) => Number(h.id)));
  });
  return { searches: data.queries.length / searchTime, hits };
}

function normalised(vector) {
  let norm = 0;
  for (const x of vector) norm += x * x;
  norm = Math.sqrt(norm) || 1;
  return Float32Array.from(vector, (x) => x / norm);
}

// The best `limit` rows of `store` for `query` by cosine (rows and query normalised).
function bruteForceSearch(store, rows, query) {
  const q = normalised(query);
  const best = [];  // [score, row], best first, at most `limit`
  for (let row = 0; row < rows; row++) {
    let dot = 0;
    const base = row * dimensions;
    for (let d = 0; d < dimensions; d++) dot += store[base + d] * q[d];
    if (best.length === limit && dot <= best[limit - 1][0]) continue;
    let at = best.length === limit ? limit - 1 : best.length;
    best[at] = [dot, row];
    while (at > 0 && best[at - 1][0] < dot) {
      [best[at - 1], best[at]] = [best[at], best[at - 1]];
      at--;
    }
  }
  return best.map(([, row]) => row);
}

function addBaseline(data) {
  const store = new Float32Array(data.entries.length * dimensions);
  const start = process.hrtime.bigint();
  for (let b = 0; b * batchSize < data.entries.length; b++) {
    const batch = data.entries.slice(b * batchSize, (b + 1) * batchSize);
    batch.forEach((v, i) => store.set(normalised(v), (b * batchSize + i) * dimensions));
  }
  return { store, adds: data.entries.length / (Number(process.hrtime.bigint() - start) / 1e9) };
}

function searchBaseline(store, data) {
  const hits = [];
  const start = process.hrtime.bigint();
  for (const q of data.queries) hits.push(bruteForceSearch(store, data.entries.length, q));
  const searchTime = Number(process.hrtime.bigint() - start) / 1e9;
  return { searches: data.queries.length / searchTime, hits };
}

function recall(found, exact) {
  let total = 0;
  found.forEach((ids, n) => {
    const truth = new Set(exact[n]);
    total += ids.filter((id) => truth.has(id)).length;
  });
  return total / found.length;
}

async function main() {
  const data = makeData();
  const server = await startEmbeddingsServer(data);
  const url = `http://127.0.0.1:${server.address().port}`;
  // The adds take turns, a new memory and a new store each round, and each side keeps its best
  // round: the speed of these cloud machines' cores moves by half from one second to the next (a
  // fixed loop pinned to one core ran in 68 ms or in 110-130 ms, depending on the core and the
  // moment), and one phase of each compared the host's moments as much as the code. A full
  // collection before each phase: neither pays for the garbage the other left (the baseline's
  // normalised copies, the entries of vornek's Memory once it is unreachable).
  let ours;
  let base;
  for (let round = 0; round < rounds; round++) {
    // Each side goes first in every other round.
    let baseRound;
    let oursRound;
    for (const side of round % 2 === 0 ? ['base', 'ours'] : ['ours', 'base']) {
      await collectGarbage();
      if (side === 'base') baseRound = addBaseline(data);
      else oursRound = await addVornek(data, url);
    }
    if (!base || baseRound.adds > base.adds) base = baseRound;
    if (!ours || oursRound.adds > ours.adds) ours = oursRound;
  }
  await collectGarbage();
  Object.assign(base, searchBaseline(base.store, data));
  await collectGarbage();
  Object.assign(ours, await searchVornek(ours.memory, data));
  server.closeAllConnections();
  server.close();
  const fmt = (x) => x.toFixed(0).padStart(10);
  console.log(`${entryCount} entries (${dimensions} dimensions, batches of ${batchSize}), ${queryCount} searches of limit ${limit}`);
  console.log(`              adds/s  searches/s`);
  console.log(`vornek    ${fmt(ours.adds)}  ${fmt(ours.searches)}`);
  console.log(`baseline  ${fmt(base.adds)}  ${fmt(base.searches)}`);
  console.log(`ratio     ${(ours.adds / base.adds).toFixed(3).padStart(10)}  ${(ours.searches / base.searches).toFixed(3).padStart(10)}`);
  console.log(`recall: ${recall(ours.hits, base.hits).toFixed(2)} of vornek's top ${limit} are in the exact top ${limit}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
