'use strict';
// ModelManager: its budgets and pool labels, the registry (register, get, status), loading with
// least-recently-used eviction over models whose hooks count their calls, the accounting
// members, and completions through registered chat models.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');
const { startFakeVendor } = require('./fake_vendor');

const t = require(testAddonPath);
const { ModelManager, ChatMessage } = t;

const GIB = 1073741824n;
const MAX = 2n ** 64n - 1n;
const badLabel = (label) => `invalid pool label '${label}': expected 'cpu', 'gpu', or 'gpu:N' where N is a non-negative integer`;
const budgetsOf = (manager) => Object.fromEntries(manager.pools().map(({ pool, budgetBytes }) => [pool, budgetBytes]));
const msgs = () => [ChatMessage.user('hi')];
const invalid = (message) => ({ code: 'GenericFailure', message: `invalid input: ${message}` });

// Registers `id` with load and unload hooks that log their calls; `unload` may be replaced.
async function counted(manager, log, id, estimate, { unload } = {}) {
  await manager.registerLocalModel(id, async () => { log.push(`load ${id}`); },
    unload ?? (async () => { log.push(`unload ${id}`); }), undefined, estimate);
}

test('the budget table comes from the configuration', () => {
  const unlimited = { cpu: MAX, 'gpu:0': MAX };
  const cases = [
    [undefined, unlimited],
    [null, unlimited],
    [{}, unlimited],
    [{ cpuRamGb: undefined }, unlimited],
    [{ cpuRamGb: 8 }, { cpu: 8n * GIB, 'gpu:0': 0n }],
    [{ gpuVramGb: 24 }, { cpu: 0n, 'gpu:0': 24n * GIB }],
    [{ cpuRamGb: 0.5, gpuVramGb: 1 }, { cpu: GIB / 2n, 'gpu:0': GIB }],
    [{ cpuRamGb: -1 }, { cpu: 0n, 'gpu:0': 0n }],
    [{ cpuRamGb: NaN }, { cpu: 0n, 'gpu:0': 0n }],
    [{ cpuRamGb: 1e30 }, { cpu: MAX, 'gpu:0': 0n }],
    // poolBudgets alone defines the table once given, even empty.
    [{ cpuRamGb: 8, poolBudgets: { 'gpu:1': 1024n } }, { 'gpu:1': 1024n }],
    [{ poolBudgets: {} }, {}],
    [{ poolBudgets: { gpu: 5n, 'gpu:007': 7n, 'gpu:+3': 3n } }, { 'gpu:0': 5n, 'gpu:7': 7n, 'gpu:3': 3n }],
    [{ poolBudgets: { 'gpu:18446744073709551615': 1n } }, { 'gpu:18446744073709551615': 1n }],
    // A bigint counts by its lowest 64-bit word; undefined skips its label; inherited labels count.
    [{ poolBudgets: { cpu: -5n, 'gpu:1': 2n ** 64n + 3n, 'gpu:2': undefined } }, { cpu: 5n, 'gpu:1': 3n }],
    [{ poolBudgets: Object.create({ cpu: 7n }) }, { cpu: 7n }],
  ];
  for (const [config, expected] of cases) {
    assert.deepEqual(budgetsOf(new ModelManager(config)), expected, JSON.stringify(config, (k, v) => typeof v === 'bigint' ? `${v}n` : v));
  }
  const [row] = new ModelManager({ poolBudgets: { cpu: 0n } }).pools();
  assert.deepEqual(Object.keys(row), ['pool', 'budgetBytes']);
  assert.equal(typeof row.budgetBytes, 'bigint');
});

test('a configuration that does not convert is thrown', () => {
  const suffix = (field) => (e) => e.message.endsWith(` on ModelManagerConfig.${field}`);
  const cases = [
    [{ cpuRamGb: null }, 'NumberExpected', suffix('cpuRamGb')],
    [{ cpuRamGb: '8' }, 'NumberExpected', suffix('cpuRamGb')],
    [{ gpuVramGb: null }, 'NumberExpected', suffix('gpuVramGb')],
    [{ poolBudgets: { cpu: 5 } }, 'BigintExpected', (e) => e.message === ' on ModelManagerConfig.poolBudgets'],
    // The first property that fails stops the constructor.
    [{ cpuRamGb: 'x', poolBudgets: { cpu: 5 } }, 'NumberExpected', suffix('cpuRamGb')],
  ];
  for (const [config, code, check] of cases) {
    assert.throws(() => new ModelManager(config), (e) => e.code === code && check(e), JSON.stringify(config));
  }
  for (const label of ['gpu:', 'gpu:+', 'gpu:-1', 'GPU', 'cpu ', 'gpu: 1', 'gpu:18446744073709551616', 'remote']) {
    assert.throws(() => new ModelManager({ poolBudgets: { [label]: 1n } }),
      { code: 'GenericFailure', message: badLabel(label) }, label);
  }
  assert.throws(() => ModelManager(), { message: "Class constructor ModelManager cannot be invoked without 'new'" });
});

