'use strict';
// runAgent and runAgentWithCallback against a fake OpenAI-style vendor: the loop, the finish
// tools, the iteration limit, the tool bridge's failures as the model sees them, the concurrency
// limit, the events, and AgentResult with the finish-workflow exports.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { addonPath, collectGarbage, eventually } = require('./helpers');
const { startFakeVendor } = require('./fake_vendor');

const v = require(addonPath);
const { Model, ChatMessage, AgentResult, runAgent, runAgentWithCallback } = v;

const addTool = { name: 'add', description: 'Adds a and b', parameters: { type: 'object' } };

// A chat completion that asks for `calls`, each [id, name, arguments].
const toolCalls = (calls, content = null) => ({
  json: {
    id: 'r',
    object: 'chat.completion',
    model: 'gpt-test',
    choices: [{
      index: 0,
      message: {
        role: 'assistant',
        content,
        tool_calls: calls.map(([id, name, args]) => ({ id, type: 'function', function: { name, arguments: JSON.stringify(args) } })),
      },
      finish_reason: 'tool_calls',
    }],
    usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 },
  },
});
const answer = (content) => ({
  json: {
    id: 'r',
    object: 'chat.completion',
    model: 'gpt-test',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 3, completion_tokens: 1, total_tokens: 4 },
  },
});

const modelAt = (vendor) => Model.openai({ apiKey: 'sk-test', baseUrl: vendor.url, model: 'gpt-test' });
const sent = (vendor, i) => JSON.parse(vendor.requests[i].body.toString());
const toolNames = (body) => (body.tools ?? []).map((t) => t.function.name);
// The text a tool message showed the model for call `id` in request `i`.
const toolText = (vendor, i, id) => sent(vendor, i).messages.find((m) => m.role === 'tool' && m.tool_call_id === id).content;
const errorShown = (vendor, i, id) => JSON.parse(toolText(vendor, i, id)).error;

test('a tool round trip: the handler answers, the model sees it and answers', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue(toolCalls([['c1', 'add', { a: 1, b: 2 }]]), answer('3'));
  const seen = [];
  const result = await runAgent(modelAt(vendor), [ChatMessage.user('1+2?')], [addTool], async (name, args) => {
    seen.push([name, args]);
    return { sum: args.a + args.b };
  });
  assert.deepEqual(seen, [['add', { a: 1, b: 2 }]]);
  assert.ok(result instanceof AgentResult);
  assert.equal(result.response.content, '3');
  assert.equal(result.iterations, 1);
  assert.equal(result.totalCost, null);
  assert.equal(String(result), 'AgentResult(iterations=1, cost=None)');
  const messages = result.messages;
  assert.deepEqual(messages.map((m) => m.role), ['user', 'assistant', 'tool']);
  assert.deepEqual(messages[1].tool_calls, [{ id: 'c1', name: 'add', arguments: { a: 1, b: 2 } }]);
  assert.equal(messages[2].tool_call_id, 'c1');
  assert.notEqual(result.messages, messages, 'a new array on every read');
  assert.deepEqual(result.messages, messages);

  assert.equal(vendor.requests.length, 2);
  assert.deepEqual(toolNames(sent(vendor, 0)), ['add', 'finish_workflow']);
  assert.deepEqual(JSON.parse(toolText(vendor, 1, 'c1')), { sum: 3 });
});

test('the costs of every response add up; small totals print with an exponent', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  // A model the pricing registry knows, and the same usage: each response costs the same.
  const usage = { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 };
  const priced = (reply) => ({ json: { ...reply.json, model: 'gpt-4o-mini', usage } });
  vendor.enqueue(priced(toolCalls([['c1', 'add', {}]])), priced(answer('ok')));
  const m = Model.openai({ apiKey: 'sk-test', baseUrl: vendor.url, model: 'gpt-4o-mini' });
  const result = await runAgent(m, [ChatMessage.user('go')], [addTool], async () => 1);
  assert.ok(result.response.cost > 0 && result.response.cost < 1e-4);
  assert.equal(result.totalCost, 2 * result.response.cost);
  assert.equal(String(result), `AgentResult(iterations=1, cost=Some(${result.totalCost.toExponential()}))`);
});

