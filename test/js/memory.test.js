'use strict';
// Memory: texts added over an in-process back-end and found again, with embeddings from a fake
// OpenAI-compatible embeddings server on 127.0.0.1 (reached through EmbeddingModel.cohere), or
// without a model through the text fingerprints of searchLocal. One call is held pending on a
// fake Upstash service, to show which objects it keeps alive.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, collectGarbage, eventually } = require('./helpers');
const { startFakeVendor, errorReplies } = require('./fake_vendor');
const { startFakeUpstash } = require('./fake_upstash');
const { uniformStream, normalStream: seededNormals } = require('./seeded_random');

const v = require(addonPath);
const { Memory, EmbeddingModel, InMemoryBackend, JsonlBackend, UpstashBackend } = v;

const DIMENSIONS = 128;
const NO_MODEL = 'no embedding model configured — use Memory::new() instead of Memory::local()';

// A seeded stream of standard normal numbers.
const normalStream = (seed) => seededNormals(uniformStream(seed));
const randomVector = (normal, scale = 1) => Array.from({ length: DIMENSIONS }, () => normal() * scale);
const plus = (a, b) => a.map((x, i) => x + b[i]);
const cosine = (a, b) => {
  let dot = 0; let na = 0; let nb = 0;
  for (let i = 0; i < a.length; i++) { dot += a[i] * b[i]; na += a[i] * a[i]; nb += b[i] * b[i]; }
  return dot / Math.sqrt(na * nb);
};
const textSeed = (text) => [...Buffer.from(text)].reduce((h, byte) => Math.imul(h ^ byte, 16777619), 2166136261);

// Three topics of five texts each: a topic centre plus noise small enough that any two texts of
// one topic have a cosine above 0.9999. Texts of a topic also share most of their words.
function topicFixture() {
  const normal = normalStream(7);
  const topics = {
    A: 'pasta sauce recipe with garlic basil and olive oil',
    B: 'planets orbit the distant star across the night sky',
    C: 'football team wins the league final in extra time',
  };
  const vectors = new Map();
  const entries = [];
  const centres = {};
  for (const [topic, words] of Object.entries(topics)) {
    centres[topic] = randomVector(normal);
    for (let n = 0; n < 5; n++) {
      const text = `${words} note${n}`;
      vectors.set(text, plus(centres[topic], randomVector(normal, 0.0003)));
      entries.push({ id: `${topic}${n}`, text, metadata: { topic, n } });
    }
  }
  const near = (topic, seed) => plus(centres[topic], randomVector(normalStream(seed), 0.0003));
  return { topics, vectors, entries, near };
}

// The fake embeddings server: each input text gets `vectorOf(text)`, by default a vector of its
// own seeded by the text. `vendor.requests` counts the embed calls; `vendor.enqueue` scripts a
// failing or short reply.
async function startEmbedder(ctx, vectorOf = (text) => randomVector(normalStream(textSeed(text)))) {
  const vendor = await startFakeVendor(ctx, {
    respond: (request) => {
      const { input } = JSON.parse(request.body);
      const data = input.map((text, index) => ({ object: 'embedding', index, embedding: vectorOf(text) }));
      return { json: { object: 'list', model: 'fake-embed', data } };
    },
  });
  const model = EmbeddingModel.cohere({ apiKey: 'k', baseUrl: vendor.url, model: 'fake-embed' });
  return { vendor, model };
}

// Every text gets the same vector: all entries share every band, so a search sees them all.
const sameVector = () => Array.from({ length: DIMENSIONS }, (_, i) => (i % 2 ? 1 : -1));

const plainError = (message, code = 'GenericFailure') => (e) =>
  e.constructor === Error && e.message === message && e.code === code;

