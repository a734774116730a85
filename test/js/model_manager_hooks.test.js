'use strict';
// Models whose life cycle JavaScript implements (registerLocalModel): how the hooks are called
// and how their failures read, and LoRA adapters mounted through the manager on such models,
// concurrent mounts and unmounts of one adapter included.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { testAddonPath, eventually, jsonFromChild } = require('./helpers');

const t = require(testAddonPath);
const { ModelManager } = t;

const nothing = async () => {};
const provider = (message) => ({ code: 'GenericFailure', message: `node_local_model error: ${message}` });
const invalid = (message) => ({ code: 'GenericFailure', message: `invalid input: ${message}` });
const unsupported = (message) => ({ code: 'GenericFailure', message: `unsupported: ${message}` });

// An adapter directory holding the named files, each of the given size.
function adapterDir(ctx, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-adapter-'));
  ctx.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [name, size] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), Buffer.alloc(size));
  return dir;
}
const fullAdapter = (ctx) => adapterDir(ctx, { 'adapter_model.safetensors': 10, 'adapter_config.json': 5 });

// A promise released from outside, and a hook that waits on the next one it is handed.
function gate() {
  let open;
  const opened = new Promise((resolve) => { open = resolve; });
  return { opened, open };
}

test('the load hook: how its failures read', async () => {
  const manager = new ModelManager();
  const boom = new Error('boom');
  const rows = [
    [() => { throw boom; }, provider("model 'm' load() dispatch failed: PendingException, Error: boom")],
    [async () => { throw boom; }, provider("model 'm' load() rejected: GenericFailure, Error: boom")],
    [() => Promise.reject('plain'), provider("model 'm' load() rejected: GenericFailure, plain")],
    [() => undefined, (e) => e.code === 'GenericFailure' && e.message.startsWith("node_local_model error: model 'm' load() dispatch failed: ")],
    [() => ({ then: 1 }), provider("model 'm' load() dispatch failed: InvalidArg, Call the PromiseRaw::then failed")],
    // A thenable of its own is followed as then(fulfil), then catch(reject) on what that returned.
    [() => ({ then(fulfil) { fulfil(); return { catch() {} }; } }), null],
    [() => ({ then() { return { catch(reject) { reject(boom); } }; } }), provider("model 'm' load() rejected: GenericFailure, Error: boom")],
    [() => ({ then() {} }), provider("model 'm' load() dispatch failed: ObjectExpected, Call the PromiseRaw::catch failed")],
    // Once one callback has settled the load, the others reach nothing, however often they run.
    [() => ({ then(fulfil) { fulfil(); fulfil(1); return { catch(reject) { reject(boom); } }; } }), null],
    [() => ({ then(fulfil) { return { catch(reject) { reject(boom); reject(boom); fulfil(); } }; } }), provider("model 'm' load() rejected: GenericFailure, Error: boom")],
    // Nor does one called from inside the first, while that one reads its reason.
    [() => ({ then() { return { catch(reject) { reject({ toString() { reject(boom); return 'first'; } }); } }; } }), provider("model 'm' load() rejected: GenericFailure, first")],
    // A native promise is followed through its own `then`, and `catch` on what that returned.
    [() => Object.assign(Promise.resolve(), { then: 1 }), provider("model 'm' load() dispatch failed: PendingException, Call the PromiseRaw::then failed")],
    [() => Object.assign(Promise.resolve(), { then() { throw boom; } }), provider("model 'm' load() dispatch failed: PendingException, Call the PromiseRaw::then failed")],
    [() => Object.assign(Promise.resolve(), { then() { return { catch(reject) { reject(boom); } }; } }), provider("model 'm' load() rejected: GenericFailure, Error: boom")],
    [async () => 42, null],
    [async () => ({ any: 'value' }), null],
  ];
  for (const [load, outcome] of rows) {
    await manager.registerLocalModel('m', load, nothing);
    if (outcome) {
      await assert.rejects(manager.load('m'), outcome, String(load));
      assert.equal(await manager.isLoaded('m'), false);
    } else {
      await manager.load('m');
      assert.equal(await manager.isLoaded('m'), true);
    }
  }
});

