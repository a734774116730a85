'use strict';
// A fake model vendor for provider tests: a node:http server on 127.0.0.1 (port 0) that records
// every request and answers each with the next queued reply (else the default reply).
//
//   const vendor = await startFakeVendor(ctx);          // closed after the test
//   vendor.enqueue({ json: {...} });                    // 200 with a JSON body
//   vendor.enqueue(errorReplies[429]);                  // one of the canned failures
//   vendor.enqueue({ sse: ['data: {...}\n\n', ...], gapMs: 2 });
//   ... call the provider with base URL vendor.url ...
//   vendor.requests[0] -> { method, path, query, headers: [[name, value], ...], body: Buffer }
//
// Reply specs (all but one of json/text/sse/pieces):
//   { status?, headers?: [[name, value]], json }     the value as JSON text
//   { status?, headers?, text }                      the text as text/plain
//   { status?, headers?, sse: [piece], gapMs? }      text/event-stream; each piece (string or
//                                                    Buffer) written and flushed on its own, with
//                                                    a short gap between pieces
//   { ..., destroy: true }                           after the pieces, the socket is destroyed
//                                                    mid-body (no end of the chunked body)
//   { ..., delayMs }                                 answered only after that many milliseconds
// `headers` are sent in order; repeated names stay repeated.
//
// Scripted vendors: startFakeVendor(ctx, { respond: (request, index) => spec }) answers each
// request that finds the queue empty with what `respond` returns or resolves to (a promise holds
// the answer back: a barrier, a reply released later). `vendor.inFlight` counts the requests
// received and not yet answered, `vendor.maxInFlight` the most there were at once.
const http = require('node:http');
const { setTimeout: sleep } = require('node:timers/promises');

// The canned failures: what vendors answer when the key is bad, access is denied, the model is
// unknown, the rate limit is hit, the upstream fails or the service is down.
const errorReplies = Object.freeze({
  401: { status: 401, json: { error: { message: 'invalid api key' } } },
  403: { status: 403, json: { error: { message: 'forbidden here' } } },
  404: { status: 404, text: 'The model `nope` does not exist' },
  429: { status: 429, headers: [['retry-after', '1.5']], json: { error: { message: 'slow down' } } },
  500: {
    status: 500,
    headers: [['x-request-id', 'req-500']],
    json: { error: { message: 'upstream exploded', type: 'server_error' } },
  },
  503: { status: 503, text: 'service unavailable' },
});

// What the status rule of the cloud chat providers makes of each canned failure above, one-shot
// and streamed: one row per status, each with a check of the error of `complete` and of `stream`
// (for assert.rejects). `provider` names the provider in the texts; `endpoint` is where the call
// went (`streamEndpoint` when the stream posts elsewhere). Providers differ in two places:
// `forbiddenIsAuth` (403 is an authentication failure) and `streamNotFound` (the text of a
// streamed 404, whose body is not read). A streamed failure shows no body detail either.
function statusRuleRows({
  provider, endpoint, streamEndpoint = endpoint, forbiddenIsAuth = false, streamNotFound = 'model not found',
}) {
  const auth = (e) => e instanceof t().AuthError && e.message === 'authentication failed: authentication failed';
  const httpError = (e, status, url) => e instanceof t().ProviderError && e.provider === provider && e.status === status &&
    e.endpoint === url;
  const rateLimited = (e) => e instanceof t().RateLimitError && e.message === 'rate limited: retry after 1500ms';
  return [
    { status: 401, complete: auth, stream: auth },
    forbiddenIsAuth ? { status: 403, complete: auth, stream: auth } : {
      status: 403,
      complete: (e) => httpError(e, 403, endpoint) && e.message === `${provider} HTTP 403 at ${endpoint}: forbidden here`,
      stream: (e) => httpError(e, 403, streamEndpoint) && e.message === `${provider} HTTP 403 at ${streamEndpoint}: `,
    },
    {
      status: 404,
      complete: (e) => e.message === 'completion error: model not found: The model `nope` does not exist',
      stream: (e) => e.message === `completion error: model not found: ${streamNotFound}`,
    },
    { status: 429, complete: rateLimited, stream: rateLimited },
    {
      status: 500,
      complete: (e) => httpError(e, 500, endpoint) && e.requestId === 'req-500' && e.detail === 'upstream exploded' &&
        e.message === `${provider} HTTP 500 at ${endpoint}: upstream exploded (request-id=req-500)`,
      stream: (e) => httpError(e, 500, streamEndpoint) && e.requestId === 'req-500' && e.detail === undefined &&
        e.message === `${provider} HTTP 500 at ${streamEndpoint}:  (request-id=req-500)`,
    },
    {
      status: 503,
      complete: (e) => httpError(e, 503, endpoint) && e.message === `${provider} HTTP 503 at ${endpoint}: service unavailable`,
      stream: (e) => httpError(e, 503, streamEndpoint) && e.message === `${provider} HTTP 503 at ${streamEndpoint}: `,
    },
  ];
}

