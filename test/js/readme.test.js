'use strict';
// The README's examples run as written: each ```js block is saved as a script in a directory of
// its own, where require('vornek') finds this checkout, and run in a child process against a
// fake OpenAI-style vendor on 127.0.0.1. A block whose lines end in `// → text` must print
// exactly those lines; a block that calls a model must have reached the fake vendor with the key
// from the environment, and no block may reach beyond 127.0.0.1. A block that needs a service
// the test cannot stand in for is only checked with `node --check`.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startFakeVendor } = require('./fake_vendor');

const root = path.join(__dirname, '..', '..');
const DUMMY_KEY = 'sk-readme-dummy';

// Blocks that are only checked, each found by a text it holds, with the reason.
const CHECK_ONLY = [
  ['EmbeddingModel.openai()', 'the OpenAI embedding model always calls OpenAI itself'],
  ['ModelClient.connect(', 'the model-server client needs a model server listening'],
  ['ControlPlaneClient.connect(', 'the control-plane client needs a control plane listening'],
  ['ControlPlaneWorker.connect(', 'the worker needs a control plane listening'],
];

// What a block that holds the marker must have sent to the fake vendor.
const VENDOR_CHECKS = [
  ['runAgent(', 'the handler answered the tool call and its answer went back to the model',
    (bodies) => {
      const results = bodies.flatMap((b) => b.messages.filter((m) => m.role === 'tool'));
      // A handler that throws reaches the model as {"error": ...}.
      return results.length > 0 && results.every((m) => !/^\{"error"/.test(m.content));
    }],
  ['.stream(', 'a streamed completion was asked for', (bodies) => bodies.some((b) => b.stream === true)],
];

function readmeBlocks() {
  const text = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  return [...text.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
}

// The lines a block says it prints, in order.
const printedLines = (code) => [...code.matchAll(/\/\/ → (.*)$/gm)].map((m) => m[1]);

const chatReply = (content, message = { role: 'assistant', content }) => ({
  json: {
    id: 'r', object: 'chat.completion', model: 'gpt-fake',
    choices: [{ index: 0, message, finish_reason: message.tool_calls ? 'tool_calls' : 'stop' }],
    usage: { prompt_tokens: 8, completion_tokens: 4, total_tokens: 12 },
  },
});

const streamReply = (pieces) => {
  const data = (payload) => `data: ${JSON.stringify(payload)}\n\n`;
  const chunk = (delta, finish = null) => data({ id: 'c', object: 'chat.completion.chunk', model: 'gpt-fake',
    choices: [{ index: 0, delta, finish_reason: finish }] });
  return { sse: [...pieces.map((content) => chunk({ content })), chunk({}, 'stop'), 'data: [DONE]\n\n'] };
};

// Arguments for a tool call that fit the tool's parameters: numbers count up from 2, strings
// are a word.
function argumentsFor(parameters) {
  let next = 2;
  const args = {};
  for (const [name, schema] of Object.entries(parameters?.properties ?? {})) {
    args[name] = schema.type === 'number' || schema.type === 'integer' ? next++ : 'example';
  }
  return args;
}

// A chat completion answers with a stream when asked; a request offering a tool of the program
// calls it once, and the answer after the tool result quotes it.
function chatAnswer(request) {
  if (request.path !== '/v1/chat/completions') return { status: 404, text: `no route ${request.path}` };
  const body = JSON.parse(request.body.toString('utf8'));
  if (body.stream) return streamReply(['A workflow ', 'routes events ', 'between steps.']);
  const tool = (body.tools ?? []).find((t) => t.function.name !== 'finish_workflow');
  const toolResult = body.messages.find((m) => m.role === 'tool');
  if (tool && !toolResult) {
    return chatReply(null, {
      role: 'assistant', content: null,
      tool_calls: [{ id: 'call-1', type: 'function',
        function: { name: tool.function.name, arguments: JSON.stringify(argumentsFor(tool.function.parameters)) } }],
    });
  }
  return chatReply(toolResult ? `The tool answered ${toolResult.content}.` : 'A workflow routes events between steps.');
}

function runNode(args, { cwd, env }) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { cwd, env });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

// A directory where require('vornek') loads this checkout (whose index.js loads build/vornek.node).
function scratchDir(ctx) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-readme-'));
  ctx.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'vornek'), 'dir');
  return dir;
}