// The hook's callbacks collected unrun: a native promise that nothing settles, a thenable that
// drops them, and a native promise whose own `then` drops them.
test('a load whose hook can no longer settle rejects once its callbacks are collected', async () => {
  const manager = new ModelManager();
  const dropped = () => ({ catch() {} });
  const hooks = [() => new Promise(() => {}), () => ({ then: dropped }), () => Object.assign(Promise.resolve(), { then: dropped })];
  const outcomes = [];
  for (const [i, load] of hooks.entries()) {
    await manager.registerLocalModel(`m${i}`, load, nothing);
    manager.load(`m${i}`).then(() => outcomes.push('loaded'), (error) => outcomes.push(error.message));
  }
  await eventually(() => outcomes.length === hooks.length);
  const canceled = (i) => `node_local_model error: model 'm${i}' load() rejected: GenericFailure, oneshot canceled`;
  assert.deepEqual(outcomes.sort(), hooks.map((_, i) => canceled(i)));
});

// The hook's timer alone would let Node end: the pending load keeps it running until the hook
// settles, and once the calls have ended nothing is left holding it (the child ends).
test('a load keeps Node running while its hook is pending, and no longer', async () => {
  const script = `
    const { ModelManager } = require(${JSON.stringify(testAddonPath)});
    const manager = new ModelManager();
    const later = () => new Promise((resolve) => setTimeout(resolve, 50).unref());
    (async () => {
      await manager.registerLocalModel('m', later, later);
      await manager.load('m');
      await manager.unload('m');
      console.log(JSON.stringify(await manager.isLoaded('m')));
    })();`;
  assert.equal(await jsonFromChild(script, {}), false);
});

// Every member's call starts in the order the calls were made, however many come at once (the
// loop turns every so often between them), and a hook may call the manager itself.
test('calls start in the order they were made, and a hook may call the manager', async () => {
  const manager = new ModelManager();
  const boom = new Error('boom');
  const order = [];
  for (let i = 0; i < 100; i++) await manager.registerLocalModel(`x${i}`, async () => { order.push(i); }, nothing);
  await Promise.all(Array.from({ length: 100 }, (_, i) => manager.load(`x${i}`)));
  assert.deepEqual(order, Array.from({ length: 100 }, (_, i) => i));
  for (let i = 0; i < 200; i++) {
    manager.registerLocalModel(`r${i}`, nothing, nothing);  // not awaited: the load still finds it
    await manager.load(`r${i}`);
  }

  await manager.registerLocalModel('again', () => { manager.load('x0'); return Promise.reject(boom); }, nothing);
  await manager.registerLocalModel('thenable', () => {
    manager.unload('x1');
    return { then(fulfil) { fulfil(); return { catch() {} }; } };
  }, nothing);
  await assert.rejects(manager.load('again'), provider("model 'again' load() rejected: GenericFailure, Error: boom"));
  await manager.load('thenable');
  assert.deepEqual([await manager.isLoaded('thenable'), await manager.isLoaded('x1')], [true, false]);
});

test('registerLocalModel converts its nine arguments in order and throws what does not convert', async () => {
  const manager = new ModelManager();
  const tsfn = { message: 'Create threadsafe function in ThreadsafeFunction::create failed' };
  assert.throws(() => manager.registerLocalModel('m', undefined, nothing), tsfn);
  assert.throws(() => manager.registerLocalModel('m', nothing), tsfn);
  assert.throws(() => manager.registerLocalModel('m', nothing, nothing, 'no'), tsfn);
  assert.throws(() => manager.registerLocalModel('m', nothing, nothing, null, 5), { code: 'BigintExpected' });
  assert.throws(() => manager.registerLocalModel('m', nothing, nothing, null, null, 7), { code: 'StringExpected' });
  assert.throws(() => manager.registerLocalModel('m', nothing, nothing, null, null, null, null, null, 3), tsfn);
  assert.throws(() => manager.registerLocalModel(5, nothing, nothing), { code: 'StringExpected' });
  assert.deepEqual(await manager.status(), []);

  // Estimates count by their lowest word; device texts that do not parse mean the CPU.
  const rows = [
    [undefined, undefined, 0n, 'cpu'],
    [-5n, null, 5n, 'cpu'],
    [2n ** 64n + 5n, 'gpu', 5n, 'cpu'],
    [0n, 'cuda:', 0n, 'cpu'],
    [1n, 'CUDA:1', 1n, 'gpu:1'],
    [1n, '  metal ', 1n, 'gpu:0'],
    [1n, 'vulkan', 1n, 'gpu:0'],
    [1n, 'rocm:+2', 1n, 'gpu:2'],
  ];
  for (const [estimate, device, bytes, pool] of rows) {
    assert.equal(await manager.registerLocalModel('m', nothing, nothing, null, estimate, device), undefined);
    assert.deepEqual(await manager.status(), [{ id: 'm', loaded: false, memoryEstimate: bytes, pool }], String(device));
  }
});