test('search finds the nearest topic first, and a stored text with score 1', async (ctx) => {
  const fixture = topicFixture();
  for (const topic of ['A', 'B', 'C']) {
    const own = fixture.entries.filter((e) => e.metadata.topic === topic).map((e) => fixture.vectors.get(e.text));
    for (const other of own) assert.ok(cosine(own[0], other) > 0.9999, 'the fixture keeps a topic tight');
  }
  const queryB = 'where do the planets go at night';
  const { vendor, model } = await startEmbedder(ctx, (text) => (text === queryB ? fixture.near('B', 99)
    : fixture.vectors.get(text) ?? randomVector(normalStream(textSeed(text)))));
  const memory = new Memory(model, new InMemoryBackend());
  assert.deepEqual(await memory.addMany(fixture.entries), fixture.entries.map((e) => e.id));
  assert.equal(vendor.requests.length, 1, 'one embed request for the whole addMany');
  assert.deepEqual(JSON.parse(vendor.requests[0].body).input, fixture.entries.map((e) => e.text));

  const hits = await memory.search(queryB);
  assert.ok(hits.length >= 5 && hits.length <= 10);
  assert.deepEqual(hits.slice(0, 5).map((h) => h.id).sort(), ['B0', 'B1', 'B2', 'B3', 'B4']);
  for (let i = 1; i < hits.length; i++) assert.ok(hits[i - 1].score >= hits[i].score, 'best first');

  // The texts of a topic are too close to tell apart (all score 1): a text of its own shows
  // that a stored text comes back first, and alone at 1.
  await memory.add('own', 'a text far from every topic', { own: true });
  const [first, second] = await memory.search('a text far from every topic', 3);
  assert.deepEqual(first, { id: 'own', text: 'a text far from every topic', score: 1, metadata: { own: true } });
  assert.ok(second === undefined || second.score < 1);
  assert.deepEqual(Object.keys(first), ['id', 'text', 'score', 'metadata']);
  for (const key of Object.keys(first)) {
    const d = Object.getOwnPropertyDescriptor(first, key);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], key);
  }

  // searchLocal never embeds: texts sharing words with the query come before the others.
  const before = vendor.requests.length;
  const local = await memory.searchLocal(fixture.topics.C, 15);
  assert.equal(vendor.requests.length, before);
  assert.equal(local.length, 15);
  assert.deepEqual(local.slice(0, 5).map((h) => h.id).sort(), ['C0', 'C1', 'C2', 'C3', 'C4']);
  assert.ok(local[4].score > local[5].score);
  assert.deepEqual(local.slice(5).map((h) => h.id).filter((id) => id.startsWith('C')), []);
});