test('register files models by their device, get hands back chat models, status lists entries', async () => {
  const manager = new ModelManager();
  assert.deepEqual(await manager.status(), []);
  const chat = t.scriptedModel({ modelId: 'chat-1' });
  await manager.register('chat', chat);
  await manager.register('cuda', t.scriptedLocalModel({ device: 'cuda:1', chat: false }), 123n);
  await manager.register('metal', t.scriptedLocalModel({ device: 'metal', chat: false }), -9n);
  await manager.register('both', t.scriptedLocalModel({ device: 'cuda:2' }), 2n ** 64n + 4n);
  const rows = (await manager.status()).sort((a, b) => a.id.localeCompare(b.id));
  assert.deepEqual(rows, [
    { id: 'both', loaded: false, memoryEstimate: 4n, pool: 'gpu:2' },
    { id: 'chat', loaded: false, memoryEstimate: 0n, pool: 'remote' },
    { id: 'cuda', loaded: false, memoryEstimate: 123n, pool: 'gpu:1' },
    { id: 'metal', loaded: false, memoryEstimate: 9n, pool: 'gpu:0' },
  ]);
  assert.deepEqual(Object.keys(rows[0]), ['id', 'loaded', 'memoryEstimate', 'pool']);

  // A chat-only entry counts as loaded for isLoaded, though status shows its own flag.
  assert.equal(await manager.isLoaded('chat'), true);
  await manager.load('chat');
  await manager.unload('chat');
  assert.equal(await manager.isLoaded('chat'), true);
  const got = await manager.get('chat');
  assert.ok(got instanceof t.Model);
  assert.equal(got.modelId, 'chat-1');
  assert.equal(await manager.get('cuda'), null);
  assert.equal(await manager.get('ghost'), null);

  // Registering again replaces the entry, loaded or not.
  await manager.load('metal');
  await manager.register('metal', t.scriptedLocalModel({ chat: false }), 1n);
  assert.deepEqual((await manager.status()).filter((r) => r.id === 'metal'),
    [{ id: 'metal', loaded: false, memoryEstimate: 1n, pool: 'cpu' }]);

  await assert.rejects(manager.register('none', new t.Model({})), {
    code: 'GenericFailure',
    message: 'model is neither a chat provider nor a loadable local model; use registerLocalModel() for JS-managed resources',
  });
  assert.equal((await manager.status()).some((r) => r.id === 'none'), false);
  assert.throws(() => manager.register('x', {}), { message: 'Failed to recover `JsModel` type from napi value' });
  assert.throws(() => manager.register('x', chat, 5), { code: 'BigintExpected' });
  assert.throws(() => manager.register(1, chat), { code: 'StringExpected' });
});

test('loads evict the least recently used model of the pool', async () => {
  const manager = new ModelManager({ poolBudgets: { cpu: 10n, 'gpu:0': 10n } });
  const log = [];
  for (const id of ['a', 'b', 'c']) await counted(manager, log, id, 4n);
  await manager.registerLocalModel('g', async () => { log.push('load g'); }, async () => { log.push('unload g'); },
    undefined, 8n, 'cuda');
  await manager.load('g');
  await manager.load('a');
  await manager.ensureLoaded('b');
  await manager.load('c');
  assert.deepEqual(log, ['load g', 'load a', 'load b', 'unload a', 'load c']);
  assert.deepEqual(await Promise.all(['a', 'b', 'c', 'g'].map((id) => manager.isLoaded(id))), [false, true, true, true]);

  // A second load of a loaded model calls nothing and makes it the most recent: c goes next.
  log.length = 0;
  await manager.load('b');
  await manager.load('a');
  assert.deepEqual(log, ['unload c', 'load a']);
  assert.equal(await manager.usedBytes(), 8n);
  assert.equal(await manager.availableBytes('cpu'), 2n);
  assert.equal(await manager.usedBytes('gpu'), 8n);

  // unload calls the model once; a model that is not loaded is left alone.
  log.length = 0;
  await manager.unload('a');
  await manager.unload('a');
  await manager.unload('c');
  assert.deepEqual(log, ['unload a']);
  assert.equal(await manager.isLoaded('a'), false);
});