test('a registration replaces the model before it without calling its hooks', async () => {
  const manager = new ModelManager();
  const calls = [];
  await manager.registerLocalModel('m', async () => calls.push('load 1'), async () => calls.push('unload 1'));
  await manager.load('m');
  await manager.registerLocalModel('m', async () => calls.push('load 2'), async () => calls.push('unload 2'));
  assert.equal(await manager.isLoaded('m'), false);
  await manager.load('m');
  await manager.unload('m');
  assert.deepEqual(calls, ['load 1', 'load 2', 'unload 2']);
});

test('adapters mount through the hooks, count in the estimate and come off again', async (ctx) => {
  const manager = new ModelManager({ poolBudgets: { cpu: 100n } });
  const dir = fullAdapter(ctx);
  const calls = [];
  const loadAdapter = async (...args) => {
    calls.push(['load', ...args]);
    return { adapterId: args[1].adapterId, memoryBytes: 7n, mountStrategy: 'merged' };
  };
  const unloadAdapter = async (...args) => { calls.push(['unload', ...args]); };
  await manager.registerLocalModel('m', nothing, nothing, null, 50n, null, loadAdapter, unloadAdapter);

  assert.equal(await manager.loadAdapter('m', dir, { adapterId: 'a', scale: 0.1 }), 'a');
  assert.equal(await manager.isLoaded('m'), true);
  assert.equal(await manager.loadAdapter('m', dir, { adapterId: 'b' }), 'b');
  assert.deepEqual(calls, [
    ['load', dir, { adapterId: 'a', scale: 0.10000000149011612 }],
    ['load', dir, { adapterId: 'b', scale: 1 }],
  ]);
  assert.deepEqual(Object.keys(calls[0][2]), ['adapterId', 'scale']);
  assert.deepEqual((await manager.status())[0].memoryEstimate, 64n);
  assert.equal(await manager.usedBytes(), 64n);
  const listed = (await manager.listAdapters('m')).sort((x, y) => x.adapterId.localeCompare(y.adapterId));
  assert.deepEqual(listed, [
    { adapterId: 'a', scale: 0.10000000149011612, sourceDir: dir, memoryBytes: 7n },
    { adapterId: 'b', scale: 1, sourceDir: dir, memoryBytes: 7n },
  ]);
  assert.deepEqual(Object.keys(listed[0]), ['adapterId', 'scale', 'sourceDir', 'memoryBytes']);
  await assert.rejects(manager.loadAdapter('m', dir, { adapterId: 'a' }),
    invalid("adapter 'a' is already mounted on model 'm'; unload it first to replace"));

  // The unload hook is told what the manager recorded, always as attached; the estimate goes
  // back, and an unloaded model still lists and unmounts its adapters.
  calls.length = 0;
  await manager.unload('m');
  assert.equal(await manager.unloadAdapter('m', 'a'), undefined);
  assert.deepEqual(calls, [['unload', { adapterId: 'a', memoryBytes: 7n, mountStrategy: 'attached' }]]);
  assert.deepEqual(Object.keys(calls[0][1]), ['adapterId', 'memoryBytes', 'mountStrategy']);
  assert.deepEqual((await manager.listAdapters('m')).map((s) => s.adapterId), ['b']);
  await manager.unloadAdapter('m', 'b');
  assert.equal((await manager.status())[0].memoryEstimate, 50n);
  await assert.rejects(manager.unloadAdapter('m', 'b'), invalid("adapter 'b' is not mounted on model 'm'"));
});