test('adds, gets, deletes and counts; ids, metadata and limits', async (ctx) => {
  const { vendor, model } = await startEmbedder(ctx, sameVector);
  const memory = new Memory(model, new InMemoryBackend());
  assert.equal(await memory.count(), 0);

  const generated = await memory.add('', 'a text without an id');
  assert.match(generated, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const fetched = await memory.get(generated);
  assert.deepEqual(fetched, { id: generated, text: 'a text without an id', metadata: null });
  assert.deepEqual(Object.keys(fetched), ['id', 'text', 'metadata']);

  const rows = [
    { args: ['m1', 'with null', null], metadata: null },
    { args: ['m2', 'with undefined', undefined], metadata: null },
    { args: ['m3', 'with an object', { tags: ['x'], deep: { n: 1.5 } }], metadata: { tags: ['x'], deep: { n: 1.5 } } },
    { args: ['m4', 'with a string', 'plain'], metadata: 'plain' },
  ];
  for (const row of rows) {
    assert.equal(await memory.add(...row.args), row.args[0]);
    assert.deepEqual(await memory.get(row.args[0]), { id: row.args[0], text: row.args[1], metadata: row.metadata });
  }
  assert.equal(await memory.add('m4', 'replaced'), 'm4');
  assert.equal((await memory.get('m4')).text, 'replaced');
  assert.equal(await memory.count(), 5);

  const many = await memory.addMany([{ id: 'x1', text: 'one' }, { id: '', text: 'two', metadata: null }, { id: 'x3', text: 'three', metadata: [1] }]);
  assert.equal(many.length, 3);
  assert.deepEqual([many[0], many[2]], ['x1', 'x3']);
  assert.equal(many[1].length, 36);
  assert.equal(await memory.count(), 8);
  assert.deepEqual(await memory.addMany([]), []);

  assert.equal(await memory.get('absent'), null);
  assert.equal(await memory.delete('absent'), false);
  assert.equal(await memory.delete('x1'), true);
  assert.equal(await memory.get('x1'), null);
  assert.equal(await memory.count(), 7);

  // Limit 0 answers nothing and calls no model; no limit (or null) means 10.
  const requests = vendor.requests.length;
  assert.deepEqual(await memory.search('anything', 0), []);
  assert.deepEqual(await memory.searchLocal('anything', 0), []);
  assert.equal(vendor.requests.length, requests);
  await memory.addMany(Array.from({ length: 8 }, (_, i) => ({ id: `f${i}`, text: `filler ${i}` })));
  for (const args of [['q'], ['q', null, null], ['q', undefined, undefined]]) {
    assert.equal((await memory.search(...args)).length, 10);
    assert.equal((await memory.searchLocal(...args)).length, 10);
  }
  assert.equal((await memory.search('q', 3)).length, 3);
});

test('filters keep the entries whose metadata contains the filter', async (ctx) => {
  const metadata = {
    pair: { a: 1, b: 2 },
    listed: { a: [1] },
    none: null,
    tags: { t: ['x', 'y'] },
    text: 'str',
    nested: { n: { k: 1, j: 2 }, a: 2 },
  };
  const memory = Memory.local(new InMemoryBackend());
  await memory.addMany(Object.entries(metadata).map(([id, m]) => ({ id, text: `entry ${id}`, metadata: m })));
  const rows = [
    { filter: { a: 1 }, ids: ['pair'] },
    { filter: { t: ['x'] }, ids: [] },
    { filter: { t: ['x', 'y'] }, ids: ['tags'] },
    { filter: {}, ids: ['listed', 'nested', 'pair', 'tags'] },
    { filter: { n: { k: 1 } }, ids: ['nested'] },
    { filter: 'str', ids: ['text'] },
    { filter: { a: 2, n: { j: 2 } }, ids: ['nested'] },
    { filter: null, ids: Object.keys(metadata).sort() },
  ];
  for (const row of rows) {
    const hits = await memory.searchLocal('entry', 10, row.filter);
    assert.deepEqual(hits.map((h) => h.id).sort(), row.ids, JSON.stringify(row.filter));
  }

  // The filter is applied before the limit: one of six passes, and comes back alone.
  const { model } = await startEmbedder(ctx, sameVector);
  const embedded = new Memory(model, new InMemoryBackend());
  await embedded.addMany(Array.from({ length: 6 }, (_, i) => ({ id: `e${i}`, text: `same ${i}`, metadata: { keep: i === 4 } })));
  const hits = await embedded.search('same', 2, { keep: true });
  assert.deepEqual(hits.map((h) => [h.id, h.score]), [['e4', 1]]);
});

test('a local memory cannot search by embedding but searches locally', async () => {
  const memory = Memory.local(new InMemoryBackend());
  await memory.add('l1', 'the quick brown fox');
  await assert.rejects(memory.search('the quick brown fox'), plainError(NO_MODEL));
  const [hit] = await memory.searchLocal('the quick brown fox');
  assert.deepEqual(hit, { id: 'l1', text: 'the quick brown fox', score: 1, metadata: null });
  assert.deepEqual(await memory.search('x', 0), []);
});

test('embedding failures reject and store nothing', async (ctx) => {
  const { vendor, model } = await startEmbedder(ctx);
  const memory = new Memory(model, new InMemoryBackend());
  const short = { json: { object: 'list', model: 'm', data: [{ object: 'embedding', index: 0, embedding: randomVector(normalStream(1)) }] } };
  const tiny = {
    json: { object: 'list', model: 'm', data: [0, 1].map((index) => ({ object: 'embedding', index, embedding: Array(10).fill(0.5) })) },
  };
  const rows = [
    { reply: errorReplies[500], check: (e) => plainError(e.message)(e) && e.message.startsWith('embedding model error: ') },
    { reply: short, check: plainError('embedding model error: embedding model returned 1 vectors for 2 texts') },
    { reply: tiny, check: plainError('ZARN error: Invalid dimension: got 10, expected range (64, 2048)') },
  ];
  for (const row of rows) {
    vendor.enqueue(row.reply);
    await assert.rejects(memory.addMany([{ id: 'a', text: 'first' }, { id: 'b', text: 'second' }]), row.check);
    assert.equal(await memory.count(), 0);
  }
  vendor.enqueue(errorReplies[500]);
  await assert.rejects(memory.search('q'), (e) => e.message.startsWith('embedding model error: '));
});

test('memories over one back-end share its entries, and keep it when the object is gone', async (ctx) => {
  const { model } = await startEmbedder(ctx);
  const backend = new InMemoryBackend();
  const embedded = new Memory(model, backend);
  const local = Memory.local(backend);
  await embedded.add('e', 'added with a model');
  await local.add('l', 'added without');
  assert.equal(await embedded.count(), 2);
  assert.deepEqual(await local.get('e'), { id: 'e', text: 'added with a model', metadata: null });
  assert.equal((await embedded.get('l')).text, 'added without');


  // Neither object need outlive a call: the back-end object can go at once, the memory object is
  // held by its pending call until that settles. The held service keeps the call pending.
  const upstash = await startFakeUpstash(ctx);
  const release = upstash.hold();
  const seen = [];
  const registry = new FinalizationRegistry((name) => seen.push(`${name} finalized`));
  const pending = (() => {
    const upstashBackend = UpstashBackend.create(upstash.url, 'token');
    const memory = Memory.localUpstash(upstashBackend);
    registry.register(upstashBackend, 'back-end');
    registry.register(memory, 'memory');
    return memory.add('kept', 'x').then((id) => { seen.push('settled'); return id; });
  })();
  await eventually(() => upstash.inFlight === 1);
  await eventually(() => seen.includes('back-end finalized'));
  await collectGarbage();
  assert.deepEqual(seen, ['back-end finalized']);
  release();
  assert.equal(await pending, 'kept');
  await eventually(() => seen.includes('memory finalized'));
  assert.deepEqual(seen, ['back-end finalized', 'settled', 'memory finalized']);
  assert.deepEqual([...upstash.sets.get('vornek:memory:ids')], ['kept']);
});

test('withJsonl keeps embedded entries in the file, where a reopened memory finds them', async (ctx) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-memory-'));
  ctx.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'm.jsonl');
  const { model } = await startEmbedder(ctx, sameVector);
  const writer = Memory.withJsonl(model, await JsonlBackend.create(file));
  await writer.addMany([{ id: 'j1', text: 'kept on disk', metadata: { k: 1 } }]);
  const [row] = fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.equal(row.id, 'j1');
  assert.equal(row.bands.length, 4, 'stored with the encodings of an embedded entry');

  const reader = Memory.withJsonl(model, await JsonlBackend.create(file));
  assert.deepEqual(await reader.search('kept on disk', 1), [{ id: 'j1', text: 'kept on disk', score: 1, metadata: { k: 1 } }]);
});

