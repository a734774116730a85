'use strict';
// UsageRecordingModel: what its constructor accepts, and the usage events of completions and
// streams made through `toModel` against a fake vendor on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('./helpers');
const { startFakeVendor, errorReplies } = require('./fake_vendor');
const { usageEvents } = require('./usage_events');

const v = require(addonPath);
const { Model, ChatMessage, UsageEmitter, NoopUsageEmitter, UsageRecordingModel } = v;

const runId = '3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b';
const hi = () => [ChatMessage.user('hi')];
const openai = (vendor) => Model.openai({ apiKey: 'sk-test', baseUrl: `${vendor.url}/v1`, model: 'gpt-4o' });

const answer = {
  json: {
    model: 'gpt-4o',
    choices: [{ message: { content: 'metered answer' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 7, completion_tokens: 3, total_tokens: 10, completion_tokens_details: { reasoning_tokens: 1 } },
  },
};
const sse = (payload) => `data: ${JSON.stringify(payload)}\n\n`;
const streamed = {
  sse: [
    sse({ id: 'c', model: 'gpt-4o', choices: [{ index: 0, delta: { content: 'str' }, finish_reason: null }] }),
    sse({ id: 'c', model: 'gpt-4o', choices: [{ index: 0, delta: { content: 'eamed' }, finish_reason: 'stop' }] }),
    sse({ id: 'c', model: 'gpt-4o', choices: [], usage: { prompt_tokens: 5, completion_tokens: 2, total_tokens: 7 } }),
    'data: [DONE]\n\n',
  ],
};

async function streamText(model) {
  let text = '';
  await model.stream(hi(), (chunk) => { text += chunk.delta ?? ''; });
  return text;
}

// The event with its latency checked and set aside.
function untimed(event) {
  assert.equal(typeof event.latencyMs, 'number');
  assert.ok(event.latencyMs >= 0);
  const { latencyMs, ...rest } = event;
  return rest;
}
const zeroCounts = {
  promptTokens: 0, completionTokens: 0, totalTokens: 0, reasoningTokens: 0, cachedInputTokens: 0,
  audioInputTokens: 0, audioOutputTokens: 0, imageCount: 0, audioSeconds: 0, videoSeconds: 0,
};

test('constructor failures come at once, in argument order', () => {
  const cloud = Model.openai({ apiKey: 'k', baseUrl: 'http://127.0.0.1:9' });
  const noop = new NoopUsageEmitter();
  class Sub extends Model {}
  const noneOf = 'Value is none of these types `JsUsageEmitter`, `JsNoopUsageEmitter`, ';
  const noProvider = 'UsageRecordingModel: source Model has no inner provider';
  const rows = [
    { args: [{}, {}, 5], message: 'Failed to recover `JsModel` type from napi value' },
    { args: [new NoopUsageEmitter(), noop, 'p'], message: 'Failed to recover `JsModel` type from napi value' },
    { args: [new Sub({ modelId: 's' }), {}, 'p'], message: noneOf, code: 'InvalidArg' },
    { args: [cloud, undefined, 'p'], message: noneOf, code: 'InvalidArg' },
    { args: [cloud, cloud, 'p'], message: noneOf, code: 'InvalidArg' },
    { args: [new Sub(), noop, 5], message: 'Failed to convert JavaScript value `Number 5 ` into rust type `String`' },
    { args: [cloud, noop], message: 'Failed to convert JavaScript value `Undefined` into rust type `String`' },
    { args: [new Sub(), noop, 'p', 7], message: 'Failed to convert JavaScript value `Number 7 ` into rust type `String`' },
    { args: [new Sub(), noop, 'p', 'not-a-uuid'], message: noProvider, code: 'GenericFailure' },
    { args: [new Model({ modelId: 'm' }), noop, 'p'], message: noProvider, code: 'GenericFailure' },
    { args: [cloud, noop, 'p', 'not-a-uuid'], message: /^invalid runId UUID: ./, code: 'GenericFailure' },
  ];
  for (const row of rows) {
    assert.throws(() => new UsageRecordingModel(...row.args),
      { message: row.message, ...(row.code ? { code: row.code } : {}) }, String(row.message));
  }
  const unwrap = 'Failed to unwrap exclusive reference of `JsUsageRecordingModel` type from napi value';
  assert.throws(() => Object.getOwnPropertyDescriptor(UsageRecordingModel.prototype, 'modelId').get.call(cloud),
    { message: unwrap });
  assert.throws(() => UsageRecordingModel.prototype.toModel.call(cloud), { name: 'TypeError', message: 'Illegal invocation' });
  // Null means no run id, and a subclass instance of an emitter class passes the check.
  class MyEmitter extends UsageEmitter {}
  assert.equal(new UsageRecordingModel(cloud, new MyEmitter(() => {}), 'p', null).modelId, 'gpt-4.1');
});

test('calls through toModel answer as the wrapped model and each success reports one event', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const inner = openai(vendor);
  const { emitter, next } = usageEvents(UsageEmitter);
  const metered = new UsageRecordingModel(inner, emitter, 'acme', runId.toUpperCase());
  assert.equal(metered.modelId, inner.modelId);
  const model = metered.toModel();
  assert.ok(model instanceof Model);
  assert.notEqual(model, metered.toModel());
  assert.equal(model.modelId, 'gpt-4o');

  // A failed call of either kind reports nothing: events arrive in the order they were emitted,
  // so the first event seen is the successful call's.
  vendor.enqueue(errorReplies[500], errorReplies[500], answer, answer);
  await assert.rejects(model.complete(hi()), (e) => e instanceof v.ProviderError && e.status === 500);
  await assert.rejects(streamText(model), (e) => e instanceof v.ProviderError && e.status === 500);
  const { timing: _plainTiming, ...plain } = await inner.complete(hi());
  const { timing, ...response } = await model.complete(hi());
  assert.deepEqual(response, plain);
  assert.equal(response.content, 'metered answer');
  assert.equal(typeof response.cost, 'number');

  const event = await next();
  assert.deepEqual(Object.keys(event).sort(), [...Object.keys(zeroCounts), 'costUsd', 'latencyMs', 'modality',
    'model', 'provider', 'runId'].sort());
  // The counts are the response's own, each of the seven.
  assert.deepEqual(untimed(event), {
    ...zeroCounts, ...response.usage, provider: 'acme', model: 'gpt-4o', modality: 'Llm', costUsd: response.cost, runId,
  });
  assert.deepEqual([event.promptTokens, event.completionTokens, event.totalTokens], [7, 3, 10]);

  // A stream reports once, when it opens: no counts and no cost, whatever its chunks say.
  vendor.enqueue(streamed);
  assert.equal(await streamText(model), 'streamed');
  const opened = await next();
  assert.equal('costUsd' in opened, false);
  assert.deepEqual(untimed(opened), { ...zeroCounts, provider: 'acme', model: 'gpt-4o', modality: 'Llm', runId });
  assert.equal(vendor.requests.length, 5);
});

test('each wrapper keeps a run id of its own; a Noop emitter changes nothing', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: answer });
  const { emitter, next } = usageEvents(UsageEmitter);
  const first = new UsageRecordingModel(openai(vendor), emitter, 'p').toModel();
  const second = new UsageRecordingModel(openai(vendor), emitter, 'p', undefined).toModel();
  const seen = { first: [], second: [] };
  for (let i = 0; i < 2; i++) {
    await first.complete(hi());
    seen.first.push((await next()).runId);
    await second.complete(hi());
    seen.second.push((await next()).runId);
  }
  const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  assert.match(seen.first[0], uuid);
  assert.match(seen.second[0], uuid);
  assert.equal(seen.first[1], seen.first[0]);
  assert.equal(seen.second[1], seen.second[0]);
  assert.notEqual(seen.first[0], seen.second[0]);

  const inner = openai(vendor);
  const quiet = new UsageRecordingModel(inner, new NoopUsageEmitter(), 'p', runId).toModel();
  const { timing: _a, ...plain } = await inner.complete(hi());
  const { timing: _b, ...through } = await quiet.complete(hi());
  assert.deepEqual(through, plain);
});