test('the tools offered and the system prompt follow the options', async (ctx) => {
  const cases = [
    [undefined, ['add', 'finish_workflow']],
    [null, ['add', 'finish_workflow']],
    [{ noFinishTool: true }, ['add']],
    [{ addFinishTool: true }, ['add', 'finish', 'finish_workflow']],
    [{ addFinishTool: true, finishToolName: 'finish' }, ['add', 'finish']],
    [{ finishToolName: 'done', maxIterations: null }, ['add', 'done']],
  ];
  const vendor = await startFakeVendor(ctx, { defaultReply: answer('ok') });
  for (const [options] of cases) await runAgent(modelAt(vendor), [ChatMessage.user('hi')], [addTool], async () => 0, options);
  cases.forEach(([options, names], i) => assert.deepEqual(toolNames(sent(vendor, i)), names, JSON.stringify(options)));

  const result = await runAgent(modelAt(vendor), [ChatMessage.user('hi')], [], async () => 0, { systemPrompt: '' });
  assert.deepEqual(sent(vendor, cases.length).messages.map((m) => [m.role, m.content]), [['system', ''], ['user', 'hi']]);
  assert.equal(result.iterations, 0);
  assert.deepEqual(result.messages.map((m) => m.role), ['system', 'user']);
});

test('a subclass of Model is refused by rejection; bad arguments throw at once', async () => {
  class Sub extends Model {}
  const handler = async () => 0;
  await assert.rejects(runAgent(new Sub(), [], [], handler), {
    message: 'Model subclass support in Node is not yet implemented. Use Model.custom(hostObject) factory instead.',
    code: 'GenericFailure',
  });
  let events = 0;
  await assert.rejects(runAgentWithCallback(new Sub(), [], [], handler, () => events++), {
    message: 'runAgentWithCallback() is not supported on subclassed Model instances',
  });
  assert.equal(events, 0);
  const m = Model.openai({ apiKey: 'sk-test', baseUrl: 'http://127.0.0.1:9', model: 'x' });
  const throwsRows = [
    [() => runAgent({}, [], [], handler), /^Failed to recover `JsModel` type from napi value$/],
    [() => runAgent(m, [{ role: 'user' }], [], handler), /^Failed to recover `JsChatMessage` type from napi value$/],
    [() => runAgent(m, [], [{ name: 'x' }], handler), /^Missing field `description`$/],
    [() => runAgent(m, [], [], 'no function'), /ThreadsafeFunction::create failed/],
    [() => runAgent(m, [], [], handler, { maxIterations: 'many' }), / on JsAgentRunOptions\.maxIterations$/],
    [() => runAgent(m, [], [], handler, { toolConcurrency: -1 }), / on JsAgentRunOptions\.toolConcurrency$/],
    [() => runAgentWithCallback(m, [], [], handler, 'no function'), /ThreadsafeFunction::create failed/],
  ];
  for (const [call, message] of throwsRows) assert.throws(call, { message });
});

test('the messages are the run\'s own once the call returns', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: answer('ok') });
  const msgs = [ChatMessage.system('be brief'), ChatMessage.user('hello')];
  const running = runAgent(modelAt(vendor), msgs, [], async () => 0);
  msgs.length = 0;
  await collectGarbage();
  const result = await running;
  assert.deepEqual(sent(vendor, 0).messages.map((m) => [m.role, m.content]), [['system', 'be brief'], ['user', 'hello']]);
  assert.deepEqual(result.messages.map((m) => m.content), ['be brief', 'hello']);
});