test('construction and argument failures throw before any promise exists', async (ctx) => {
  const { model } = await startEmbedder(ctx);
  const backend = new InMemoryBackend();
  class OwnEmbedder extends EmbeddingModel {
    async embed(texts) { return { embeddings: texts.map(() => [1]), model: 'own', metadata: null }; }
  }
  const subclassed = new OwnEmbedder();
  const recover = (native) => `Failed to recover \`${native}\` type from napi value`;
  const noProvider = 'Memory requires a concrete EmbeddingModel, not a subclassed instance without a provider';
  const memory = Memory.local(backend);
  const rows = [
    { make: () => new Memory({}, {}), message: recover('JsEmbeddingModel'), code: 'InvalidArg' },
    { make: () => new Memory(model, {}), message: recover('JsInMemoryBackend'), code: 'InvalidArg' },
    { make: () => new Memory(subclassed, {}), message: recover('JsInMemoryBackend'), code: 'InvalidArg' },
    { make: () => new Memory(subclassed, backend), message: noProvider, code: 'GenericFailure' },
    { make: () => new Memory(backend, backend), message: recover('JsEmbeddingModel'), code: 'InvalidArg' },
    { make: () => Memory(model, backend), message: "Class constructor Memory cannot be invoked without 'new'" },
    { make: () => Memory.local(model), message: recover('JsInMemoryBackend'), code: 'InvalidArg' },
    { make: () => Memory.localJsonl(backend), message: recover('JsJsonlBackend'), code: 'InvalidArg' },
    { make: () => Memory.localValkey(backend), message: recover('JsValkeyBackend'), code: 'InvalidArg' },
    { make: () => Memory.localUpstash(backend), message: recover('JsUpstashBackend'), code: 'InvalidArg' },
    { make: () => Memory.withJsonl(model, backend), message: recover('JsJsonlBackend'), code: 'InvalidArg' },
    { make: () => Memory.withValkey(subclassed, backend), message: recover('JsValkeyBackend'), code: 'InvalidArg' },
    { make: () => Memory.withUpstash(backend, backend), message: recover('JsEmbeddingModel'), code: 'InvalidArg' },
    { make: () => { const local = Memory.local; return local(backend); }, message: 'Failed to create instance of class `local`' },
    { make: () => Memory.local.call(InMemoryBackend, backend), message: 'Failed to initialize class `Memory`', code: 'InvalidArg' },
    { make: () => memory.add(1, 't'), message: 'Failed to convert JavaScript value `Number 1 ` into rust type `String`' },
    { make: () => memory.add('i', 't', () => 1), message: 'JS functions cannot be represented as a JsonValue' },
    { make: () => memory.search('q', 'ten'), message: 'Failed to convert napi value String into rust type `u32`' },
    { make: () => memory.searchLocal('q', 1, { n: Infinity }), message: 'Failed to convert js number to JsonValue::Number' },
    { make: () => memory.delete(null), message: 'Failed to convert JavaScript value `Null` into rust type `String`' },
    { make: () => memory.addMany('not a list'), message: 'Failed to get Array length' },
    { make: () => memory.addMany([{ text: 't' }]), message: 'Missing field `id`', code: 'InvalidArg' },
    { make: () => memory.addMany([{ id: 'a', text: 't' }, { id: null, text: 't' }]), message: 'Missing field `id`', code: 'InvalidArg' },
    { make: () => memory.addMany([{ id: 'a' }]), message: 'Missing field `text`', code: 'InvalidArg' },
    { make: () => memory.addMany([null]), message: 'Failed to get property with field `id` on JsAddEntry.id' },
    { make: () => memory.addMany([{ id: 7, text: 't' }]), message: 'Failed to convert JavaScript value `Number 7 ` into rust type `String` on JsAddEntry.id' },
    { make: () => memory.addMany([{ id: 'a', text: {} }]), message: / on JsAddEntry\.text$/, code: 'StringExpected' },
    { make: () => memory.addMany([{ id: 'a', text: 't', metadata: Symbol('s') }]), message: 'JS symbols cannot be represented as a JsonValue on JsAddEntry.metadata' },
  ];
  for (const [i, row] of rows.entries()) {
    const expected = { message: row.message, ...(row.code ? { code: row.code } : {}) };
    assert.throws(row.make, expected, `row ${i}`);
  }
  assert.equal(await memory.count(), 0, 'a refused call stores nothing');

  // Factories called on a subclass make instances of it.
  class Remembering extends Memory {}
  assert.ok(Remembering.local(backend) instanceof Remembering);
  assert.ok(new Remembering(model, backend) instanceof Remembering);
});