// A mount holds the registry while the blocking pool measures its directory: a load that
// starts meanwhile waits for the registry and then goes on as it would have.
test('a load that finds the registry taken by a mount waits for it', async (ctx) => {
  const manager = new ModelManager({ poolBudgets: { cpu: 100n } });
  const calls = [];
  const mount = async (dir, { adapterId }) => {
    calls.push(`mount ${adapterId}`);
    return { adapterId, memoryBytes: 1n, mountStrategy: 'attached' };
  };
  await manager.registerLocalModel('m', async () => calls.push('load m'), nothing, null, 50n, null, mount);
  await manager.registerLocalModel('n', async () => calls.push('load n'), async () => calls.push('unload n'), null, 49n);
  await manager.load('m');
  const mounting = manager.loadAdapter('m', fullAdapter(ctx), { adapterId: 'a' });
  const loading = manager.load('n');
  assert.deepEqual(await Promise.all([mounting, loading]), ['a', undefined]);
  assert.deepEqual(calls, ['load m', 'mount a', 'load n']);
  assert.equal(await manager.usedBytes(), 100n);
  await manager.unload('n');
  assert.deepEqual([await manager.isLoaded('n'), await manager.usedBytes()], [false, 51n]);
});

test('adapter requests that are refused', async (ctx) => {
  const manager = new ModelManager({ poolBudgets: { cpu: 60n } });
  // 10 bytes: beside the 50 of the model it fills the budget exactly.
  const dir = adapterDir(ctx, { 'adapter_model.safetensors': 6, 'adapter_config.json': 4 });
  const respond = (handle) => async () => handle;
  await manager.registerLocalModel('plain', nothing, nothing, null, 50n);
  await manager.register('chat', t.scriptedModel({}));

  // Options are read before any promise exists; nothing is loaded then.
  assert.throws(() => manager.loadAdapter('plain', dir, {}), { code: 'InvalidArg', message: 'Missing field `adapterId`' });
  for (const options of [undefined, null]) {
    assert.throws(() => manager.loadAdapter('plain', dir, options),
      { code: 'ObjectExpected', message: 'Failed to get property with field `adapterId` on AdapterOptions.adapterId' });
  }
  assert.throws(() => manager.loadAdapter('plain', dir, { adapterId: 'a', scale: null }),
    (e) => e.message.endsWith(' on AdapterOptions.scale'));
  assert.throws(() => manager.loadAdapter('plain', dir, { adapterId: 1 }), (e) => e.message.endsWith(' on AdapterOptions.adapterId'));
  assert.equal(await manager.isLoaded('plain'), false);

  const missing = (dirPath, name) => invalid(`adapter directory missing required file '${name}' at ${path.join(dirPath, name)}: No such file or directory (os error 2)`);
  const empty = adapterDir(ctx, {});
  const modelOnly = adapterDir(ctx, { 'adapter_model.safetensors': 1 });
  const withTokenizer = adapterDir(ctx, { 'adapter_model.safetensors': 4, 'adapter_config.json': 4, 'tokenizer.json': 4 });
  const rows = [
    [() => manager.loadAdapter('ghost', dir, { adapterId: 'a' }), invalid("model 'ghost' is not registered")],
    [() => manager.unloadAdapter('ghost', 'a'), invalid("model 'ghost' is not registered")],
    [() => manager.listAdapters('ghost'), invalid("model 'ghost' is not registered")],
    [() => manager.loadAdapter('plain', empty, { adapterId: 'a' }), missing(empty, 'adapter_model.safetensors')],
    [() => manager.loadAdapter('plain', modelOnly, { adapterId: 'a' }), missing(modelOnly, 'adapter_config.json')],
    [() => manager.loadAdapter('plain', dir, { adapterId: 'a' }), unsupported('JS lifecycle does not implement loadAdapter')],
    [() => manager.loadAdapter('plain', withTokenizer, { adapterId: 'a' }),
      invalid("mounting adapter 'a' on 'plain' would exceed pool cpu budget (need 12 more, used 50, budget 60)")],
    [() => manager.loadAdapter('chat', dir, { adapterId: 'a' }),
      unsupported("model 'chat' is a remote provider and does not support LoRA adapters")],
    [() => manager.unloadAdapter('chat', 'a'), invalid("adapter 'a' is not mounted on model 'chat'")],
  ];
  for (const [call, outcome] of rows) await assert.rejects(call(), outcome, outcome.message);
  assert.equal(await manager.isLoaded('plain'), true);
  assert.deepEqual(await manager.listAdapters('chat'), []);
  assert.equal((await manager.status()).find((r) => r.id === 'plain').memoryEstimate, 50n);

  // What a loadAdapter hook resolves with must be a whole handle with a known strategy.
  const handleRows = [
    [{ adapterId: 'a', memoryBytes: 1n, mountStrategy: 'Attached' },
      "model 'h' loadAdapter() returned unknown mountStrategy 'Attached'; expected 'attached', 'rebuilt', or 'merged'"],
    [{ adapterId: 'a', memoryBytes: 1, mountStrategy: 'attached' },
      "model 'h' loadAdapter() rejected: GenericFailure, Error:  on JsAdapterHandle.memoryBytes"],
    [{ adapterId: 'a', memoryBytes: 1n }, "model 'h' loadAdapter() rejected: GenericFailure, Error: Missing field `mountStrategy`"],
  ];
  for (const [handle, message] of handleRows) {
    await manager.registerLocalModel('h', nothing, nothing, null, 0n, null, respond(handle));
    await assert.rejects(manager.loadAdapter('h', dir, { adapterId: 'a' }), provider(message), message);
    assert.deepEqual(await manager.listAdapters('h'), []);
  }
  // The model may mount under another id: that is the one recorded and answered.
  await manager.registerLocalModel('h', nothing, nothing, null, 0n, null,
    respond({ adapterId: 'other', memoryBytes: -(2n ** 64n) - 3n, mountStrategy: 'rebuilt' }));
  assert.equal(await manager.loadAdapter('h', dir, { adapterId: 'a' }), 'other');
  assert.deepEqual((await manager.listAdapters('h')).map((s) => [s.adapterId, s.memoryBytes]), [['other', 3n]]);
  await assert.rejects(manager.unloadAdapter('h', 'other'), unsupported('JS lifecycle does not implement unloadAdapter'));
  assert.equal((await manager.listAdapters('h')).length, 1);
});