test('finish tools end the run without running the other calls', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  let handled = 0;
  const handler = async () => handled++;
  vendor.enqueue(toolCalls([['c1', 'add', { a: 1 }], ['c2', 'finish_workflow', { result: 42, summary: 'done' }]], 'thinking'));
  const exit = await runAgent(modelAt(vendor), [ChatMessage.user('go')], [addTool], handler);
  assert.equal(exit.response.content, 'done');
  assert.equal(exit.response.finishReason, 'exit_tool');
  assert.deepEqual(exit.response.metadata, { result: 42, summary: 'done' });
  assert.equal(exit.iterations, 0);
  assert.deepEqual(exit.messages.map((m) => m.role), ['user', 'assistant']);
  assert.deepEqual(exit.messages[1].tool_calls.map((c) => c.name), ['add', 'finish_workflow']);

  vendor.enqueue(toolCalls([['c1', 'add', { a: 1 }], ['c2', 'finish', { answer: 'x' }]]));
  const finish = await runAgent(modelAt(vendor), [ChatMessage.user('go')], [addTool], handler, { addFinishTool: true });
  assert.equal(finish.response.content, 'x');
  assert.equal(finish.response.finishReason, 'finish_tool');
  assert.deepEqual(finish.messages.map((m) => m.role), ['user']);

  vendor.enqueue(toolCalls([['c1', 'finish', { answer: 7 }]]));
  const noText = await runAgent(modelAt(vendor), [ChatMessage.user('go')], [addTool], handler, { addFinishTool: true });
  assert.equal(noText.response.content, '');
  assert.equal(handled, 0);
  assert.equal(vendor.requests.length, 3);
});

test('the iteration limit ends with one closing call that offers no tools', async (ctx) => {
  for (const [maxIterations, requests] of [[2, 3], [0, 1]]) {
    const vendor = await startFakeVendor(ctx, { defaultReply: toolCalls([['c', 'add', { a: 1 }]]) });
    let handled = 0;
    const result = await runAgent(modelAt(vendor), [ChatMessage.user('go')], [addTool], async () => ++handled, { maxIterations });
    assert.equal(vendor.requests.length, requests, `maxIterations ${maxIterations}`);
    assert.equal(result.iterations, maxIterations);
    assert.equal(handled, maxIterations);
    assert.deepEqual(toolNames(sent(vendor, requests - 1)), []);
    for (let i = 0; i < requests - 1; i++) assert.deepEqual(toolNames(sent(vendor, i)), ['add', 'finish_workflow']);
    // Each iteration left its assistant message and its tool message.
    assert.equal(result.messages.length, 1 + 2 * maxIterations);
  }
});

test('a failing tool call reaches the model as its error text, and the run goes on', async (ctx) => {
  const override = (o) => async () => ({ data: 1, llmOverride: o });
  const rows = [
    ['async throw', async () => { throw new Error('boom'); }, 'caller error: Error: boom'],
    ['sync throw', () => { throw new Error('boom'); }, 'caller error: Error: boom'],
    ['rejects a string', () => Promise.reject('no'), 'caller error: no'],
    ['not a promise', () => 5, /^tool error: /],
    ['not JSON', async () => ({ x: NaN }), /^tool error: .+/],
    ['text without text', override({ kind: 'text' }), 'tool error: GenericFailure, llmOverride kind=text requires `text`'],
    ['json without value', override({ kind: 'json', value: null }), 'tool error: GenericFailure, llmOverride kind=json requires `value`'],
    ['raw without provider', override({ kind: 'provider_raw', value: 1 }), 'tool error: GenericFailure, llmOverride kind=provider_raw requires `provider`'],
    ['raw, capitalised provider', override({ kind: 'provider_raw', provider: 'OpenAI', value: 1 }), 'tool error: GenericFailure, llmOverride: unknown provider `OpenAI`'],
    ['raw without value', override({ kind: 'provider_raw', provider: 'openai' }), 'tool error: GenericFailure, llmOverride kind=provider_raw requires `value`'],
    ['capitalised kind', override({ kind: 'TEXT', text: 't' }), 'tool error: GenericFailure, llmOverride: unknown kind `TEXT`'],
    ['array of four', override(['json', null, { a: 1 }, null]), /^tool error: GenericFailure, invalid llmOverride: ./],
    ['no kind', override({ text: 't' }), /^tool error: GenericFailure, invalid llmOverride: .*kind/],
  ];
  for (const [name, handler, expected] of rows) {
    const vendor = await startFakeVendor(ctx);
    vendor.enqueue(toolCalls([['c1', 'add', {}]]), answer('fine'));
    const result = await runAgent(modelAt(vendor), [ChatMessage.user('go')], [addTool], handler);
    assert.equal(result.response.content, 'fine', name);
    const shown = errorShown(vendor, 1, 'c1');
    if (typeof expected === 'string') assert.equal(shown, expected, name);
    else assert.match(shown, expected, name);
  }

  const vendor = await startFakeVendor(ctx);
  vendor.enqueue(toolCalls([['c1', 'nope', {}]]), answer('fine'));
  await runAgent(modelAt(vendor), [ChatMessage.user('go')], [addTool], async () => 0);
  assert.equal(errorShown(vendor, 1, 'c1'), "tool error: unknown tool 'nope'; available tools: [add, finish_workflow]");
});