// A large add fingerprints its entries in parallel and reads its reply's float lists on several
// threads; what it stores must be what adding the entries one at a time stores, line for line
// in the same order, and a failure at the k-th entry must keep exactly the entries before it.
test('a large addMany stores what one-by-one adds store, and stops at its first bad vector', async (ctx) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-memory-'));
  ctx.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const count = 1500;
  // Shortest-form doubles of floats, as a real server writes them, and some wider values.
  const vectorOf = (text) => {
    const n = Number(text.split(' ')[1]);
    if (text.startsWith('bad')) return Array(10).fill(0.5);
    const values = randomVector(normalStream(textSeed(text)));
    return n % 3 ? values.map((x) => Math.fround(x)) : values.map((x) => x * 1e-7);
  };
  const { model } = await startEmbedder(ctx, vectorOf);
  const entries = Array.from({ length: count }, (_, i) => ({ id: i % 5 ? `e${i}` : '', text: `t ${i}`, metadata: { i } }));
  const lines = (file) => fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  // Generated ids differ between two adds: compared apart from the rest.
  const withoutId = ({ id, ...rest }) => rest;

  const oneByOne = path.join(dir, 'one.jsonl');
  const single = Memory.withJsonl(model, await JsonlBackend.create(oneByOne));
  for (const entry of entries) await single.addMany([entry]);
  const expected = lines(oneByOne);
  assert.equal(expected.length, count);

  const batched = path.join(dir, 'many.jsonl');
  const many = Memory.withJsonl(model, await JsonlBackend.create(batched));
  const ids = await many.addMany(entries);
  const stored = lines(batched);
  assert.deepEqual(stored.map(withoutId), expected.map(withoutId));
  assert.deepEqual(stored.map((row) => row.id), ids);
  entries.forEach((entry, i) => {
    if (entry.id) assert.equal(ids[i], entry.id);
    else assert.match(ids[i], /^[0-9a-f]{8}-[0-9a-f]{4}-4/);
  });

  // The bad vector at several places: in the first chunk, inside a later one, at the last entry.
  for (const k of [0, 3, 777, count - 1]) {
    const file = path.join(dir, `stop-${k}.jsonl`);
    const memory = Memory.withJsonl(model, await JsonlBackend.create(file));
    const list = entries.map((entry, i) => (i === k ? { id: `bad${k}`, text: `bad ${k}` } : entry));
    await assert.rejects(memory.addMany(list), plainError('ZARN error: Invalid dimension: got 10, expected range (64, 2048)'));
    assert.equal(await memory.count(), k, `entries before ${k} stored`);
    const kept = k === 0 ? [] : lines(file);
    assert.deepEqual(kept.map(withoutId), expected.slice(0, k).map(withoutId));
  }
});
