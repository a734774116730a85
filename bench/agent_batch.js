'use strict';
// Batch completion and the agent loop from JavaScript, against a loopback OpenAI-style server (a
// child process) that answers at once.
//   (a) `completeBatch` of N conversations (default 1,000) at concurrency 32, against the same
//       requests sent from plain JavaScript: `fetch` in a pool of 32 workers, each reply parsed.
//       Prints requests per second of each (medians after a warm-up) and the ratio vornek / fetch.
//   (b) `runAgent` over I iterations (default 100) of a no-op tool: the server asks for the tool
//       whenever tools are offered, so the run makes I tool iterations and one closing call.
//       Prints milliseconds per iteration (median). Skipped with a note when `runAgent` is absent.
//
// Run by hand after a build:
//   node bench/agent_batch.js [conversations=1000] [iterations=100] [rounds=5]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
const http = require('node:http');
const path = require('node:path');
const { fork } = require('node:child_process');

const conversations = Number(process.argv[2] ?? 1000);
const iterations = Number(process.argv[3] ?? 100);
const rounds = Number(process.argv[4] ?? 5);
const concurrency = 32;

if (process.argv[2] === 'serve') {
  const text = Buffer.from(JSON.stringify({
    id: 'chatcmpl-bench', object: 'chat.completion', created: 1700000000, model: 'm1',
    choices: [{ index: 0, message: { role: 'assistant', content: 'done' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 5, completion_tokens: 1, total_tokens: 6 },
  }));
  let callId = 0;
  const toolCall = () => Buffer.from(JSON.stringify({
    id: 'chatcmpl-bench', object: 'chat.completion', created: 1700000000, model: 'm1',
    choices: [{
      index: 0,
      message: { role: 'assistant', content: null, tool_calls: [{ id: `call_${callId++}`, type: 'function', function: { name: 'noop', arguments: '{}' } }] },
      finish_reason: 'tool_calls',
    }],
    usage: { prompt_tokens: 5, completion_tokens: 1, total_tokens: 6 },
  }));
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (data) => parts.push(data));
    req.on('end', () => {
      const offersTools = (JSON.parse(Buffer.concat(parts).toString()).tools ?? []).length > 0;
      const body = offersTools ? toolCall() : text;
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
      res.end(body);
    });
  });
  server.keepAliveTimeout = 60_000;
  server.listen(0, '127.0.0.1', () => process.send(server.address().port));
  process.on('disconnect', () => process.exit(0));
  return;
}

const { addonPath } = require('../test/js/helpers');
// A relative VORNEK_ADDON is taken from the working directory, not looked up as a package.
const vornek = require(process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : addonPath);
const { Model, ChatMessage, completeBatch, runAgent } = vornek;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function seconds(run) {
  const started = process.hrtime.bigint();
  await run();
  return Number(process.hrtime.bigint() - started) / 1e9;
}

// Only the batch is timed: the conversations are built before.
async function batchVornek(model) {
  const batch = Array.from({ length: conversations }, (_, i) => [ChatMessage.user(`question ${i}`)]);
  let result;
  const took = await seconds(async () => { result = await completeBatch(model, batch, { concurrency }); });
  if (result.successCount !== conversations) throw new Error(`batch: ${result.successCount} succeeded`);
  return conversations / took;
}

// The same requests as the provider sends them, from a pool of `concurrency` workers.
async function batchFetch(base) {
  const bodies = Array.from({ length: conversations },
    (_, i) => JSON.stringify({ messages: [{ content: `question ${i}`, role: 'user' }], model: 'm1', stream: false }));
  let next = 0;
  let answered = 0;
  const worker = async () => {
    while (next < bodies.length) {
      const body = bodies[next++];
      const response = await fetch(`${base}/v1/chat/completions`, {
        method: 'POST',
        headers: { authorization: 'Bearer sk-bench', 'content-type': 'application/json' },
        body,
      });
      const reply = await response.json();
      if (reply.choices[0].message.content === 'done') answered++;
    }
  };
  const took = await seconds(() => Promise.all(Array.from({ length: concurrency }, worker)));
  if (answered !== conversations) throw new Error(`fetch: ${answered} answered`);
  return conversations / took;
}

async function agentRun(model) {
  const tools = [{ name: 'noop', description: 'does nothing', parameters: { type: 'object', properties: {} } }];
  let calls = 0;
  const handler = async () => { calls++; return {}; };
  let result;
  const took = await seconds(async () => {
    result = await runAgent(model, [ChatMessage.user('go')], tools, handler, { maxIterations: iterations, noFinishTool: true });
  });
  if (calls !== iterations) throw new Error(`agent: ${calls} tool calls, not ${iterations}`);
  if (result.iterations !== iterations) throw new Error(`agent: ${result.iterations} iterations`);
  return (took * 1000) / iterations;
}

(async () => {
  const server = fork(__filename, ['serve']);
  const port = await new Promise((resolve) => server.once('message', resolve));
  const base = `http://127.0.0.1:${port}`;
  const model = Model.openai({ apiKey: 'sk-bench', baseUrl: `${base}/v1`, model: 'm1' });

  const runs = { batchVornek: () => batchVornek(model), batchFetch: () => batchFetch(base) };
  if (typeof runAgent === 'function') runs.agent = () => agentRun(model);
  const results = Object.fromEntries(Object.keys(runs).map((name) => [name, []]));
  for (const run of Object.values(runs)) await run();  // warm-up
  for (let round = 0; round < rounds; round++) {
    for (const [name, run] of Object.entries(runs)) results[name].push(await run());
  }
  const m = Object.fromEntries(Object.entries(results).map(([name, values]) => [name, median(values)]));
  console.log(`conversations: ${conversations} at concurrency ${concurrency}, iterations: ${iterations}, rounds: ${rounds} (medians after a warm-up)`);
  console.log(`batch  completeBatch ${m.batchVornek.toFixed(0)} requests/s, fetch pool ${m.batchFetch.toFixed(0)} requests/s, ratio ${(m.batchVornek / m.batchFetch).toFixed(2)}`);
  if (runs.agent) console.log(`agent  runAgent ${m.agent.toFixed(3)} ms per iteration of a no-op tool`);
  else console.log('agent  skipped: this build exports no runAgent');
  server.disconnect();
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