test('a victim whose unload fails stays loaded and the load rejects with its error', async () => {
  const manager = new ModelManager({ poolBudgets: { cpu: 10n } });
  const log = [];
  await counted(manager, log, 'x', 4n, { unload: async () => { throw new Error('boom'); } });
  await counted(manager, log, 'y', 4n);
  await counted(manager, log, 'z', 4n);
  await manager.load('x');
  await manager.load('y');
  await assert.rejects(manager.load('z'), {
    code: 'GenericFailure',
    message: "node_local_model error: model 'x' unload() rejected: GenericFailure, Error: boom",
  });
  assert.deepEqual(await Promise.all(['x', 'y', 'z'].map((id) => manager.isLoaded(id))), [true, true, false]);
  await assert.rejects(manager.unload('x'), { message: "node_local_model error: model 'x' unload() rejected: GenericFailure, Error: boom" });
  assert.equal(await manager.isLoaded('x'), true);
  assert.deepEqual(log, ['load x', 'load y']);
});

test('the manager refuses unknown ids, oversized models and pools it cannot free', async () => {
  const manager = new ModelManager({ poolBudgets: { cpu: 10n } });
  const log = [];
  await counted(manager, log, 'big', 11n);
  await counted(manager, log, 'exact', 10n);
  for (const call of ['load', 'ensureLoaded', 'unload']) {
    await assert.rejects(manager[call]('ghost'), invalid("model 'ghost' is not registered"), call);
  }
  assert.equal(await manager.isLoaded('ghost'), false);
  await assert.rejects(manager.load('big'), invalid("model 'big' requires 11 bytes but pool cpu budget is only 10 bytes"));
  await manager.load('exact');
  assert.deepEqual(log, ['load exact']);

  // The remote pool has no budget, and its loaded chat-only entries cannot be evicted.
  await manager.register('chat', t.scriptedModel({ replies: [{ response: { content: 'ok' } }] }), 5n);
  await manager.load('chat');
  await manager.registerLocalModel('far', async () => {}, async () => {}, undefined, 0n, 'remote:http://127.0.0.1:1');
  await assert.rejects(manager.load('far'),
    invalid("cannot free enough memory to load model 'far' in pool remote (need 0, used 5, budget 0)"));
  assert.throws(() => manager.load(7), { code: 'StringExpected' });

  // An id refused while it was unknown is found once it is registered, and refused ids and
  // models keep their messages on every later call.
  await counted(manager, log, 'ghost', 0n);
  await manager.load('ghost');
  assert.deepEqual(log, ['load exact', 'load ghost']);
  await assert.rejects(manager.load('big'), invalid("model 'big' requires 11 bytes but pool cpu budget is only 10 bytes"));
  await assert.rejects(manager.unload('nobody'), invalid("model 'nobody' is not registered"));
});

// An in-process model's load and unload are the engine's own; a JavaScript model's are its
// hooks. Each kind evicts the other within one pool.
test('models of both kinds evict each other', async () => {
  const manager = new ModelManager({ poolBudgets: { cpu: 10n } });
  const log = [];
  await counted(manager, log, 'js', 6n);
  await manager.register('engine', t.scriptedLocalModel({ chat: false }), 6n);
  const loaded = () => Promise.all(['js', 'engine'].map((id) => manager.isLoaded(id)));
  await manager.load('js');
  await manager.load('engine');
  assert.deepEqual(await loaded(), [false, true]);
  await manager.ensureLoaded('js');
  assert.deepEqual(await loaded(), [true, false]);
  await manager.unload('js');
  assert.deepEqual(await loaded(), [false, false]);
  assert.deepEqual(log, ['load js', 'unload js', 'load js', 'unload js']);
});

