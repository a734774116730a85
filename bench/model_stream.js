'use strict';
// Model calls from JavaScript, end to end: a loopback OpenAI-compatible server (a child
// process) answers a streamed completion with N chunks (default 10,000) and "[DONE]", and a
// plain completion with one small JSON reply. Each is read two ways, taking turns:
//   - `Model.openaiCompat(...)` of this module: `stream` with a chunk callback, `complete`;
//   - the `openai` SDK (a devDependency, for the benchmarks only): a streamed
//     `chat.completions.create` read with `for await`, and a plain one.
// Prints chunks per second of a stream, completions per second of M sequential calls (default
// 2,000), as medians after a warm-up, and the ratio vornek / SDK of each.
//
// Run by hand after a build:
//   node bench/model_stream.js [chunks=10000] [calls=2000] [rounds=5]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
const http = require('node:http');
const path = require('node:path');
const { fork } = require('node:child_process');

const chunks = Number(process.argv[2] ?? 10000);
const calls = Number(process.argv[3] ?? 2000);
const rounds = Number(process.argv[4] ?? 5);

if (process.argv[2] === 'serve') {
  const count = Number(process.argv[3]);
  const lines = [];
  for (let i = 0; i < count; i++) {
    const payload = {
      id: 'chatcmpl-bench', object: 'chat.completion.chunk', created: 1700000000, model: 'm1',
      choices: [{ index: 0, delta: { content: `tok${i % 100} ` }, logprobs: null, finish_reason: i === count - 1 ? 'stop' : null }],
    };
    lines.push(`data: ${JSON.stringify(payload)}\n\n`);
  }
  lines.push('data: [DONE]\n\n');
  const streamBody = Buffer.from(lines.join(''));
  const completionBody = Buffer.from(JSON.stringify({
    id: 'chatcmpl-bench', object: 'chat.completion', created: 1700000000, model: 'm1',
    choices: [{ index: 0, message: { role: 'assistant', content: 'hello there' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 5, completion_tokens: 2, total_tokens: 7 },
  }));
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (data) => parts.push(data));
    req.on('end', async () => {
      const streamed = JSON.parse(Buffer.concat(parts).toString()).stream === true;
      if (!streamed) {
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': completionBody.length });
        res.end(completionBody);
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (let at = 0; at < streamBody.length; at += 16384) {
        if (!res.write(streamBody.subarray(at, at + 16384))) await new Promise((resolve) => res.once('drain', resolve));
      }
      res.end();
    });
  });
  server.keepAliveTimeout = 60_000;
  server.listen(0, '127.0.0.1', () => process.send(server.address().port));
  process.on('disconnect', () => process.exit(0));
  return;
}

const { addonPath } = require('../test/js/helpers');
// A relative VORNEK_ADDON is taken from the working directory, not looked up as a package.
const { Model, ChatMessage } = require(process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : addonPath);
const OpenAI = require('openai');

const sdkMessages = [{ role: 'user', content: 'count' }];

function vornekModel(base) {
  return Model.openaiCompat('bench', { providerName: 'bench', baseUrl: `${base}/v1`, apiKey: 'sk-bench', defaultModel: 'm1' });
}

async function streamVornek(model) {
  let received = 0;
  await model.stream([ChatMessage.user('count')], (chunk) => { if (chunk.delta !== undefined) received++; });
  return received;
}

async function streamSdk(client) {
  const stream = await client.chat.completions.create({ model: 'm1', messages: sdkMessages, stream: true });
  let received = 0;
  for await (const chunk of stream) if (chunk.choices.length && chunk.choices[0].delta.content !== undefined) received++;
  return received;
}

async function completeVornek(model) {
  const messages = [ChatMessage.user('hi')];
  for (let i = 0; i < calls; i++) {
    const response = await model.complete(messages);
    if (response.content !== 'hello there') throw new Error(`unexpected reply ${response.content}`);
  }
  return calls;
}

async function completeSdk(client) {
  for (let i = 0; i < calls; i++) {
    const response = await client.chat.completions.create({ model: 'm1', messages: sdkMessages });
    if (response.choices[0].message.content !== 'hello there') throw new Error('unexpected reply');
  }
  return calls;
}

async function rate(run, target, expected) {
  const started = process.hrtime.bigint();
  const got = await run(target);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (got !== expected) throw new Error(`${run.name} gave ${got}, not ${expected}`);
  return expected / seconds;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

(async () => {
  const server = fork(__filename, ['serve', String(chunks)]);
  const port = await new Promise((resolve) => server.once('message', resolve));
  const base = `http://127.0.0.1:${port}`;
  const model = vornekModel(base);
  const client = new OpenAI({ apiKey: 'sk-bench', baseURL: `${base}/v1`, maxRetries: 0 });
  const runs = {
    streamVornek: () => rate(streamVornek, model, chunks),
    streamSdk: () => rate(streamSdk, client, chunks),
    completeVornek: () => rate(completeVornek, model, calls),
    completeSdk: () => rate(completeSdk, client, calls),
  };
  const results = Object.fromEntries(Object.keys(runs).map((name) => [name, []]));
  for (const run of Object.values(runs)) await run();  // warm-up
  for (let round = 0; round < rounds; round++) {
    for (const [name, run] of Object.entries(runs)) results[name].push(await run());
  }
  const m = Object.fromEntries(Object.entries(results).map(([name, values]) => [name, median(values)]));
  console.log(`chunks: ${chunks}, calls: ${calls}, rounds: ${rounds} (medians after a warm-up)`);
  console.log(`stream   vornek ${m.streamVornek.toFixed(0)} chunks/s, openai SDK ${m.streamSdk.toFixed(0)} chunks/s, ratio ${(m.streamVornek / m.streamSdk).toFixed(2)}`);
  console.log(`complete vornek ${m.completeVornek.toFixed(0)} calls/s, openai SDK ${m.completeSdk.toFixed(0)} calls/s, ratio ${(m.completeVornek / m.completeSdk).toFixed(2)}`);
  server.disconnect();
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
