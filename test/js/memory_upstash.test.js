'use strict';
// UpstashBackend over HTTP, against a fake Upstash service on 127.0.0.1: what `create` makes of
// its arguments, the requests the memory's operations send through the real HTTP client, and
// how replies and failures come back to JavaScript. The reply converters and pipeline rules are
// tested natively; here each appears once, as JavaScript sees it.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { execFile } = require('node:child_process');
const { addonPath } = require('./helpers');
const { startFakeUpstash } = require('./fake_upstash');
const { vendorHeaders } = require('./fake_vendor');
const { startTextEmbeddings } = require('./fake_text_embeddings');

const v = require(addonPath);
const { Memory, UpstashBackend } = v;

const TOKEN = 'tok-7c1d-very-secret';
const P = 'vornek:memory:';

// A stored entry's JSON text as the back-ends write it.
const storedText = (id, bands, extra = {}) => JSON.stringify({
  id, text: `text of ${id}`, zarn: null, simhash_hex: null, text_simhash: 0, bands, metadata: null, ...extra,
});

test('create: the URL loses its trailing slashes, the prefix defaults, every request is a bearer POST', async (ctx) => {
  const upstash = await startFakeUpstash(ctx);
  const rows = [
    ['no prefix', [upstash.url + '//', TOKEN], P],
    ['null prefix', [upstash.url + '/', TOKEN, null], P],
    ['a custom prefix', [upstash.url, TOKEN, 'p/'], 'p/'],
    ['an empty prefix', [upstash.url, TOKEN, ''], ''],
  ];
  for (const [name, args, prefix] of rows) {
    const from = upstash.requests.length;
    const memory = Memory.localUpstash(UpstashBackend.create(...args));
    assert.equal(await memory.add('a', 'hello', { k: 1 }), 'a', name);
    assert.deepEqual(await memory.get('a'), { id: 'a', text: 'hello', metadata: { k: 1 } }, name);
    const [put, get] = upstash.requests.slice(from);
    assert.deepEqual([put.method, put.path, get.method, get.path], ['POST', '/pipeline', 'POST', '/'], name);
    for (const request of [put, get]) {
      // These two, in this order, and no user agent.
      assert.deepEqual(vendorHeaders(request),
        [['Authorization', `Bearer ${TOKEN}`], ['Content-Type', 'application/json']], name);
    }
    // Without an embedding model the entry has no bands: the put is exactly two commands.
    const [set, sadd] = upstash.commands(from);
    assert.equal(upstash.commands(from).length, 2, name);
    assert.deepEqual([set[0], set[1], sadd], ['SET', `${prefix}entry:a`, ['SADD', `${prefix}ids`, 'a']], name);
    assert.deepEqual(JSON.parse(set[2]).bands, [], name);
    assert.deepEqual(upstash.commands(from + 1), ['GET', `${prefix}entry:a`], name);
  }
  assert.throws(() => UpstashBackend.create(upstash.url, TOKEN, 5), { code: 'StringExpected' });
  assert.throws(() => UpstashBackend.create(upstash.url), { code: 'StringExpected' });
});

