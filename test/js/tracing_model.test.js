'use strict';
// Model.withTracing and Model.withTracingConfig: a new Model over the same provider whose calls
// answer as the source's do, each inside a span that reaches Langfuse as a generation. The traced
// calls run in a fresh process (the exporter slot and the log level are process-wide, and the
// spans need VORNEK_LOG=info).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { addonPath, eventually } = require('./helpers');
const { startFakeVendor } = require('./fake_vendor');
const { ingestion } = require('./fake_langfuse');

const { Model } = require(addonPath);

const openai = (url) => Model.openai({ apiKey: 'sk-test', baseUrl: `${url}/v1`, model: 'gpt-4o' });
const answer = {
  json: {
    model: 'gpt-4o',
    choices: [{ message: { content: 'traced answer' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 7, completion_tokens: 3, total_tokens: 10 },
  },
};
const refused = { status: 400, json: { error: { message: 'refused' } } };
const sse = (payload) => `data: ${JSON.stringify(payload)}\n\n`;
const streamed = {
  sse: [
    sse({ id: 'c', model: 'gpt-4o', choices: [{ index: 0, delta: { content: 'str' }, finish_reason: null }] }),
    sse({ id: 'c', model: 'gpt-4o', choices: [{ index: 0, delta: { content: 'eamed' }, finish_reason: 'stop' }] }),
    'data: [DONE]\n\n',
  ],
};

// Runs `body` (source text of an async function body with `v` the addon; what it returns is
// printed as JSON) in a child process, which stays up until the parent has seen what it wanted.
function child(body) {
  const script = `
    const { addonPath } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const v = require(addonPath);
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();
    (async () => { ${body} })().then((out) => console.log(JSON.stringify(out)), (e) => { console.error(e); process.exit(3); });
  `;
  const proc = spawn(process.execPath, ['-e', script], {
    env: { ...process.env, NO_COLOR: '1', VORNEK_LOG: 'info' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  return {
    output: async () => {
      await eventually(() => stdout.includes('\n') || proc.exitCode !== null, 10000);
      assert.ok(stdout.includes('\n'), stderr);
      return JSON.parse(stdout);
    },
    stop: async () => {
      proc.stdin.end();
      assert.equal(await exited, 0, stderr);
    },
  };
}

test('a traced Model answers as its source, and each call becomes a generation around the provider\'s own', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const service = await ingestion();
  ctx.after(() => service.close());
  vendor.enqueue(answer, answer, answer, refused, refused, streamed);
  const run = child(`
    v.initLangfuse(new v.LangfuseConfig('pk', 'sk', ${JSON.stringify(service.host)}, 100, 50));
    const m = v.Model.openai({ apiKey: 'sk-test', baseUrl: ${JSON.stringify(`${vendor.url}/v1`)}, model: 'gpt-4o' });
    const messages = [v.ChatMessage.user('hi there')];
    const failure = (e) => ({ name: e.name, message: e.message, status: e.status });
    const untimed = ({ timing, ...rest }) => rest;
    return {
      plain: untimed(await m.complete(messages)),
      traced: untimed(await m.withTracing('openai', true).complete(messages)),
      quiet: untimed(await m.withTracingConfig('quiet', {}).complete(messages)),
      tracedFailure: await m.withTracing('openai').complete(messages).then(() => null, failure),
      plainFailure: await m.complete(messages).then(() => null, failure),
      streamed: await (async () => {
        let text = '';
        await m.withTracing('streamed').stream(messages, (chunk) => { text += chunk.delta ?? ''; });
        return text;
      })(),
    };
  `);
  const out = await run.output();
  assert.equal(out.plain.content, 'traced answer');
  assert.deepEqual(out.traced, out.plain);
  assert.deepEqual(out.quiet, out.plain);
  assert.equal(out.tracedFailure.name, 'ProviderError');
  assert.deepEqual(out.tracedFailure, out.plainFailure);
  assert.equal(out.streamed, 'streamed');

  // Four traced calls, each a generation of the wrapper with the provider's own nested in it,
  // and two untraced calls with the provider's generation alone.
  const generations = () => service.events().filter((e) => e.type === 'generation-create').map((e) => e.body);
  await eventually(() => generations().length >= 10, 10000);
  await run.stop();
  const all = generations();
  assert.equal(all.length, 10);
  const outer = all.filter((g) => g.metadata['openinference.span.kind'] === 'LLM');
  assert.equal(outer.length, 4);
  for (const g of outer) {
    const inner = all.filter((i) => i.parentObservationId === g.id);
    assert.equal(inner.length, 1, g.name);
    assert.equal(inner[0].name, 'openai/gpt-4o');
    assert.equal(g.model, 'gpt-4o');
    assert.equal(g.metadata['gen_ai.request.model'], 'gpt-4o');
    assert.equal(typeof g.metadata.duration_ms, 'number');
  }
  const captured = outer.find((g) => g.name === 'openai/gpt-4o' && g.usage);
  const quiet = outer.find((g) => g.name === 'quiet/gpt-4o');
  const failed = outer.find((g) => g.name === 'openai/gpt-4o' && !g.usage);
  assert.deepEqual(captured.usage, { input: 7, output: 3, total: 10 });
  assert.equal(captured.metadata['gen_ai.system'], 'openai');
  assert.equal(captured.metadata.finish_reason, 'stop');
  assert.deepEqual(JSON.parse(captured.metadata['llm.input_messages']).map((m) => m.content), ['hi there']);
  assert.equal(captured.metadata['llm.output_messages'], JSON.stringify('traced answer'));
  // Without capture no text is recorded; a failed call has its duration and no counts.
  assert.deepEqual(quiet.usage, { input: 7, output: 3, total: 10 });
  assert.equal(quiet.metadata['gen_ai.system'], 'quiet');
  for (const g of [quiet, failed]) {
    assert.equal('llm.input_messages' in g.metadata, false);
    assert.equal('llm.output_messages' in g.metadata, false);
  }
  assert.equal('gen_ai.usage.input_tokens' in failed.metadata, false);
  // A stream's span ends once the stream is open: no counts, whatever the chunks carry.
  const stream = outer.find((g) => g.name === 'streamed/gpt-4o');
  assert.equal(stream.usage, undefined);
  assert.equal(typeof stream.metadata.duration_ms, 'number');
});

test('withTracing and withTracingConfig: a new Model each time, the source unchanged, conversions first', () => {
  const source = openai('http://127.0.0.1:1');
  const traced = source.withTracing('openai');
  assert.ok(traced instanceof Model);
  assert.notEqual(traced, source);
  assert.notEqual(source.withTracing('openai'), traced);
  assert.equal(traced.modelId, source.modelId);
  // Tracing a traced model wraps it again.
  assert.equal(traced.withTracingConfig('outer', { captureMessages: true }).modelId, 'gpt-4o');
  for (const capture of [undefined, null, true, false]) assert.ok(source.withTracing('p', capture) instanceof Model);
  for (const config of [{}, { captureMessages: true }, { captureMessages: false }, { captureMessages: undefined }]) {
    assert.ok(source.withTracingConfig('p', config) instanceof Model);
  }

  class Mine extends Model {}
  const mine = new Mine({});
  const onConfig = / on JsTracingConfig\.captureMessages$/;
  const cases = [
    [() => source.withTracing(5), { code: 'StringExpected' }],
    [() => source.withTracing('p', 'yes'), { code: 'BooleanExpected' }],
    [() => source.withTracingConfig('p', { captureMessages: null }), { code: 'BooleanExpected', message: onConfig }],
    [() => source.withTracingConfig('p', { captureMessages: 1 }), { message: onConfig }],
    [() => source.withTracingConfig('p', null), { message: onConfig }],
    [() => source.withTracingConfig('p'), { message: onConfig }],
    [() => mine.withTracing('p'), { code: 'GenericFailure', message: 'withTracing() is not supported on subclassed Model instances' }],
    [() => mine.withTracingConfig('p', {}),
      { code: 'GenericFailure', message: 'withTracingConfig() is not supported on subclassed Model instances' }],
    // The arguments are converted before the subclass is refused.
    [() => mine.withTracing('p', 'yes'), { code: 'BooleanExpected' }],
    [() => mine.withTracingConfig('p', { captureMessages: null }), { message: onConfig }],
  ];
  for (const [call, error] of cases) assert.throws(call, error, call.toString());
});
