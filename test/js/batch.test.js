'use strict';
// completeBatch and completeBatchConfig: one completion per conversation under a bound on those
// in flight, outcomes in input order with failures recorded at their indices, and the totals.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, collectGarbage } = require('./helpers');
const { startFakeVendor } = require('./fake_vendor');

const { ChatMessage, Model, BatchConfig, BatchResult, completeBatch, completeBatchConfig } = require(addonPath);

const openai = (vendor, model = 'gpt-4o') => Model.openai({ apiKey: 'sk-test', baseUrl: `${vendor.url}/v1`, model });
const sentMessages = (request) => JSON.parse(request.body.toString()).messages;
const reply = (content, usage) => ({
  json: { model: 'gpt-4o', choices: [{ message: { content }, finish_reason: 'stop' }], ...(usage && { usage }) },
});
const refused = { status: 400, json: { error: { message: 'refused' } } };

// Resolves when `vendor` has `count` of the `total` requests in flight (fewer once too few are
// left), or after five seconds, so that a batch that never gets there fails its assertions
// instead of hanging.
function barrier(vendor, count, total) {
  return new Promise((resolve) => {
    const deadline = Date.now() + 5000;
    const answered = () => vendor.requests.length - vendor.inFlight;
    const ready = () => vendor.inFlight >= Math.min(count, total - answered());
    const poll = () => (ready() || Date.now() > deadline ? resolve() : setTimeout(poll, 2));
    poll();
  });
}

// A model over a custom provider answering conversation "i" with `answers[i]` (a response in
// wire form, or an Error to reject with).
function customModel(answers) {
  return Model.custom({
    async complete(request) {
      const answer = answers[Number(request.messages[0].content)];
      if (answer instanceof Error) throw answer;
      return { model: 'm', content: 'ok', ...answer };
    },
  }, 'batch-test');
}

const numbered = (n) => Array.from({ length: n }, (_, i) => [ChatMessage.user(String(i))]);

test('fifty conversations at most five at a time: input order, failures at their indices, totals', async (ctx) => {
  const runs = [
    ['completeBatch', (model, conversations) => completeBatch(model, conversations, { concurrency: 5 })],
    ['completeBatchConfig', (model, conversations) => completeBatchConfig(model, conversations, new BatchConfig(5))],
  ];
  for (const [name, run] of runs) {
    const vendor = await startFakeVendor(ctx, {
      respond: async (request) => {
        const i = Number(sentMessages(request)[0].content);
        await new Promise((resolve) => setTimeout(resolve, Math.floor(Math.random() * 15)));
        return i % 7 === 3 ? refused : reply(`echo ${i}`, { prompt_tokens: i + 1, completion_tokens: 2, total_tokens: i + 3 });
      },
    });
    const model = openai(vendor);
    // The text a lone failing completion rejects with is what the batch records.
    vendor.enqueue(refused);
    const failure = await model.complete([ChatMessage.user('lone')]).then(() => null, (e) => e.message);
    assert.match(failure, /refused/);

    const result = await run(model, numbered(50));
    assert.ok(result instanceof BatchResult, name);
    const failed = (i) => i % 7 === 3;
    const responses = result.responses;
    assert.equal(responses.length, 50);
    responses.forEach((response, i) => {
      if (failed(i)) assert.equal(response, null, `${name} ${i}`);
      else assert.equal(response.content, `echo ${i}`, `${name} ${i}`);
    });
    assert.deepEqual(result.errors, Array.from({ length: 50 }, (_, i) => (failed(i) ? failure : null)));
    assert.deepEqual([result.length, result.successCount, result.failureCount], [50, 43, 7]);
    assert.ok(vendor.maxInFlight <= 5, `${name}: ${vendor.maxInFlight} in flight`);

    const successes = [...Array(50).keys()].filter((i) => !failed(i));
    const sum = (f) => successes.reduce((total, i) => total + f(i), 0);
    assert.deepEqual(result.totalUsage, {
      promptTokens: sum((i) => i + 1), completionTokens: 2 * 43, totalTokens: sum((i) => i + 3),
      reasoningTokens: 0, cachedInputTokens: 0, audioInputTokens: 0, audioOutputTokens: 0,
    });
    // The cost is added in input order, as JavaScript adds it here.
    assert.equal(result.totalCost, successes.reduce((total, i) => total + responses[i].cost, 0));
    assert.equal(result.toString(), `BatchResult(length=50, successCount=43, totalCost=Some(${result.totalCost}))`);
    // Each conversation went out as its messages alone: no tools, no sampling settings.
    const bodies = vendor.requests.slice(1).map((r) => JSON.parse(r.body.toString()));
    assert.equal(bodies.length, 50);
    for (const body of bodies) assert.deepEqual(Object.keys(body).sort(), ['messages', 'model', 'stream']);
    // Each read makes new objects.
    assert.notEqual(result.responses, result.responses);
    assert.notEqual(result.errors, result.errors);
  }
});