// The test addon, loaded when a status row is first checked (the fake server alone needs none).
let testAddon;
const t = () => (testAddon ??= require(require('./helpers').testAddonPath));

// Splits `text` (UTF-8) into byte pieces at the given byte offsets.
function splitBytes(text, offsets) {
  const bytes = Buffer.from(text, 'utf8');
  const pieces = [];
  let at = 0;
  for (const cut of [...offsets].sort((a, b) => a - b)) {
    pieces.push(bytes.subarray(at, cut));
    at = cut;
  }
  pieces.push(bytes.subarray(at));
  return pieces.filter((p) => p.length > 0);
}

function headerList(rawHeaders) {
  const pairs = [];
  for (let i = 0; i < rawHeaders.length; i += 2) pairs.push([rawHeaders[i], rawHeaders[i + 1]]);
  return pairs;
}

async function answer(req, res, reply) {
  if (reply.delayMs) await sleep(reply.delayMs);
  const status = reply.status ?? 200;
  const headers = [...(reply.headers ?? [])];
  const named = (name) => headers.some(([n]) => n.toLowerCase() === name);
  if (reply.json !== undefined) {
    const body = Buffer.from(JSON.stringify(reply.json));
    if (!named('content-type')) headers.push(['content-type', 'application/json']);
    res.writeHead(status, headers.flat());
    res.end(body);
    return;
  }
  if (reply.text !== undefined) {
    if (!named('content-type')) headers.push(['content-type', 'text/plain; charset=utf-8']);
    res.writeHead(status, headers.flat());
    res.end(reply.text);
    return;
  }
  if (!named('content-type')) headers.push(['content-type', 'text/event-stream']);
  res.writeHead(status, headers.flat());
  res.flushHeaders();
  for (const piece of reply.sse ?? []) {
    if (res.destroyed) return;
    res.write(piece);
    await sleep(reply.gapMs ?? 1);
  }
  if (reply.destroy) {
    res.socket.destroy();
    return;
  }
  res.end();
}

// Starts the fake vendor; it is closed when the test `ctx` ends.
async function startFakeVendor(ctx, { defaultReply = { json: {} }, respond = null } = {}) {
  const requests = [];
  const queue = [];
  const flight = { now: 0, max: 0 };
  const server = http.createServer((req, res) => {
    req.socket.setNoDelay(true);
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const [path, ...rest] = req.url.split('?');
      const request = {
        method: req.method,
        path,
        query: rest.length ? rest.join('?') : null,
        headers: headerList(req.rawHeaders),
        body: Buffer.concat(chunks),
      };
      const index = requests.push(request) - 1;
      flight.now += 1;
      flight.max = Math.max(flight.max, flight.now);
      const queued = queue.length ? queue.shift() : null;
      Promise.resolve(queued ?? (respond ? respond(request, index) : defaultReply))
        .then((reply) => answer(req, res, reply))
        .catch(() => res.destroy())
        .finally(() => { flight.now -= 1; });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ctx.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    get inFlight() { return flight.now; },
    get maxInFlight() { return flight.max; },
    enqueue(...replies) {
      queue.push(...replies);
    },
  };
}

// The headers a request carried, less the two the transport adds for HTTP itself (Host and
// Content-Length), names as sent.
function vendorHeaders(request) {
  const transport = new Set(['host', 'content-length']);
  return request.headers.filter(([name]) => !transport.has(name.toLowerCase()));
}

module.exports = { startFakeVendor, errorReplies, statusRuleRows, splitBytes, vendorHeaders };
