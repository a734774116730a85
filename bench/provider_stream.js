'use strict';
// Streamed chat completion throughput: a loopback fake vendor (a child process) answers every
// POST with an OpenAI-style event stream of N chunks (default 10,000) and "[DONE]"; under
// /anthropic, with an Anthropic event stream ("event:" and "data:" lines) of N text deltas
// between the message's start and stop events; on a Gemini streaming path, with Gemini's
// stream of N events (CRLF line ends). The readers take it in turns, in this one process:
//   - a plain read of each body with Node's http client (no parsing): the floor;
//   - the native OpenAI provider through the test addon, each chunk handed to a JavaScript
//     callback (providerStreamEach);
//   - the `openai` SDK's streamed chat completion (a devDependency, for this bench only);
//   - the native Anthropic and Gemini providers, the same way as the OpenAI one.
// Prints chunks per second of each (medians after a warm-up), the ratio native / SDK, and the
// microseconds each chunk costs above the plain read of its own body.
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
  // The Anthropic stream: what the API sends around the text deltas of one text block.
  const event = (value) => `event: ${value.type}\ndata: ${JSON.stringify(value)}\n\n`;
  const events = [
    event({ type: 'message_start', message: { id: 'msg_bench', type: 'message', role: 'assistant', content: [], model: 'claude-sonnet-4-20250514', stop_reason: null, usage: { input_tokens: 5, output_tokens: 1 } } }),
    event({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }),
    event({ type: 'ping' }),
  ];
  for (let i = 0; i < count; i++) {
    events.push(event({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: `tok${i % 100} ` } }));
  }
  events.push(
    event({ type: 'content_block_stop', index: 0 }),
    event({ type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: count } }),
    event({ type: 'message_stop' }),
  );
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
  // The bodies are made once, so the server's own cost is one write per 16 KiB.
  const bodies = {
    openai: Buffer.from(lines.join('')),
    anthropic: Buffer.from(events.join('')),
    gemini: Buffer.from(geminiEvents.join('')),
  };
  const server = http.createServer((req, res) => {
    const body = req.url.startsWith('/anthropic/') ? bodies.anthropic
      : req.url.includes(':streamGenerateContent') ? bodies.gemini : bodies.openai;
    req.resume();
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

function plainReadOf(url) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', agent: new http.Agent({ keepAlive: false }) }, (res) => {
      let bytes = 0;
      res.on('data', (data) => { bytes += data.length; });
      res.on('end', () => resolve(chunks));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(JSON.stringify(request));
  });
}

const plainRead = (base) => plainReadOf(`${base}/v1/chat/completions`);
const plainAnthropicRead = (base) => plainReadOf(`${base}/anthropic/v1/messages`);
const geminiPath = '/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse';
const plainGeminiRead = (base) => plainReadOf(`${base}${geminiPath}`);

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

// The Anthropic stream gives one chunk per text delta, then the stop reason and "end_turn".
async function viaNativeAnthropic(base) {
  let received = 0;
  let errors = 0;
  const count = await t.providerStreamEach(
    { kind: 'anthropic', apiKey: 'sk-bench', baseUrl: `${base}/anthropic/v1` },
    { messages: request.messages, tools: [], model: 'claude-sonnet-4-20250514' },
    (item) => {
      if (item.error) errors++;
      received++;
    },
  );
  while (received < count) await new Promise((resolve) => setImmediate(resolve));
  if (errors) throw new Error(`${errors} error items`);
  return received - 2;
}

// One chunk per Gemini event: Gemini sends no end marker.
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

async function viaSdk(base) {
  const client = new OpenAI({ apiKey: 'sk-bench', baseURL: `${base}/v1`, maxRetries: 0 });
  const stream = await client.chat.completions.create(request);
  let received = 0;
  for await (const chunk of stream) if (chunk.choices.length) received++;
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
  const readers = {
    plain: plainRead, native: viaNative, sdk: viaSdk,
    anthropicPlain: plainAnthropicRead, anthropicNative: viaNativeAnthropic,
    geminiPlain: plainGeminiRead, geminiNative: viaNativeGemini,
  };
  const results = Object.fromEntries(Object.keys(readers).map((name) => [name, []]));
  for (const read of Object.values(readers)) await timed(read, base);  // warm-up
  for (let round = 0; round < rounds; round++) {
    for (const [name, read] of Object.entries(readers)) results[name].push(await timed(read, base));
  }
  const plain = median(results.plain);
  const native = median(results.native);
  const sdk = median(results.sdk);
  const anthropicPlain = median(results.anthropicPlain);
  const anthropicNative = median(results.anthropicNative);
  const geminiPlain = median(results.geminiPlain);
  const geminiNative = median(results.geminiNative);
  const above = (rate, floor = plain) => ((1 / rate - 1 / floor) * 1e6).toFixed(2);
  console.log(`chunks: ${chunks}, rounds: ${rounds} (medians after a warm-up)`);
  console.log(`plain body read: ${Math.round(plain)} chunks/s`);
  console.log(`native provider: ${Math.round(native)} chunks/s (${above(native)} us per chunk above the plain read)`);
  console.log(`openai SDK:      ${Math.round(sdk)} chunks/s (${above(sdk)} us per chunk above the plain read)`);
  console.log(`ratio native / SDK: ${(native / sdk).toFixed(2)}`);
  console.log(`anthropic plain body read: ${Math.round(anthropicPlain)} chunks/s`);
  console.log(`anthropic native provider: ${Math.round(anthropicNative)} chunks/s ` +
    `(${above(anthropicNative, anthropicPlain)} us per chunk above the plain read)`);
  console.log(`gemini plain body read: ${Math.round(geminiPlain)} chunks/s`);
  console.log(`gemini native provider: ${Math.round(geminiNative)} chunks/s ` +
    `(${above(geminiNative, geminiPlain)} us per chunk above the plain read)`);
  server.disconnect();
})();