// One HTTP exchange seen byte for byte: the fake vendor's parser trims header values.
function rawCapture(ctx, reply) {
  return new Promise((resolve) => {
    const seen = [];
    const server = net.createServer((socket) => {
      let head = Buffer.alloc(0);
      socket.on('data', (chunk) => {
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        const length = Number(/content-length: *(\d+)/i.exec(head.toString('latin1', 0, end))?.[1] ?? 0);
        if (head.length < end + 4 + length) return;
        seen.push(head.toString('latin1'));
        head = Buffer.alloc(0);
        socket.end(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${reply.length}\r\nConnection: close\r\n\r\n${reply}`);
      });
    });
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}`, seen }));
    ctx.after(() => server.close());
  });
}

test('an empty token is sent as "Bearer " with its space', async (ctx) => {
  const raw = await rawCapture(ctx, '{"result":0}');
  assert.equal(await Memory.localUpstash(UpstashBackend.create(raw.url, '')).count(), 0);
  assert.match(raw.seen[0], /^POST \/ HTTP\/1\.1\r\n/);
  assert.match(raw.seen[0], /\r\nAuthorization: Bearer \r\n/);
  assert.ok(raw.seen[0].endsWith(`\r\n\r\n["SCARD","${P}ids"]`), raw.seen[0]);
});

test('count, and a delete that removes the id from every band the stored entry names', async (ctx) => {
  const upstash = await startFakeUpstash(ctx);
  upstash.strings.set(`${P}entry:x`, storedText('x', ['B1', 'B2', 'B3']));
  for (const key of ['ids', 'bands:B1', 'bands:B2', 'bands:B3']) upstash.sets.set(P + key, new Set(['x']));
  const memory = Memory.localUpstash(UpstashBackend.create(upstash.url, TOKEN));
  assert.equal(await memory.count(), 1);
  assert.deepEqual(upstash.commands(0), ['SCARD', `${P}ids`]);
  assert.equal(await memory.delete('x'), true);
  assert.deepEqual(upstash.commands(1), ['GET', `${P}entry:x`]);
  assert.equal(upstash.requests[2].path, '/pipeline');
  assert.deepEqual(upstash.commands(2), [['DEL', `${P}entry:x`], ['SREM', `${P}ids`, 'x'],
    ['SREM', `${P}bands:B1`, 'x'], ['SREM', `${P}bands:B2`, 'x'], ['SREM', `${P}bands:B3`, 'x']]);
  assert.equal(await memory.count(), 0);
  // A missing entry: its GET alone, and false.
  assert.equal(await memory.delete('x'), false);
  assert.equal(upstash.requests.length, 5);
});

test('a band search reads only as many entries as the back-end was asked for', async (ctx) => {
  const upstash = await startFakeUpstash(ctx);
  const { model } = await startTextEmbeddings(ctx, v);
  const memory = Memory.withUpstash(model, UpstashBackend.create(upstash.url, TOKEN));
  const ids = Array.from({ length: 10 }, (_, i) => `i${i}`);
  upstash.enqueue({ json: { result: ids } });
  // A limit of 1 asks the back-end for three candidates: one MGET of exactly three keys.
  assert.deepEqual(await memory.search('query', 1), []);
  assert.equal(upstash.commands(0)[0], 'SUNION');
  assert.equal(upstash.commands(0).length, 1 + 4);
  assert.deepEqual(upstash.commands(1), ['MGET', `${P}entry:i0`, `${P}entry:i1`, `${P}entry:i2`]);
});

test('replies and failures as JavaScript sees them', async (ctx) => {
  const upstash = await startFakeUpstash(ctx);
  const memory = Memory.localUpstash(UpstashBackend.create(upstash.url, TOKEN));
  const be = 'backend error: Upstash';
  const rows = [
    ['a result of the wrong shape', { json: { result: 5 } }, () => memory.get('a'), `${be}: expected string|null, got 5`],
    ['an error wins over a result', { json: { result: 'x', error: 'ERR boom' } }, () => memory.get('a'), `${be} command error: ERR boom`],
    ['a count below zero', { json: { result: -1 } }, () => memory.count(), `${be}: number -1 is not a valid u64`],
    ['a 401 whose body is not UTF-8', { status: 401, text: Buffer.from('bad \xff token', 'latin1') }, () => memory.get('a'),
      `${be} 401 error: bad \uFFFD token`],
    ['a failed command inside a pipeline', { json: [{ result: 'OK' }, { error: 'WRONGTYPE no' }] }, () => memory.add('a', 't'),
      `${be} pipeline error: WRONGTYPE no`],
    ['a pipeline answered by one reply', { json: { result: [] } }, () => memory.add('a', 't'), /^serialization error: /],
    ['a null among the ids', { json: { result: ['a', null] } }, () => memory.searchLocal('q', 3), `${be}: unexpected null in string array`],
  ];
  for (const [name, reply, call, message] of rows) {
    upstash.enqueue(reply);
    await assert.rejects(call(), (e) => {
      assert.equal(e.code, 'GenericFailure', name);
      if (message instanceof RegExp) assert.match(e.message, message, name);
      else assert.equal(e.message, message, name);
      return true;
    });
  }
  upstash.enqueue({ json: { result: 7 } });
  assert.equal(await memory.count(), 7);
  const dead = Memory.localUpstash(UpstashBackend.create('http://127.0.0.1:1', TOKEN));
  await assert.rejects(dead.count(), (e) => e.message.startsWith(`${be} HTTP error: `));
});

test('the token shows in no message and no log line, even where the service echoes it', async (ctx) => {
  const upstash = await startFakeUpstash(ctx);
  const script = `
    const v = require(${JSON.stringify(addonPath)});
    const util = require('node:util');
    (async () => {
      const backend = v.UpstashBackend.create(process.argv[1], ${JSON.stringify(TOKEN)});
      const memory = v.Memory.localUpstash(backend);
      console.log(util.inspect(backend, { showHidden: true }), util.inspect(memory, { showHidden: true }));
      for (const call of [() => memory.get('a'), () => memory.get('a'), () => memory.add('a', 't'), () => memory.count()]) {
        try { console.log(await call()); } catch (e) { console.log(e.message, util.inspect(e)); }
      }
    })();`;
  const echo = `token ${TOKEN} refused`;
  upstash.enqueue({ status: 403, text: echo }, { json: { error: echo } }, { json: [{ error: echo }] });
  const out = await new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script, upstash.url], { env: { ...process.env, VORNEK_LOG: 'trace', NO_COLOR: '1' } },
      (error, stdout, stderr) => (error ? reject(error) : resolve(stdout + stderr)));
  });
  assert.equal(upstash.requests.length, 4);
  assert.match(out, /Upstash 403 error: token \[redacted\] refused/);
  assert.ok(!out.includes(TOKEN), out);
});