test('without a limit every completion is in flight at once; with one, never more', async (ctx) => {
  const cases = [
    [undefined, 5], [null, 5], [{}, 5], [{ concurrency: null }, 5], [{ concurrency: 0 }, 5], [{ concurrency: 2 }, 2],
    [new BatchConfig(0), 5], [BatchConfig.unlimited(), 5], [new BatchConfig(2), 2], [new BatchConfig(7), 5],
  ];
  for (const [options, expected] of cases) {
    const vendor = await startFakeVendor(ctx, {
      respond: async (request) => {
        await barrier(vendor, expected, 5);
        return reply(sentMessages(request)[0].content);
      },
    });
    const model = openai(vendor);
    const conversations = numbered(5);
    const result = options instanceof BatchConfig
      ? await completeBatchConfig(model, conversations, options)
      : await completeBatch(model, conversations, options);
    const label = options instanceof BatchConfig ? `BatchConfig(${options.concurrency})` : JSON.stringify(options);
    assert.equal(vendor.maxInFlight, expected, label);
    assert.deepEqual(result.responses.map((r) => r.content), ['0', '1', '2', '3', '4'], label);
  }
});

test('an empty batch, an empty conversation, and totals only over what carries them', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const model = openai(vendor, 'no-price-model');
  const empty = await completeBatch(model, []);
  assert.deepEqual([empty.length, empty.successCount, empty.failureCount, empty.responses, empty.errors, empty.totalUsage, empty.totalCost],
    [0, 0, 0, [], [], null, null]);
  assert.equal(empty.toString(), 'BatchResult(length=0, successCount=0, totalCost=None)');
  assert.equal(String(empty), 'BatchResult(length=0, successCount=0, totalCost=None)');
  assert.equal(vendor.requests.length, 0);

  // An empty conversation is sent as it is; what the vendor answers is recorded.
  vendor.enqueue(reply('for nothing'));
  const lone = await completeBatch(model, [[]]);
  assert.deepEqual(sentMessages(vendor.requests[0]), []);
  assert.equal(lone.responses[0].content, 'for nothing');
  assert.equal(lone.totalUsage, null);

  // Usage is summed over the answers that carry it; 32-bit counts stop at their largest value.
  const big = { prompt_tokens: 3e9, completion_tokens: 1, total_tokens: 3e9 };
  vendor.enqueue(reply('a', big), reply('b'), reply('c', big));
  const saturated = await completeBatch(model, numbered(3), { concurrency: 1 });
  assert.deepEqual(saturated.totalUsage, {
    promptTokens: 4294967295, completionTokens: 2, totalTokens: 4294967295,
    reasoningTokens: 0, cachedInputTokens: 0, audioInputTokens: 0, audioOutputTokens: 0,
  });

  // Every conversation failing still resolves.
  vendor.enqueue(refused, refused);
  const none = await completeBatch(model, numbered(2));
  assert.deepEqual([none.successCount, none.failureCount, none.totalUsage, none.totalCost], [0, 2, null, null]);
  assert.deepEqual(none.responses, [null, null]);
});