test('usedBytes and availableBytes take a pool label', async () => {
  const manager = new ModelManager({ poolBudgets: { cpu: 10n, 'gpu:0': 4n } });
  const log = [];
  await counted(manager, log, 'a', 3n);
  await manager.load('a');
  for (const label of [undefined, null, 'cpu']) {
    assert.equal(await manager.usedBytes(label), 3n);
    assert.equal(await manager.availableBytes(label), 7n);
  }
  assert.equal(await manager.availableBytes('gpu'), 4n);
  assert.equal(await manager.availableBytes('gpu:0'), 4n);
  assert.equal(await manager.availableBytes('gpu:5'), 0n);
  assert.equal(await manager.usedBytes('gpu:5'), 0n);
  assert.equal(await new ModelManager().availableBytes(), MAX);
  for (const label of ['CPU', ' cpu', 'gpu:', 'gpu:-1', 'remote']) {
    await assert.rejects(manager.usedBytes(label), { code: 'GenericFailure', message: badLabel(label) }, label);
    await assert.rejects(manager.availableBytes(label), { code: 'GenericFailure', message: badLabel(label) }, label);
  }
  assert.throws(() => manager.usedBytes(0), { code: 'StringExpected' });

  // A pool without a budget takes a model of 0 bytes while nothing there is loaded.
  await manager.registerLocalModel('zero', async () => {}, async () => {}, undefined, 0n, 'cuda:5');
  await manager.load('zero');
  assert.equal(await manager.isLoaded('zero'), true);
  assert.equal(await manager.usedBytes('gpu:5'), 0n);
});

test('loads that overlap each pass the budget test; availableBytes then stays at zero', async () => {
  const manager = new ModelManager({ poolBudgets: { cpu: 10n } });
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let started = 0;
  const slowLoad = async () => { started += 1; await released; };
  await manager.registerLocalModel('a', slowLoad, async () => {}, undefined, 6n);
  await manager.registerLocalModel('b', slowLoad, async () => {}, undefined, 6n);
  const loads = [manager.load('a'), manager.load('b')];
  while (started < 2) await new Promise((resolve) => setImmediate(resolve));
  // Nothing marks a load under way: meanwhile both read as not loaded.
  assert.deepEqual([await manager.isLoaded('a'), await manager.isLoaded('b')], [false, false]);
  release();
  await Promise.all(loads);
  assert.equal(await manager.usedBytes(), 12n);
  assert.equal(await manager.availableBytes(), 0n);
});

test('every member is a writable, enumerable, configurable method that subclasses inherit', async () => {
  const names = Object.getOwnPropertyNames(ModelManager.prototype).filter((name) => name !== 'constructor');
  // Every block's members, as the expected surface lists them.
  const expected = require('./fixtures/surface/manager').classes.ModelManager;
  assert.deepEqual(names, expected.filter(([, kind]) => kind === 'method').map(([name]) => name));
  for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(ModelManager.prototype, name);
    assert.deepEqual([typeof d.value, d.writable, d.enumerable, d.configurable], ['function', true, true, true], name);
  }
  // A receiver that is not a manager is refused before any argument is read.
  for (const name of names) {
    assert.throws(() => ModelManager.prototype[name].call({}, 5), { name: 'TypeError', message: 'Illegal invocation' }, name);
  }
  assert.throws(() => new ModelManager.prototype.load('m'), { code: 'InvalidArg' });
  class Mine extends ModelManager {}
  const mine = new Mine({ cpuRamGb: 1 });
  assert.deepEqual(mine.pools().find((p) => p.pool === 'cpu'), { pool: 'cpu', budgetBytes: GIB });
  assert.deepEqual(await mine.status(), []);
});

test('loads neither call nor trust what the prototypes of WeakMap and Map hold at the time', async () => {
  const manager = new ModelManager({ poolBudgets: { cpu: 10n } });
  const log = [];
  await counted(manager, log, 'a', 1n);
  const seen = [];
  const patched = [[WeakMap.prototype, 'get'], [WeakMap.prototype, 'set'], [Map.prototype, 'get'], [Map.prototype, 'set']];
  const originals = patched.map(([prototype, name]) => prototype[name]);
  // Patches that note every call and answer a record a receiver could pass for a manager's.
  patched.forEach(([prototype, name], i) => {
    prototype[name] = function (...args) {
      seen.push(name);
      return name === 'get' ? { handle: {}, entries: new Map() } : originals[i].apply(this, args);
    };
  });
  try {
    await manager.load('a');
    await manager.unload('a');
    assert.throws(() => manager.load.call({}, 'a'), { name: 'TypeError', message: 'Illegal invocation' });
  } finally {
    patched.forEach(([prototype, name], i) => { prototype[name] = originals[i]; });
  }
  assert.deepEqual(seen, []);
  assert.deepEqual(log, ['load a', 'unload a']);
});