test('overrides that are valid reach the model in place of the data', async (ctx) => {
  const rows = [
    [{ data: 1, llmOverride: { kind: 'text', text: 'shown' } }, 'shown'],
    [{ data: 1, llmOverride: { kind: 'text', text: 'first' }, llm_override: { kind: 'json' } }, 'first'],
    [{ data: 1, llm_override: ['text', 'by array', null, null, null] }, 'by array'],
    [{ data: { deep: true }, llmOverride: null, other: 'dropped' }, JSON.stringify({ deep: true })],
    [{ result: 1 }, JSON.stringify({ result: 1 })],
    ['plain text', 'plain text'],
  ];
  for (const [resolved, shown] of rows) {
    const vendor = await startFakeVendor(ctx);
    vendor.enqueue(toolCalls([['c1', 'add', {}]]), answer('fine'));
    await runAgent(modelAt(vendor), [ChatMessage.user('go')], [addTool], async () => resolved);
    assert.equal(toolText(vendor, 1, 'c1'), shown, JSON.stringify(resolved));
  }
});

test('a handler promise that never settles fails its call once it is collected', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue(toolCalls([['c1', 'add', {}]]), answer('fine'));
  const running = runAgent(modelAt(vendor), [ChatMessage.user('go')], [addTool], () => new Promise(() => {}));
  await eventually(() => vendor.requests.length === 2);
  await running;
  assert.equal(errorShown(vendor, 1, 'c1'), 'tool error: GenericFailure, oneshot canceled');
});

test('the errors that failed tool calls threw are released after the run', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const calls = Array.from({ length: 20 }, (_, i) => [`c${i}`, 'add', { i }]);
  vendor.enqueue(toolCalls(calls), answer('fine'));
  let collected = 0;
  const registry = new FinalizationRegistry(() => collected++);
  await runAgent(modelAt(vendor), [ChatMessage.user('go')], [addTool], async (name, args) => {
    const error = new Error(`failed ${args.i}`);
    registry.register(error, args.i);
    throw error;
  });
  assert.equal(errorShown(vendor, 1, 'c19'), 'caller error: Error: failed 19');
  await eventually(() => collected === 20);
});

test('toolConcurrency bounds the pending handler calls; results keep call order', async (ctx) => {
  for (const [toolConcurrency, most] of [[2, 2], [0, 5], [undefined, 5]]) {
    const vendor = await startFakeVendor(ctx);
    vendor.enqueue(toolCalls([0, 1, 2, 3, 4].map((i) => [`c${i}`, 'add', { i }])), answer('fine'));
    let pending = 0;
    let peak = 0;
    await runAgent(modelAt(vendor), [ChatMessage.user('go')], [addTool], async (name, { i }) => {
      peak = Math.max(peak, ++pending);
      // Later calls settle first.
      await sleep(50 + (4 - i) * 50);
      pending--;
      return `r${i}`;
    }, { toolConcurrency });
    assert.equal(peak, most, `toolConcurrency ${toolConcurrency}`);
    const tools = sent(vendor, 1).messages.filter((m) => m.role === 'tool');
    assert.deepEqual(tools.map((m) => [m.tool_call_id, m.content]), [0, 1, 2, 3, 4].map((i) => [`c${i}`, `r${i}`]));
  }
});

