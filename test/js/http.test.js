'use strict';
// The built-in HTTP transport against servers on 127.0.0.1: what goes on the wire, how
// responses, redirects and time limits come back, and streamed bodies.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const { setTimeout: sleep } = require('node:timers/promises');
const { testAddonPath, collectGarbage, eventually } = require('./helpers');

const t = require(testAddonPath);

// Starts `server` on a free loopback port; answers its base URL and closes it after the test.
async function serve(ctx, server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ctx.after(() => {
    server.closeAllConnections?.();
    server.close();
  });
  return `http://127.0.0.1:${server.address().port}`;
}

// An HTTP server that records every request (method, url, raw headers, body) and answers with
// `respond(req, res, body)`, or 200 "ok".
async function recordingServer(ctx, respond) {
  const seen = [];
  let connections = 0;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      seen.push({ method: req.method, url: req.url, rawHeaders: req.rawHeaders, body });
      if (respond) respond(req, res, body);
      else res.end('ok');
    });
  });
  server.on('connection', () => connections++);
  const url = await serve(ctx, server);
  return { url, seen, connections: () => connections };
}

// A server that writes `text` (latin1) as the whole response to every connection.
async function rawServer(ctx, text) {
  const server = net.createServer((socket) => {
    socket.once('data', () => socket.end(Buffer.from(text, 'latin1')));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ctx.after(() => server.close());
  return `http://127.0.0.1:${server.address().port}`;
}

// The header pairs of a raw header list, names lower-cased, without the Host header.
function headerPairs(rawHeaders) {
  const pairs = [];
  for (let i = 0; i < rawHeaders.length; i += 2) pairs.push([rawHeaders[i].toLowerCase(), rawHeaders[i + 1]]);
  return pairs.filter(([name]) => name !== 'host');
}

function failure(message) {
  return { error: { kind: 'Request', message: `request failed: ${message}` } };
}

// Reads a stream report's body to its end: the items, each {data} or {error}.
async function readAll(report) {
  const items = [];
  for await (const item of report.body) items.push(item);
  return items;
}

test('request headers go out in order, repeated names twice, empty values empty, nothing added', async (ctx) => {
  const server = await recordingServer(ctx);
  const headers = [['X-B', '1'], ['X-A', '2'], ['X-B', '3'], ['X-Empty', ''], ['X-Blank', '  ']];
  const reply = await t.httpSend({ url: `${server.url}/h`, headers });
  assert.equal(reply.status, 200);
  assert.deepEqual(headerPairs(server.seen[0].rawHeaders),
    [['x-b', '1'], ['x-a', '2'], ['x-b', '3'], ['x-empty', ''], ['x-blank', '']]);
});

test('each method sends its body as given, with only the length HTTP needs', async (ctx) => {
  const server = await recordingServer(ctx);
  const large = 'z'.repeat(2 * 1024 * 1024);
  const cases = [
    { method: 'GET', body: undefined, wire: [] },
    { method: 'DELETE', body: undefined, wire: [] },
    { method: 'POST', body: undefined, wire: [['content-length', '0']] },
    { method: 'POST', body: '', wire: [['content-length', '0']] },
    { method: 'POST', body: '{"a":1}', wire: [['content-length', '7']] },
    { method: 'PUT', body: 'put', wire: [['content-length', '3']] },
    { method: 'PATCH', body: 'patch', wire: [['content-length', '5']] },
    { method: 'POST', body: large, wire: [['content-length', String(large.length)]] },
  ];
  for (const [i, c] of cases.entries()) {
    const reply = await t.httpSend({ method: c.method, url: `${server.url}/m`, body: c.body });
    assert.equal(reply.status, 200, c.method);
    const seen = server.seen[i];
    assert.equal(seen.method, c.method);
    assert.equal(seen.body.toString(), c.body ?? '', c.method);
    assert.deepEqual(headerPairs(seen.rawHeaders), c.wire, `${c.method} ${c.body?.length}`);
  }
  // A caller's Content-Type is sent as given.
  await t.httpSend({ method: 'POST', url: server.url, body: 'x', headers: [['Content-Type', 'text/plain']] });
  assert.deepEqual(headerPairs(server.seen.at(-1).rawHeaders), [['content-type', 'text/plain'], ['content-length', '1']]);
});

test('a request that cannot be sent fails before any connection, naming the header but not its value', async (ctx) => {
  const server = await recordingServer(ctx);
  const cases = [
    [[['x-api-key', 'sk-secret\nInjected: 1']], 'invalid value of header "x-api-key"'],
    [[['Authorization', 'Bearer sk-secret\r']], 'invalid value of header "Authorization"'],
    [[['X-Del', 'a\x7fb']], 'invalid value of header "X-Del"'],
    [[['ok', 'fine'], ['bad name', 'v']], 'invalid header name "bad name"'],
    [[['x:y', 'v']], 'invalid header name "x:y"'],
    [[['', 'v']], 'invalid header name ""'],
  ];
  for (const [headers, message] of cases) {
    const reply = await t.httpSend({ url: server.url, headers });
    assert.deepEqual(reply, failure(message));
    assert.doesNotMatch(reply.error.message, /secret/);
  }
  // High bytes and tabs are allowed in values.
  const reply = await t.httpSend({ url: server.url, headers: [['x-ok', 'a\tb\u00e9']] });
  assert.equal(reply.status, 200);
  assert.equal(server.connections(), 1);
});

test('query pairs are appended form-urlencoded after the query the URL has', async (ctx) => {
  const server = await recordingServer(ctx);
  const cases = [
    ['/p?k=v', [['a', '1'], ['b', 'x y']], '/p?k=v&a=1&b=x+y'],
    ['/p', [['q', 'a&b=c'], ['z', '~*é']], '/p?q=a%26b%3Dc&z=%7E*%C3%A9'],
    ['/p', [], '/p'],
    ['/p?k=v#frag', [['a', '1']], '/p?k=v&a=1'],
  ];
  for (const [path, query, expected] of cases) {
    await t.httpSend({ url: server.url + path, query });
    assert.equal(server.seen.at(-1).url, expected);
  }
});

test('the configured user agent is sent unless it holds a control byte, which drops every setting', async (ctx) => {
  let delayMs = 0;
  const server = await recordingServer(ctx, (req, res) => setTimeout(() => res.end('late'), delayMs));
  await t.httpSend({ url: server.url }, { userAgent: 'agent\t1.0' });
  assert.deepEqual(headerPairs(server.seen[0].rawHeaders), [['user-agent', 'agent\t1.0']]);
  // A caller's own User-Agent header takes its place.
  await t.httpSend({ url: server.url, headers: [['User-Agent', 'mine']] }, { userAgent: 'agent' });
  assert.deepEqual(headerPairs(server.seen[1].rawHeaders), [['user-agent', 'mine']]);
  // With a line feed in the agent the 200 ms limit is gone too.
  delayMs = 600;
  const reply = await t.httpSend({ url: server.url }, { userAgent: 'bad\nagent', requestTimeoutMs: 200 });
  assert.equal(reply.status, 200);
  assert.equal(reply.body.toString(), 'late');
  assert.deepEqual(headerPairs(server.seen[2].rawHeaders), []);
});

test('an error status is a response with its body', async (ctx) => {
  const server = await recordingServer(ctx, (req, res) => {
    res.writeHead(500, { 'content-type': 'application/json' });
    res.end('{"error":"boom"}');
  });
  const reply = await t.httpSend({ url: server.url });
  assert.equal(reply.status, 500);
  assert.equal(reply.body.toString(), '{"error":"boom"}');
  assert.deepEqual(reply.headers.find(([name]) => name === 'content-type'), ['content-type', 'application/json']);
});

test('send reads at most 256 MiB of a body into memory', async (ctx) => {
  const block = Buffer.alloc(1 << 20);
  const server = await recordingServer(ctx, (req, res) => {
    // Writes on until the client goes away.
    const more = () => { while (!res.destroyed && res.write(block)); };
    res.on('drain', more);
    more();
  });
  assert.deepEqual(await t.httpSend({ url: server.url }),
    failure('the response body is longer than 268435456 bytes'));
});

test('response headers: lower-cased names, one entry per line, unprintable values emptied', async (ctx) => {
  const url = await rawServer(ctx, [
    'HTTP/1.1 200 OK',
    'X-Upper: Value',
    'X-Dup: 1',
    'X-Dup: 2',
    'X-Latin: caf\u00e9',
    'X-Tab: a\tb',
    'X-Padded:   spaced   ',
    'Content-Length: 2',
    '',
    'ok',
  ].join('\r\n'));
  const reply = await t.httpSend({ url });
  assert.deepEqual(reply.headers, [
    ['x-upper', 'Value'], ['x-dup', '1'], ['x-dup', '2'], ['x-latin', ''], ['x-tab', 'a\tb'],
    ['x-padded', 'spaced'], ['content-length', '2'],
  ]);
  assert.equal(reply.body.toString(), 'ok');
});

test('interim heads are skipped and oversized heads refused', async (ctx) => {
  const interim = await rawServer(ctx,
    'HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 201 Created\r\nX-Late: 2\r\nContent-Length: 0\r\n\r\n');
  const reply = await t.httpSend({ url: interim });
  assert.equal(reply.status, 201);
  assert.deepEqual(reply.headers, [['x-late', '2'], ['content-length', '0']]);

  const lines = Array.from({ length: 300 }, (_, i) => `X-H${i}: v`).join('\r\n');
  const many = await rawServer(ctx, `HTTP/1.1 200 OK\r\n${lines}\r\nContent-Length: 0\r\n\r\n`);
  assert.deepEqual(await t.httpSend({ url: many }), failure('the response head has too many header lines'));
  const big = Array.from({ length: 3 }, (_, i) => `X-Big${i}: ${'b'.repeat(90000)}`).join('\r\n');
  const huge = await rawServer(ctx, `HTTP/1.1 200 OK\r\n${big}\r\nContent-Length: 0\r\n\r\n`);
  assert.deepEqual(await t.httpSend({ url: huge }), failure('the response head is too large'));
});

test('a GET follows redirects; credentials stay behind at another origin; other methods get the 3xx', async (ctx) => {
  const other = await recordingServer(ctx);
  const first = await recordingServer(ctx, (req, res) => {
    const targets = { '/away': `${other.url}/landed`, '/here': '/landed', '/loop': '/loop' };
    if (targets[req.url]) {
      res.writeHead(req.url === '/here' ? 307 : 302, { location: targets[req.url] });
      res.end('moved');
    } else {
      res.end(`at ${req.url}`);
    }
  });
  const headers = [
    ['x-api-key', 'k1'], ['Authorization', 'Bearer k2'], ['x-goog-api-key', 'k3'], ['Accept', 'text/plain'],
    ['Range', 'bytes=0-'], ['If-Range', '"tag"'], ['X-Other', 'o'],
  ];
  const away = await t.httpSend({ url: `${first.url}/away`, headers }, { userAgent: 'ua' });
  assert.equal(away.status, 200);
  assert.equal(other.seen[0].url, '/landed');
  assert.deepEqual(headerPairs(other.seen[0].rawHeaders),
    [['user-agent', 'ua'], ['accept', 'text/plain'], ['range', 'bytes=0-'], ['if-range', '"tag"']]);

  const here = await t.httpSend({ url: `${first.url}/here`, headers });
  assert.equal(here.body.toString(), 'at /landed');
  assert.deepEqual(headerPairs(first.seen.at(-1).rawHeaders), headers.map(([n, v]) => [n.toLowerCase(), v]));

  const post = await t.httpSend({ method: 'POST', url: `${first.url}/away`, body: 'b' });
  assert.equal(post.status, 302);
  assert.equal(post.body.toString(), 'moved');
  assert.equal(other.seen.length, 1);

  const before = first.seen.length;
  assert.deepEqual(await t.httpSend({ url: `${first.url}/loop` }), failure('too many redirects'));
  assert.equal(first.seen.length - before, 11);

  // A request that turns following off gets the redirect itself, head and body, and nothing is
  // sent where it points, streamed or not.
  const kept = await t.httpSend({ url: `${first.url}/away`, followRedirects: false });
  assert.equal(kept.status, 302);
  assert.deepEqual(kept.headers.find(([name]) => name === 'location'), ['location', `${other.url}/landed`]);
  assert.equal(kept.body.toString(), 'moved');
  const streamed = await t.httpStream({ url: `${first.url}/here`, followRedirects: false });
  assert.equal(streamed.status, 307);
  for await (const item of streamed.body) assert.equal(item.data.toString(), 'moved');
  assert.equal(other.seen.length, 1);
});

test('only http and https URLs are sent', async () => {
  const cases = [
    ['file:///etc/hostname', 'unsupported URL scheme "file"'],
    ['ftp://127.0.0.1/x', 'unsupported URL scheme "ftp"'],
    ['127.0.0.1/x', 'invalid URL: Bad scheme'],
  ];
  for (const [url, message] of cases) assert.deepEqual(await t.httpSend({ url }), failure(message));
});

test('send gives up on a silent server at its time limit', async (ctx) => {
  const server = await recordingServer(ctx, () => {});
  const started = Date.now();
  const reply = await t.httpSend({ url: server.url }, { requestTimeoutMs: 200 });
  const elapsed = Date.now() - started;
  assert.deepEqual(reply, failure('operation timed out after 200 milliseconds'));
  assert.ok(elapsed >= 190 && elapsed < 1000, `${elapsed} ms`);
});

test('a streamed body arrives in order without its trailers', async (ctx) => {
  const server = await recordingServer(ctx, async (req, res) => {
    res.writeHead(200, { Trailer: 'X-Sum' });
    for (const part of ['one ', 'two ', 'three']) {
      res.write(part);
      await sleep(20);
    }
    res.addTrailers({ 'X-Sum': 'abc' });
    res.end();
  });
  const report = await t.httpStream({ url: server.url });
  assert.equal(report.status, 200);
  assert.ok(report.headers.some(([name]) => name === 'trailer'));
  const items = await readAll(report);
  assert.ok(items.every((item) => item.data));
  assert.equal(Buffer.concat(items.map((item) => item.data)).toString(), 'one two three');
  assert.ok(!report.headers.some(([name]) => name === 'x-sum'));
});

test('a body cut off mid-way ends with one error item', async (ctx) => {
  const server = await recordingServer(ctx, async (req, res) => {
    res.writeHead(200, { 'content-length': '100' });
    res.write('0123456789');
    await sleep(50);
    res.socket.destroy();
  });
  const items = await readAll(await t.httpStream({ url: server.url }));
  const errors = items.filter((item) => item.error);
  assert.equal(errors.length, 1);
  assert.equal(items.at(-1), errors[0]);
  assert.equal(Buffer.concat(items.filter((item) => item.data).map((item) => item.data)).toString(), '0123456789');
});

test('a body of many small pieces sent at once arrives whole and in order, to its last piece', async (ctx) => {
  // The pieces reach the client together with the body's end, several per socket read.
  const pieces = Array.from({ length: 5000 }, (_, i) => `${i};`);
  const server = await recordingServer(ctx, (req, res) => {
    res.writeHead(200);
    for (const piece of pieces) res.write(piece);
    res.end();
  });
  const items = await readAll(await t.httpStream({ url: server.url }));
  assert.ok(items.every((item) => item.data));
  assert.equal(Buffer.concat(items.map((item) => item.data)).toString(), pieces.join(''));
});

test('a stream is held to its limit until the head, then per wait for body bytes', async (ctx) => {
  const server = await recordingServer(ctx, async (req, res) => {
    if (req.url === '/silent') return;
    res.writeHead(200);
    const count = req.url === '/steady' ? 20 : 3;
    for (let i = 0; i < count; i++) {
      res.write(`${i};`);
      await sleep(100);
    }
    if (req.url === '/steady') res.end();
    // '/stall' stays open and says nothing more.
  });
  const config = { requestTimeoutMs: 300 };

  let started = Date.now();
  assert.deepEqual(await t.httpStream({ url: `${server.url}/silent` }, config),
    failure('operation timed out after 300 milliseconds'));
  assert.ok(Date.now() - started < 1000);

  const steady = await readAll(await t.httpStream({ url: `${server.url}/steady` }, config));
  assert.ok(steady.every((item) => item.data));
  assert.equal(Buffer.concat(steady.map((item) => item.data)).toString(),
    Array.from({ length: 20 }, (_, i) => `${i};`).join(''));

  started = Date.now();
  const stalled = await readAll(await t.httpStream({ url: `${server.url}/stall` }, config));
  assert.deepEqual(stalled.at(-1), { error: 'operation timed out after 300 milliseconds without body data' });
  assert.ok(Date.now() - started < 1500);
});

test('a large body read slowly stays within bounded memory', async (ctx) => {
  const total = 200 * 1024 * 1024;
  const block = Buffer.alloc(64 * 1024, 7);
  const server = await recordingServer(ctx, async (req, res) => {
    res.writeHead(200, { 'content-length': String(total) });
    for (let sent = 0; sent < total && !res.destroyed; sent += block.length) {
      if (!res.write(block)) await new Promise((resolve) => res.once('drain', resolve));
    }
    res.end();
  });
  await collectGarbage();
  const startRss = process.memoryUsage().rss;
  let peak = startRss;
  let received = 0;
  let sinceSleep = 0;
  const report = await t.httpStream({ url: server.url });
  for await (const item of report.body) {
    assert.ok(item.data, item.error);
    received += item.data.length;
    sinceSleep += item.data.length;
    if (sinceSleep >= 8 * 1024 * 1024) {
      sinceSleep = 0;
      await sleep(100);  // the reader falls behind: the transfer has to wait for it
      await collectGarbage(1);
      peak = Math.max(peak, process.memoryUsage().rss);
    }
  }
  assert.equal(received, total);
  assert.ok(peak - startRss < 64 * 1024 * 1024, `grew by ${((peak - startRss) / 1048576).toFixed(1)} MiB`);
});

test('dropping a stream closes its connection', async (ctx) => {
  let closed = false;
  const server = await recordingServer(ctx, (req, res) => {
    res.writeHead(200);
    const tick = setInterval(() => res.write('tick;'), 10);
    res.on('close', () => {
      clearInterval(tick);
      closed = true;
    });
  });
  await (async () => {
    const report = await t.httpStream({ url: server.url });
    const iterator = report.body[Symbol.asyncIterator]();
    assert.ok((await iterator.next()).value.data);
    assert.ok((await iterator.next()).value.data);
  })();
  await eventually(() => closed);
});