test('concurrent mounts and unmounts of one adapter leave the estimate right', async (ctx) => {
  const manager = new ModelManager({ poolBudgets: { cpu: 1000n } });
  const dir = fullAdapter(ctx);
  const calls = 5;
  let mountGate = gate();
  let unmountGate = gate();
  let mounts = 0;
  let unmounts = 0;
  await manager.registerLocalModel('m', nothing, nothing, null, 100n, null,
    async (_dir, { adapterId }) => { mounts += 1; await mountGate.opened; return { adapterId, memoryBytes: 7n, mountStrategy: 'attached' }; },
    async () => { unmounts += 1; await unmountGate.opened; });
  await manager.load('m');
  const estimate = async () => (await manager.status())[0].memoryEstimate;

  // Every mount passes the "already mounted" test before any is recorded; the adapter counts once.
  const mounting = Array.from({ length: calls }, () => manager.loadAdapter('m', dir, { adapterId: 'a' }));
  await eventually(() => mounts === calls);
  mountGate.open();
  assert.deepEqual(await Promise.all(mounting), Array(calls).fill('a'));
  assert.equal((await manager.listAdapters('m')).length, 1);
  assert.equal(await estimate(), 107n);
  assert.equal(await manager.usedBytes(), 107n);

  // Every unmount finds the record; only the first that ends takes its bytes off.
  const unmounting = Array.from({ length: calls }, () => manager.unloadAdapter('m', 'a'));
  await eventually(() => unmounts === calls);
  unmountGate.open();
  await Promise.all(unmounting);
  assert.deepEqual(await manager.listAdapters('m'), []);
  assert.equal(await estimate(), 100n);

  // A mount and an unmount of the adapter in flight together: the estimate follows the record.
  await manager.loadAdapter('m', dir, { adapterId: 'a' });
  mountGate = gate();
  unmountGate = gate();
  [mounts, unmounts] = [0, 0];
  const unmount = manager.unloadAdapter('m', 'a');
  await eventually(() => unmounts === 1);
  unmountGate.open();
  await unmount;
  const remount = manager.loadAdapter('m', dir, { adapterId: 'a' });
  await eventually(() => mounts === 1);
  mountGate.open();
  await remount;
  assert.equal(await estimate(), 107n);
});

test('isLoaded and listAdapters hooks are not asked by the manager, and a hook gets `this` undefined', async () => {
  const manager = new ModelManager();
  let asked = 0;
  let receiver = null;
  await manager.registerLocalModel('m', async function load() { receiver = this; }, nothing,
    async () => { asked += 1; return true; }, null, null, null, null, async () => { asked += 1; return []; });
  await manager.load('m');
  assert.equal(receiver, undefined);
  assert.equal(await manager.isLoaded('m'), true);
  assert.deepEqual(await manager.listAdapters('m'), []);
  assert.equal(asked, 0);
});

