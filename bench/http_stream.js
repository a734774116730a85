'use strict';
// Streamed-body throughput: a loopback server (a child process) streams a chunked body of
// 200,000 chunks of 64 bytes; the body is read through the built-in transport's send_streaming
// (the test addon's httpStream, one JavaScript item per body chunk that curl hands over) and
// through Node's own http client, in turns, in this one process. Prints the server's chunks per
// second as each client took them, and the ratio.
//
// Run by hand after a build (the test addon is built with the rest):
//   node bench/http_stream.js [chunks=200000] [rounds=5]
// A Release build of the test addon is picked with VORNEK_TEST_ADDON=build-release/vornek_test.node.
const http = require('node:http');
const { fork } = require('node:child_process');

const chunks = Number(process.argv[2] ?? 200000);
const rounds = Number(process.argv[3] ?? 5);
const chunkSize = 64;

if (process.argv[2] === 'serve') {
  const count = Number(process.argv[3]);
  const chunk = Buffer.alloc(chunkSize, 'x');
  const server = http.createServer(async (req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    for (let i = 0; i < count; i++) {
      if (!res.write(chunk)) await new Promise((resolve) => res.once('drain', resolve));
    }
    res.end();
  });
  server.listen(0, '127.0.0.1', () => process.send(server.address().port));
  process.on('disconnect', () => process.exit(0));
  return;
}

const { testAddonPath } = require('../test/js/helpers');
const t = require(testAddonPath);

async function viaTransport(url) {
  const report = await t.httpStream({ url });
  let bytes = 0;
  let items = 0;
  for await (const item of report.body) {
    if (item.error) throw new Error(item.error);
    bytes += item.data.length;
    items++;
  }
  return { bytes, items };
}

function viaNode(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: new http.Agent({ keepAlive: false }) }, (res) => {
      let bytes = 0;
      let items = 0;
      res.on('data', (data) => {
        bytes += data.length;
        items++;
      });
      res.on('end', () => resolve({ bytes, items }));
      res.on('error', reject);
    }).on('error', reject);
  });
}

async function timed(read, url) {
  const started = process.hrtime.bigint();
  const { bytes, items } = await read(url);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (bytes !== chunks * chunkSize) throw new Error(`read ${bytes} bytes`);
  return { perSecond: chunks / seconds, items };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

(async () => {
  const server = fork(__filename, ['serve', String(chunks)]);
  const port = await new Promise((resolve) => server.once('message', resolve));
  const url = `http://127.0.0.1:${port}/`;
  const results = { transport: [], node: [] };
  let items = { transport: 0, node: 0 };
  await timed(viaTransport, url);  // warm-up of both paths
  await timed(viaNode, url);
  for (let round = 0; round < rounds; round++) {
    const a = await timed(viaTransport, url);
    const b = await timed(viaNode, url);
    results.transport.push(a.perSecond);
    results.node.push(b.perSecond);
    items = { transport: a.items, node: b.items };
  }
  const transport = median(results.transport);
  const node = median(results.node);
  console.log(`chunks: ${chunks} x ${chunkSize} bytes, rounds: ${rounds} (medians)`);
  console.log(`send_streaming: ${Math.round(transport)} chunks/s (${items.transport} items per body)`);
  console.log(`node http:      ${Math.round(node)} chunks/s (${items.node} items per body)`);
  console.log(`ratio send_streaming / node http: ${(transport / node).toFixed(2)}`);
  server.disconnect();
})();
