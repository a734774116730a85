'use strict';
// ValkeyBackend against a real redis-server on 127.0.0.1: the keys a memory writes, how re-puts
// and deletes treat the band sets, what a client reading foreign or damaged keys makes of them,
// and the connection failures JavaScript sees (bad URLs, dead and silent servers, passwords).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFile } = require('node:child_process');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { addonPath } = require('./helpers');
const { startRedis, command, freePort } = require('./redis_helpers');
const { startTextEmbeddings } = require('./fake_text_embeddings');

const v = require(addonPath);
const { Memory, ValkeyBackend } = v;
const P = 'vornek:memory:';

let redis;
test.before(async () => { redis = await startRedis(); });
test.after(() => redis.stop());
test.beforeEach(() => command(redis.port, ['FLUSHALL']));

const keys = async () => (await command(redis.port, ['KEYS', '*'])).sort();
const members = async (key) => (await command(redis.port, ['SMEMBERS', key])).sort();
const storedEntry = async (id) => JSON.parse(await command(redis.port, ['GET', `${P}entry:${id}`]));

test('the key layout: the entry as JSON, the id set, one set per band key', async (ctx) => {
  const { model } = await startTextEmbeddings(ctx, v);
  const memory = Memory.withValkey(model, ValkeyBackend.create(redis.url));
  assert.equal(await memory.add('a', 'alpha', { k: [1, 2] }), 'a');
  const stored = await storedEntry('a');
  assert.deepEqual(Object.keys(stored), ['id', 'text', 'zarn', 'simhash_hex', 'text_simhash', 'bands', 'metadata']);
  assert.deepEqual([stored.id, stored.text, stored.metadata], ['a', 'alpha', { k: [1, 2] }]);
  assert.equal(stored.bands.length, 4);
  assert.deepEqual(await keys(), [`${P}entry:a`, `${P}ids`, ...stored.bands.map((b) => `${P}bands:${b}`)].sort());
  for (const band of stored.bands) assert.deepEqual(await members(`${P}bands:${band}`), ['a']);
  assert.deepEqual(await members(`${P}ids`), ['a']);
  assert.deepEqual(await memory.get('a'), { id: 'a', text: 'alpha', metadata: { k: [1, 2] } });
  assert.equal(await memory.count(), 1);
});

test('a re-put joins the new bands and stays in the old; a delete leaves the bands it stored', async (ctx) => {
  const { model } = await startTextEmbeddings(ctx, v);
  const memory = Memory.withValkey(model, ValkeyBackend.create(redis.url));
  // When no band matches, the memory ranks every entry: this one, in none of the bands below,
  // then shows up, so the exact results show that the searches went through the bands.
  await memory.add('far', 'an unrelated note about tides');
  await memory.add('a', 'first words');
  const oldBands = (await storedEntry('a')).bands;
  await memory.add('a', 'other words entirely');
  const newBands = (await storedEntry('a')).bands;
  assert.notDeepEqual(newBands, oldBands);
  for (const band of [...oldBands, ...newBands]) assert.deepEqual(await members(`${P}bands:${band}`), ['a'], band);
  // A search by the old text still reaches the id through the old bands, and finds the new entry.
  const hits = await memory.search('first words', 5);
  assert.deepEqual(hits.map((h) => [h.id, h.text]), [['a', 'other words entirely']]);

  assert.equal(await memory.delete('a'), true);
  assert.equal(await command(redis.port, ['EXISTS', `${P}entry:a`]), 0);
  assert.deepEqual(await members(`${P}ids`), ['far']);
  for (const band of newBands) assert.deepEqual(await members(`${P}bands:${band}`), [], band);
  // The old bands still name the id. An entry with the old text joins them: a search through
  // them skips the missing entry and finds that one alone.
  for (const band of oldBands) assert.deepEqual(await members(`${P}bands:${band}`), ['a'], band);
  await memory.add('b', 'first words');
  assert.deepEqual((await memory.search('first words', 5)).map((h) => h.id), ['b']);
  assert.equal(await memory.delete('a'), false);
  assert.equal(await memory.get('a'), null);
});

test('keys written by other clients: a missing entry is skipped, a malformed one fails', async () => {
  const memory = Memory.localValkey(ValkeyBackend.create(redis.url));
  await memory.add('a', 'kept');
  await command(redis.port, ['SADD', `${P}ids`, 'gone']);
  assert.deepEqual((await memory.searchLocal('kept', 10)).map((h) => h.id), ['a']);
  assert.equal(await memory.count(), 2);  // the id set is what is counted

  await command(redis.port, ['SET', `${P}entry:bad`, '{"id":"bad"}']);
  await command(redis.port, ['SADD', `${P}ids`, 'bad']);
  for (const call of [() => memory.get('bad'), () => memory.searchLocal('x', 10), () => memory.delete('bad')]) {
    await assert.rejects(call(), { code: 'GenericFailure', message: /^serialization error: / });
  }
});