test('toString: the summed cost in its shortest form, with an exponent below 1e-4 and from 1e16', async () => {
  const cases = [
    [[{ cost: 2 }], 'Some(2.0)'],
    [[{ cost: 0.0035 }, new Error('no')], 'Some(0.0035)'],
    [[{ cost: 0.0001 }], 'Some(0.0001)'],
    [[{ cost: 1e-5 }], 'Some(1e-5)'],
    [[{ cost: 1.5e16 }], 'Some(1.5e16)'],
    [[{ cost: 0.5 }, {}, { cost: 0.25 }], 'Some(0.75)'],
    [[{}, new Error('no')], 'None'],
  ];
  for (const [answers, cost] of cases) {
    const result = await completeBatch(customModel(answers), numbered(answers.length));
    const successes = answers.filter((a) => !(a instanceof Error)).length;
    assert.equal(result.toString(), `BatchResult(length=${answers.length}, successCount=${successes}, totalCost=${cost})`);
  }
});

test('the conversations are copied during the call: the caller may empty its arrays at once', async (ctx) => {
  const vendor = await startFakeVendor(ctx, { defaultReply: reply('fine') });
  const conversations = [[ChatMessage.system('be brief'), ChatMessage.user('kept')]];
  const pending = completeBatch(openai(vendor), conversations);
  conversations[0].length = 0;
  conversations.length = 0;
  await collectGarbage();
  const result = await pending;
  assert.equal(result.successCount, 1);
  assert.deepEqual(sentMessages(vendor.requests[0]).map((m) => m.content), ['be brief', 'kept']);
});

test('a subclassed Model rejects without sending anything; bad arguments throw at once', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const model = openai(vendor);
  class Mine extends Model {}
  const mine = new Mine({});
  await assert.rejects(completeBatch(mine, numbered(2)),
    { code: 'GenericFailure', message: 'completeBatch() is not supported on subclassed Model instances' });
  await assert.rejects(completeBatchConfig(mine, numbered(2), new BatchConfig(1)),
    { code: 'GenericFailure', message: 'completeBatchConfig() is not supported on subclassed Model instances' });

  const recover = (type) => ({ message: `Failed to recover \`${type}\` type from napi value` });
  const thrown = [
    [() => completeBatch({}, []), recover('JsModel')],
    // The model is referenced before it is looked at: a value that cannot be referenced fails first.
    [() => completeBatch(undefined, []), { message: 'failed to create napi ref' }],
    [() => completeBatch(model, [[{ role: 'user', content: 'x' }]]), recover('JsChatMessage')],
    [() => completeBatch(model, [ChatMessage.user('not nested')]), { message: 'Failed to get Array length' }],
    [() => completeBatch(model, 'x'), { message: 'Failed to get Array length' }],
    [() => completeBatch(model, [], { concurrency: '5' }), { message: / on JsBatchOptions\.concurrency$/ }],
    [() => completeBatchConfig(model, [], { concurrency: 5 }), recover('JsBatchConfig')],
    [() => completeBatchConfig(model, []), { message: 'failed to create napi ref' }],
  ];
  for (const [call, error] of thrown) assert.throws(call, error, call.toString());
  assert.equal(vendor.requests.length, 0);
});

test('BatchConfig holds its bound; the getters refuse other receivers', async () => {
  assert.equal(new BatchConfig(3).concurrency, 3);
  assert.equal(new BatchConfig(0).concurrency, 0);
  assert.equal(BatchConfig.unlimited().concurrency, 0);
  class Wide extends BatchConfig {}
  assert.ok(Wide.unlimited() instanceof Wide);
  assert.throws(() => BatchConfig(3), { message: "Class constructor BatchConfig cannot be invoked without 'new'" });
  assert.throws(() => new BatchConfig('3'), { code: 'NumberExpected' });
  assert.throws(() => new BatchResult(), { message: 'Class contains no `constructor`, can not new it!' });

  const result = await completeBatch(customModel([{}]), numbered(1));
  const unwrap = (type) => ({ message: `Failed to unwrap exclusive reference of \`${type}\` type from napi value` });
  for (const key of ['errors', 'failureCount', 'length', 'responses', 'successCount', 'totalCost', 'totalUsage']) {
    const { get } = Object.getOwnPropertyDescriptor(BatchResult.prototype, key);
    assert.throws(() => get.call(new BatchConfig(1)), unwrap('JsBatchResult'), key);
    assert.doesNotThrow(() => get.call(result), key);
  }
  const { get: concurrency } = Object.getOwnPropertyDescriptor(BatchConfig.prototype, 'concurrency');
  assert.throws(() => concurrency.call(result), unwrap('JsBatchConfig'));
});
