'use strict';
// A fake Langfuse ingestion service on 127.0.0.1 (port 0) for the telemetry tests.
//
//   const service = await ingestion();          // every batch answered 200 {}
//   ... point initLangfuse at service.host ...
//   service.events()                            // every event posted so far, in order
//   await service.close();
//
// `answer(request, index)` returns {status, body}, or null to never answer, or a promise of
// either. Requests are kept as {url, method, headers, text, events, at}.
const http = require('node:http');

async function ingestion(answer = () => ({ status: 200, body: '{}' })) {
  const requests = [];
  const stalled = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const request = { url: req.url, method: req.method, headers: req.headers, text, at: Date.now() };
      request.events = JSON.parse(text).batch;
      const pending = answer(request, requests.length);
      requests.push(request);
      const reply = await pending;
      if (!reply) {
        stalled.push(res);
        return;
      }
      if (res.destroyed) return;
      res.writeHead(reply.status, { 'content-type': 'application/json' });
      res.end(reply.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const host = `http://127.0.0.1:${server.address().port}`;
  const events = () => requests.flatMap((r) => r.events);
  const close = () => new Promise((resolve) => {
    for (const res of stalled) res.destroy();
    server.closeAllConnections();
    server.close(resolve);
  });
  return { host, requests, events, close };
}

module.exports = { ingestion };