test('the hooks that only other callers of the model reach answer without failing', async () => {
  // The nine registration arguments: id, load, unload, then these six.
  const call = (op, [isLoaded, estimate, device, loadAdapter, unloadAdapter, listAdapters] = [], argument) =>
    t.lifecycleModelCall(op, ['m', nothing, nothing, isLoaded, estimate, device, loadAdapter, unloadAdapter, listAdapters], argument);
  const isLoadedRows = [
    [undefined, false],
    [async () => true, true],
    [async () => 'yes', false],
    [async () => { throw new Error('no'); }, false],
    [() => { throw new Error('no'); }, false],
    [() => true, false],
  ];
  for (const [hook, expected] of isLoadedRows) assert.equal(await call('isLoaded', [hook]), expected, String(hook));

  const status = { adapterId: 'a', scale: 0.1, sourceDir: '/adapters/a', memoryBytes: -(2n ** 64n) - 4n };
  const listRows = [
    [undefined, []],
    [async () => [], []],
    [async () => [status], [{ ...status, scale: Math.fround(0.1), memoryBytes: 4n }]],
    [async () => { throw new Error('no'); }, []],
    [async () => ({ length: 1 }), []],
    [async () => [{ adapterId: 'a', scale: 1, memoryBytes: 1n }], []],
    [async () => [status, { ...status, scale: '1' }], []],
  ];
  for (const [hook, expected] of listRows) {
    assert.deepEqual(await call('listAdapters', [, , , , , hook]), expected, String(hook));
  }

  assert.equal(await call('memoryBytes'), 0n);
  assert.equal(await call('memoryBytes', [, 12n]), 12n);
  assert.equal(await call('pool', [, , ' Rocm:3 ']), 'gpu:3');

  const received = [];
  const unloadAdapter = async (handle) => { received.push(handle); };
  await call('unloadAdapter', [, , , , unloadAdapter], { adapterId: 'z', memoryBytes: 0n, mountStrategy: 'merged' });
  assert.deepEqual(received, [{ adapterId: 'z', memoryBytes: 0n, mountStrategy: 'merged' }]);
  assert.equal(typeof received[0].memoryBytes, 'bigint');
  await assert.rejects(call('unloadAdapter', [], { adapterId: 'z', memoryBytes: 0n, mountStrategy: 'attached' }),
    { message: 'unsupported: JS lifecycle does not implement unloadAdapter' });
  await assert.rejects(call('unloadAdapter', [, , , , async () => { throw new Error('busy'); }],
    { adapterId: 'z', memoryBytes: 0n, mountStrategy: 'attached' }),
  { message: "node_local_model error: model 'm' unloadAdapter() rejected: GenericFailure, Error: busy" });
});

test('a worker that ends while its hook calls are queued or running ends cleanly', async () => {
  const { Worker } = require('node:worker_threads');
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const t = require(workerData);
    const manager = new t.ModelManager({ poolBudgets: { cpu: 10n } });
    (async () => {
      for (let i = 0; i < 40; i++) {
        // Half never settle their load; every load beyond the budget waits on an eviction.
        const load = i % 2 ? () => new Promise(() => {}) : async () => {};
        await manager.registerLocalModel('m' + i, load, async () => {}, null, 5n);
      }
      for (let i = 0; i < 40; i++) manager.load('m' + i).catch(() => {});
      parentPort.postMessage('ready');
    })();`;
  for (let round = 0; round < 3; round++) {
    const worker = new Worker(source, { eval: true, workerData: testAddonPath });
    await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    await worker.terminate();
  }
  // A hook call still queued when its environment goes away fails as Closing: the worker below
  // keeps its thread busy, so the call it queued never runs.
  const queued = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const t = require(workerData);
    t.lifecycleModelCall('recordLoad', ['queued', async () => {}, async () => {}]);
    parentPort.postMessage('ready');
    for (;;) {}`, { eval: true, workerData: testAddonPath });
  await new Promise((resolve) => queued.once('message', resolve));
  await queued.terminate();
  await eventually(() => t.lifecycleLoadRecords().length > 0);
  assert.deepEqual(t.lifecycleLoadRecords(), ["node_local_model error: model 'queued' load() dispatch failed: Closing"]);

  const manager = new ModelManager();
  await manager.registerLocalModel('after', async () => {}, nothing);
  await manager.load('after');
  assert.equal(await manager.isLoaded('after'), true);
});
