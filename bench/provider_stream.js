'use strict';
// Streamed chat completion throughput: a loopback fake vendor (a child process) answers every
// POST with an OpenAI-style event stream of N chunks (default 10,000) and "[DONE]", or, for a
// Gemini streaming path, with Gemini's event stream of N events. The readers take it in turns,
// in this one process:
//   - a plain read of the body with Node's http client (no parsing): the floor;
//   - the native OpenAI provider through the test addon, each chunk handed to a JavaScript
//     callback (providerStreamEach);
//   - the `openai` SDK's streamed chat completion (a devDependency, for this bench only);
//   - Gemini: the plain read of its stream, and the native Gemini provider (providerStreamEach).
// Prints chunks per second of each (medians after a warm-up), the ratio native / SDK, and the
// microseconds each chunk costs above the plain read.
//
// Run by hand after a build:
//   node bench/provider_stream.js [chunks=10000] [rounds=5]
// A Release build of the test addon is picked with VORNEK_TEST_ADDON=build-release/vornek_test.node.
const http = require('node:http');
const { fork } = require('node:child_process');

const chunks = Number(process.argv[2] ?? 10000);
const rounds = Number(process.argv[3] ?? 5);

if (process.argv[2] === 'serve') {
  const count = Number(process.argv[3]);
  const lines = [];
  for (let i = 0; i < count; i++) {
    const payload = {
      id: 'chatcmpl-bench', object: 'chat.completion.chunk', created: 1700000000, model: 'gpt-4o',
      choices: [{ index: 0, delta: { content: `tok${i % 100} ` }, logprobs: null, finish_reason: i === count - 1 ? 'stop' : null }],
    };
    lines.push(`data: ${JSON.stringify(payload)}\n\n`);
  }
  lines.push('data: [DONE]\n\n');
  // The body is made once, so the server's own cost is one write per 16 KiB.
  const openaiBody = Buffer.from(lines.join(''));
  // Gemini's stream (":streamGenerateContent?alt=sse"): N events of one text part each, with
  // CRLF line ends as the API writes them; the last carries the finish reason and the usage.
  const geminiEvents = [];
  for (let i = 0; i < count; i++) {
    const last = i === count - 1;
    const payload = {
      candidates: [{ content: { role: 'model', parts: [{ text: `tok${i % 100} ` }] }, ...(last ? { finishReason: 'STOP' } : {}), index: 0 }],
      ...(last ? { usageMetadata: { promptTokenCount: 2, candidatesTokenCount: count, totalTokenCount: count + 2 } } : {}),
      modelVersion: 'gemini-2.5-flash',
    };
    geminiEvents.push(`data: ${JSON.stringify(payload)}\r\n\r\n`);
  }
  const geminiBody = Buffer.from(geminiEvents.join(''));
  const server = http.createServer((req, res) => {
    req.resume();
    const body = req.url.includes(':streamGenerateContent') ? geminiBody : openaiBody;
    req.on('end', async () => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (let at = 0; at < body.length; at += 16384) {
        if (!res.write(body.subarray(at, at + 16384))) await new Promise((resolve) => res.once('drain', resolve));
      }
      res.end();
    });
  });
  server.listen(0, '127.0.0.1', () => process.send(server.address().port));
  process.on('disconnect', () => process.exit(0));
  return;
}

const { testAddonPath } = require('../test/js/helpers');
const t = require(testAddonPath);
const OpenAI = require('openai');

const request = { model: 'gpt-4o', messages: [{ role: 'user', content: 'count' }], stream: true };

function plainRead(base, path = '/v1/chat/completions') {
  return new Promise((resolve, reject) => {
    const req = http.request(`${base}${path}`, { method: 'POST', agent: new http.Agent({ keepAlive: false }) }, (res) => {
      let bytes = 0;
      res.on('data', (data) => { bytes += data.length; });
      res.on('end', () => resolve(chunks));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(JSON.stringify(request));
  });
}

async function viaNative(base) {
  let received = 0;
  let errors = 0;
  const count = await t.providerStreamEach(
    { kind: 'openai', apiKey: 'sk-bench', baseUrl: `${base}/v1` },
    { messages: request.messages, tools: [], model: request.model },
    (item) => {
      if (item.error) errors++;
      received++;
    },
  );
  // The promise may settle before the last callbacks ran.
  while (received < count) await new Promise((resolve) => setImmediate(resolve));
  if (errors) throw new Error(`${errors} error items`);
  return received - 1;  // the [DONE] chunk
}

async function viaSdk(base) {
  const client = new OpenAI({ apiKey: 'sk-bench', baseURL: `${base}/v1`, maxRetries: 0 });
  const stream = await client.chat.completions.create(request);
  let received = 0;
  for await (const chunk of stream) if (chunk.choices.length) received++;
  return received;
}

// The Gemini row: the same plain read of Gemini's stream as its floor, and the native Gemini
// provider reading it (one chunk per event: Gemini sends no end marker).
const geminiPath = '/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse';

function geminiPlainRead(base) {
  return plainRead(base, geminiPath);
}

async function viaNativeGemini(base) {
  let received = 0;
  let errors = 0;
  const count = await t.providerStreamEach(
    { kind: 'gemini', apiKey: 'bench-key', baseUrl: `${base}/v1beta` },
    { messages: request.messages, tools: [] },
    (item) => {
      if (item.error) errors++;
      received++;
    },
  );
  while (received < count) await new Promise((resolve) => setImmediate(resolve));
  if (errors) throw new Error(`${errors} error items`);
  return received;
}

async function timed(read, base) {
  const started = process.hrtime.bigint();
  const got = await read(base);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (got !== chunks) throw new Error(`${read.name} read ${got} chunks`);
  return chunks / seconds;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

(async () => {
  const server = fork(__filename, ['serve', String(chunks)]);
  const port = await new Promise((resolve) => server.once('message', resolve));
  const base = `http://127.0.0.1:${port}`;
  const readers = { plain: plainRead, native: viaNative, sdk: viaSdk, geminiPlain: geminiPlainRead, gemini: viaNativeGemini };
  const results = Object.fromEntries(Object.keys(readers).map((name) => [name, []]));
  for (const read of Object.values(readers)) await timed(read, base);  // warm-up
  for (let round = 0; round < rounds; round++) {
    for (const [name, read] of Object.entries(readers)) results[name].push(await timed(read, base));
  }
  const plain = median(results.plain);
  const native = median(results.native);
  const sdk = median(results.sdk);
  const above = (rate) => ((1 / rate - 1 / plain) * 1e6).toFixed(2);
  console.log(`chunks: ${chunks}, rounds: ${rounds} (medians after a warm-up)`);
  console.log(`plain body read: ${Math.round(plain)} chunks/s`);
  console.log(`native provider: ${Math.round(native)} chunks/s (${above(native)} us per chunk above the plain read)`);
  console.log(`openai SDK:      ${Math.round(sdk)} chunks/s (${above(sdk)} us per chunk above the plain read)`);
  console.log(`ratio native / SDK: ${(native / sdk).toFixed(2)}`);
  const geminiPlain = median(results.geminiPlain);
  const geminiNative = median(results.gemini);
  const geminiAbove = ((1 / geminiNative - 1 / geminiPlain) * 1e6).toFixed(2);
  console.log(`gemini plain body read: ${Math.round(geminiPlain)} chunks/s`);
  console.log(`gemini native provider: ${Math.round(geminiNative)} chunks/s (${geminiAbove} us per chunk above its plain read)`);
  server.disconnect();
})();