test('events: every one delivered, in order, before the promise resolves', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  vendor.enqueue(answer('at once'));
  const events = [];
  await runAgentWithCallback(modelAt(vendor), [ChatMessage.user('go')], [addTool], async () => 0, (e) => events.push(e));
  assert.deepEqual(events, [{ kind: 'iterationComplete', iteration: 0, hadToolCalls: false }]);

  events.length = 0;
  vendor.enqueue(toolCalls([['c1', 'add', { a: 1 }], ['c2', 'add', { a: 2 }]]), answer('done'));
  await runAgentWithCallback(modelAt(vendor), [ChatMessage.user('go')], [addTool], async (name, { a }) => {
    if (a === 1) throw new Error('first fails');
    return { ok: a };
  }, (e) => events.push(e));
  assert.deepEqual(events, [
    { kind: 'toolCalled', iteration: 0, toolName: 'add', toolCallId: 'c1', arguments: { a: 1 } },
    { kind: 'toolCalled', iteration: 0, toolName: 'add', toolCallId: 'c2', arguments: { a: 2 } },
    { kind: 'toolError', iteration: 0, toolName: 'add', result: { error: 'caller error: Error: first fails' }, error: 'caller error: Error: first fails' },
    { kind: 'toolResult', iteration: 0, toolName: 'add', result: { ok: 2 } },
    { kind: 'iterationComplete', iteration: 0, hadToolCalls: true },
    { kind: 'iterationComplete', iteration: 1, hadToolCalls: false },
  ]);

  events.length = 0;
  vendor.enqueue(toolCalls([['c1', 'finish_workflow', { result: 42, summary: 'sum' }]]));
  const exit = await runAgentWithCallback(modelAt(vendor), [ChatMessage.user('go')], [addTool], async () => 0, (e) => events.push(e));
  assert.equal(exit.response.finishReason, 'exit_tool');
  assert.deepEqual(events.map((e) => e.kind), ['toolCalled', 'toolResult', 'iterationComplete']);
  assert.deepEqual(events[1].result, { result: 42, summary: 'sum' });
});

test('an onEvent that throws reaches uncaughtException; the run still resolves', async () => {
  // In a child: the test runner treats an uncaught exception as a failure of its own.
  const script = `
    const { addonPath } = require(${JSON.stringify(require.resolve('./helpers'))});
    const { startFakeVendor } = require(${JSON.stringify(require.resolve('./fake_vendor'))});
    const v = require(addonPath);
    const caught = [];
    process.on('uncaughtException', (e) => caught.push(e.message));
    (async () => {
      const hooks = [];
      const vendor = await startFakeVendor({ after: (f) => hooks.push(f) });
      vendor.enqueue(${JSON.stringify(toolCalls([['c1', 'add', {}]]))}, ${JSON.stringify(answer('done'))});
      const m = v.Model.openai({ apiKey: 'sk-test', baseUrl: vendor.url, model: 'gpt-test' });
      const result = await v.runAgentWithCallback(m, [v.ChatMessage.user('go')], [{ name: 'add', description: 'd', parameters: {} }],
        async () => 1, (e) => { throw new Error('listener ' + e.kind); });
      await new Promise((resolve) => setImmediate(resolve));
      console.log(JSON.stringify({ content: result.response.content, caught }));
      hooks.forEach((f) => f());
    })();`;
  const stdout = await new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], { timeout: 20000 }, (error, out, err) => (error ? reject(new Error(err)) : resolve(out)));
  });
  const { content, caught } = JSON.parse(stdout);
  assert.equal(content, 'done');
  assert.deepEqual(caught, ['listener toolCalled', 'listener toolResult', 'listener iterationComplete', 'listener iterationComplete']);
});

test('the finish-workflow exports and AgentResult\'s construction', () => {
  assert.equal(v.FINISH_WORKFLOW_TOOL_NAME, 'finish_workflow');
  assert.notEqual(v.finishWorkflowTool, v.finishWorkflowToolDef);
  const def = v.finishWorkflowTool();
  assert.deepEqual(v.finishWorkflowToolDef(42), def);
  assert.equal(def.name, v.FINISH_WORKFLOW_TOOL_NAME);
  assert.deepEqual(Object.keys(def), ['name', 'description', 'parameters']);
  assert.deepEqual(def.parameters.required, ['result']);
  // Each call gives a new plain object whose three properties are ordinary data properties.
  assert.notEqual(v.finishWorkflowTool(), def);
  assert.equal(Object.getPrototypeOf(def), Object.prototype);
  for (const key of Object.keys(def)) {
    const d = Object.getOwnPropertyDescriptor(def, key);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], key);
  }
  assert.throws(() => new AgentResult(), { message: 'Class contains no `constructor`, can not new it!' });
  assert.throws(() => AgentResult.prototype.toString.call({}), TypeError);
});