test('an emitter does not keep a finished program alive, and still delivers its event', () => {
  const script = `
    const http = require('node:http');
    const { addonPath } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const v = require(addonPath);
    const reply = JSON.stringify({ model: 'm', choices: [{ message: { content: 'x' } }],
      usage: { prompt_tokens: 2, completion_tokens: 1, total_tokens: 3 } });
    const server = http.createServer((req, res) => {
      req.resume();
      req.on('end', () => res.writeHead(200, { 'content-type': 'application/json' }).end(reply));
    });
    server.listen(0, '127.0.0.1', async () => {
      const inner = v.Model.openai({ apiKey: 'k', baseUrl: 'http://127.0.0.1:' + server.address().port, model: 'm' });
      const emitter = new v.UsageEmitter((event) => console.log(JSON.stringify(event)));
      const metered = new v.UsageRecordingModel(inner, emitter, 'p');
      globalThis.keep = [emitter, metered];
      try { await metered.toModel().complete([v.ChatMessage.user('hi')]); } finally { server.close(); server.closeAllConnections(); }
    });`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 5000 });
  assert.equal(child.error, undefined, 'the program did not end by itself within 5 s');
  assert.equal(child.status, 0, child.stderr);
  const event = JSON.parse(child.stdout);
  assert.deepEqual([event.provider, event.model, event.modality, event.totalTokens], ['p', 'm', 'Llm', 3]);
});