test('a failed command inside the transaction fails the change', async () => {
  const memory = Memory.localValkey(ValkeyBackend.create(redis.url));
  await memory.add('a', 'x');
  await command(redis.port, ['SET', `${P}ids`, 'not a set']);
  await assert.rejects(memory.add('b', 'y'), { code: 'GenericFailure', message: /^backend error: Valkey put error: WRONGTYPE/ });
  await assert.rejects(memory.delete('a'), { code: 'GenericFailure', message: /^backend error: Valkey delete error: WRONGTYPE/ });
});

test('URLs: refused at create with the client text, or accepted without connecting', async () => {
  const refused = [
    ['not a URL', 'not a url'],
    ['another scheme', 'http://127.0.0.1:6379'],
  ];
  for (const [name, url] of refused) {
    assert.throws(() => ValkeyBackend.create(url), { code: 'GenericFailure', message: 'Redis URL did not parse - InvalidClientConfig' }, name);
  }
  assert.throws(() => ValkeyBackend.create('rediss://127.0.0.1:6379'),
    { code: 'GenericFailure', message: "can't connect with TLS, the feature is not enabled - InvalidClientConfig" });
  assert.throws(() => ValkeyBackend.create(), { code: 'StringExpected' });
  for (const url of ['redis://127.0.0.1:1', 'valkey://localhost/3', 'unix:///nowhere.sock', 'redis+unix:///nowhere.sock']) {
    assert.ok(ValkeyBackend.create(url) instanceof ValkeyBackend, url);
  }
});

test('a dead port and a silent server: the operation fails, the silent one within 2 s', async (ctx) => {
  const dead = Memory.localValkey(ValkeyBackend.create(`redis://127.0.0.1:${await freePort()}`));
  await assert.rejects(dead.count(), { code: 'GenericFailure', message: /^backend error: Valkey connection error: / });

  const sockets = new Set();
  const silent = net.createServer((socket) => sockets.add(socket));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  ctx.after(() => { for (const s of sockets) s.destroy(); silent.close(); });
  const memory = Memory.localValkey(ValkeyBackend.create(`redis://127.0.0.1:${silent.address().port}`));
  const started = Date.now();
  await assert.rejects(memory.add('a', 'x'), { code: 'GenericFailure', message: /^backend error: Valkey / });
  assert.ok(Date.now() - started < 2000, `${Date.now() - started} ms`);
  assert.equal(sockets.size, 1);
});

test('a Unix socket URL reaches the server', async (ctx) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-valkey-'));
  const socket = path.join(dir, 'redis.sock');
  const server = await startRedis({ unixsocket: socket });
  ctx.after(async () => { await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  for (const [i, url] of [`unix://${socket}`, `redis+unix://${socket}`].entries()) {
    const memory = Memory.localValkey(ValkeyBackend.create(url));
    await memory.add(`u${i}`, 'over the socket');
    assert.equal(await memory.count(), i + 1, url);
  }
  assert.equal(await command(server.port, ['EXISTS', `${P}entry:u1`]), 1);
});

test('requirepass: the right password works, a wrong one fails; neither shows anywhere', async (ctx) => {
  const password = 'pw-3b9f-secret';
  const wrong = 'wrong-77c1-secret';
  const server = await startRedis({ password });
  ctx.after(() => server.stop());
  const rightUrl = `redis://:${password}@127.0.0.1:${server.port}`;
  const refusedUrls = [`redis://:${wrong}@127.0.0.1:${server.port}`, `redis://127.0.0.1:${server.port}`];
  const right = ValkeyBackend.create(rightUrl);
  const memory = Memory.localValkey(right);
  await memory.add('a', 'guarded');
  assert.equal(await memory.count(), 1);

  const shown = [util.inspect(right, { showHidden: true }), util.inspect(memory, { showHidden: true })];
  for (const url of refusedUrls) {
    const refused = Memory.localValkey(ValkeyBackend.create(url));
    await assert.rejects(refused.count(), (e) => {
      assert.equal(e.code, 'GenericFailure');
      assert.match(e.message, /^backend error: Valkey /);
      shown.push(e.message, util.inspect(e));
      return true;
    });
  }
  for (const text of shown) {
    assert.ok(!text.includes(password) && !text.includes(wrong), text);
  }

  // The same three connections in a child that logs everything: no log line shows either.
  const script = `
    const v = require(${JSON.stringify(addonPath)});
    const util = require('node:util');
    (async () => {
      for (const url of process.argv.slice(1)) {
        const backend = v.ValkeyBackend.create(url);
        const memory = v.Memory.localValkey(backend);
        console.log(util.inspect(backend, { showHidden: true }));
        try {
          console.log('added', await memory.add('c', 'from the child'), 'count', await memory.count());
        } catch (e) {
          console.log(e.message, util.inspect(e));
        }
      }
    })();`;
  const out = await new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script, rightUrl, ...refusedUrls],
      { env: { ...process.env, VORNEK_LOG: 'trace', NO_COLOR: '1' }, timeout: 20000 },
      (error, stdout, stderr) => (error ? reject(error) : resolve(stdout + stderr)));
  });
  assert.match(out, /^added c count 2$/m);
  assert.match(out, / DEBUG .*vornek_memory/, 'the child logs the memory at work');
  assert.equal(out.match(/^backend error: Valkey /gm)?.length, 2, out);
  assert.ok(!out.includes(password) && !out.includes(wrong), out);
});