// A port on 127.0.0.1 that takes connections and answers nothing: the OTLP collector of the
// tracing example, so its exports go nowhere beyond this machine.
async function silentCollector(ctx) {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ctx.after(() => {
    for (const socket of sockets) socket.destroy();
    server.close();
  });
  return `http://127.0.0.1:${server.address().port}`;
}

// A proxy on 127.0.0.1 that lets nothing through: the children's HTTP clients are pointed at it
// for every host but 127.0.0.1, so a request meant for the outside world is recorded here and
// refused instead of leaving the machine.
async function proxyTrap(ctx) {
  const attempts = [];
  const server = http.createServer((req, res) => {
    attempts.push(req.url);
    res.destroy();
  });
  server.on('connect', (req, socket) => {
    attempts.push(req.url);
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ctx.after(() => {
    server.closeAllConnections();
    server.close();
  });
  return { url: `http://127.0.0.1:${server.address().port}`, attempts };
}

test('every code block of the README names its language, and each check-only marker one js block', () => {
  const text = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const fences = [...text.matchAll(/^```(.*)$/gm)].map((m) => m[1]);
  // Fences pair up: an opening one names the language, its closing one is bare.
  fences.forEach((fence, i) => assert.equal(fence === '', i % 2 === 1, `fence ${i + 1}: \`\`\`${fence}`));
  const blocks = readmeBlocks();
  assert.ok(blocks.length > 0);
  for (const [marker] of CHECK_ONLY) {
    assert.equal(blocks.filter((code) => code.includes(marker)).length, 1, marker);
  }
});

test('every README example runs as written and prints what it says', async (ctx) => {
  const collector = await silentCollector(ctx);
  const trap = await proxyTrap(ctx);
  const blocks = readmeBlocks();
  for (const [index, code] of blocks.entries()) {
    const label = `README block ${index + 1} (${code.split('\n').find((l) => l.includes('require(')) ?? code.slice(0, 40)})`;
    await ctx.test(label, async (sub) => {
      const dir = scratchDir(sub);
      const file = path.join(dir, `block-${index + 1}.js`);
      fs.writeFileSync(file, code);
      // Only what the examples read, with a dummy key, and every host but 127.0.0.1 behind the trap.
      const vendor = await startFakeVendor(sub, { respond: chatAnswer });
      const env = {
        PATH: process.env.PATH,
        http_proxy: trap.url,
        https_proxy: trap.url,
        all_proxy: trap.url,
        no_proxy: '127.0.0.1',
        NO_COLOR: '1',
        OPENAI_API_KEY: DUMMY_KEY,
        OPENAI_BASE_URL: `${vendor.url}/v1`,
        OTEL_EXPORTER_OTLP_ENDPOINT: collector,
      };
      const checkOnly = CHECK_ONLY.find(([marker]) => code.includes(marker));
      const run = await runNode(checkOnly ? ['--check', file] : [file], { cwd: dir, env });
      assert.deepEqual(trap.attempts.splice(0), [], `${label} reached beyond 127.0.0.1`);
      assert.equal(run.status, 0, `${label} failed (${run.signal ?? 'exit'}):\n${run.stderr}\n${run.stdout}`);
      if (checkOnly) {
        sub.diagnostic(`syntax only: ${checkOnly[1]}`);
        return;
      }

      const expected = printedLines(code);
      if (expected.length) assert.deepEqual(run.stdout.trimEnd().split('\n'), expected, label);

      const bodies = vendor.requests.map((r) => JSON.parse(r.body.toString('utf8')));
      if (/\bModel\.\w+\(/.test(code)) {
        assert.ok(vendor.requests.length > 0, `${label} made no model call`);
        for (const request of vendor.requests) {
          const auth = request.headers.filter(([name]) => name.toLowerCase() === 'authorization').map(([, v]) => v);
          assert.deepEqual(auth, [`Bearer ${DUMMY_KEY}`], `${label}: the key from OPENAI_API_KEY`);
        }
      } else {
        assert.equal(vendor.requests.length, 0, `${label} called a model`);
      }
      for (const [marker, what, holds] of VENDOR_CHECKS) {
        if (code.includes(marker)) assert.ok(holds(bodies), `${label}: ${what}`);
      }
    });
  }
});