test('complete and stream go through the registered chat model', async () => {
  const manager = new ModelManager({ poolBudgets: { cpu: 10n } });
  const chat = t.scriptedModel({
    replies: [{ response: { content: 'hello', model: 'scripted' } }],
    streams: [
      { count: 3 },
      { items: [{ chunk: { delta: 'a' } }, { chunk: { delta: 'b' } }, { error: { variant: 'InvalidInput', message: 'cut' } }] },
      { items: [] },
    ],
  });
  await manager.register('chat', chat);
  const response = await manager.complete('chat', msgs());
  assert.equal(response.content, 'hello');
  assert.equal(t.scriptedRequests(chat)[0].messages.length, 1);
  assert.deepEqual((await manager.status()).map((r) => r.loaded), [true]);

  const seen = [];
  assert.equal(await manager.stream('chat', msgs(), (chunk) => seen.push(chunk.delta)), undefined);
  assert.deepEqual(seen, ['0', '1', '2']);
  seen.length = 0;
  await assert.rejects(manager.stream('chat', msgs(), (chunk) => seen.push(chunk.delta)), (e) =>
    e.constructor === Error && e.code === 'GenericFailure' && e.message === 'invalid input: cut');
  assert.deepEqual(seen, ['a', 'b']);
  seen.length = 0;
  await manager.stream('chat', msgs(), (chunk) => seen.push(chunk));
  assert.deepEqual(seen, []);

  // The manager's own failures keep the class of their kind.
  await counted(manager, [], 'hooks', 1n);
  await manager.register('large', t.scriptedLocalModel({ replies: [{ response: { content: 'no' } }] }), 11n);
  const lifecycleOnly = "unsupported: model 'hooks' is registered for lifecycle/memory management only and does not implement the chat Model interface; register it via register_provider with a Model to dispatch completions";
  for (const call of [(id) => manager.complete(id, msgs()), (id) => manager.stream(id, msgs(), () => {})]) {
    await assert.rejects(call('ghost'), (e) => e instanceof t.ValidationError && e.message === "invalid input: model 'ghost' is not registered");
    await assert.rejects(call('hooks'), (e) => e instanceof t.UnsupportedError && e.message === lifecycleOnly);
    await assert.rejects(call('large'), (e) => e instanceof t.ValidationError &&
      e.message === "invalid input: model 'large' requires 11 bytes but pool cpu budget is only 10 bytes");
  }
  assert.equal(await manager.isLoaded('hooks'), false);
  assert.throws(() => manager.stream('chat', msgs(), 'no'), { message: 'Create threadsafe function in ThreadsafeFunction::create failed' });
  assert.throws(() => manager.complete('chat', [{}]), { message: 'Failed to recover `JsChatMessage` type from napi value' });
});

test('a vendor model answers completions and streams through the manager', async (ctx) => {
  const vendor = await startFakeVendor(ctx);
  const data = (payload) => `data: ${JSON.stringify(payload)}\n\n`;
  const delta = (content) => data({ choices: [{ index: 0, delta: { content }, finish_reason: null }] });
  vendor.enqueue({ json: { model: 'gpt-x', choices: [{ message: { content: 'whole' } }] } });
  vendor.enqueue({ sse: [delta('one'), delta('two'), delta('three'), 'data: [DONE]\n\n'], gapMs: 2 });
  vendor.enqueue({ status: 401, json: { error: { message: 'invalid api key' } } });
  const manager = new ModelManager();
  await manager.register('gpt', t.Model.openai({ apiKey: 'sk-m', baseUrl: vendor.url, model: 'gpt-x' }));

  assert.equal((await manager.complete('gpt', msgs())).content, 'whole');
  const seen = [];
  await manager.stream('gpt', msgs(), (chunk) => { if (chunk.delta) seen.push(chunk.delta); });
  assert.deepEqual(seen, ['one', 'two', 'three']);
  // A stream the vendor refuses fails as it opens, with the class of its kind.
  await assert.rejects(manager.stream('gpt', msgs(), () => {}), (e) => e instanceof t.AuthError);
  assert.deepEqual(vendor.requests.map((r) => [r.path, JSON.parse(r.body).model]),
    [['/chat/completions', 'gpt-x'], ['/chat/completions', 'gpt-x'], ['/chat/completions', 'gpt-x']]);
});
