'use strict';
// Checkpoints from JavaScript: the WorkflowCheckpoint record, the embedded-database store (file
// and memory, with its lock across processes and its durability under SIGKILL), the Valkey store
// against a real redis-server, and the CheckpointStore base class.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { addonPath, collectGarbage } = require('./helpers');
const { freePort, startRedis, command } = require('./redis_helpers');

const vornek = require(addonPath);
const { WorkflowCheckpoint, RedbCheckpointStore, ValkeyCheckpointStore, CheckpointStore, Workflow } = vornek;

const ID = '67e55044-10b1-426f-9247-bb680e5fe0c8';
const tempDir = () => fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-ckpt-'));

function checkpoint(runId, timestamp, extra = {}) {
  return WorkflowCheckpoint.create({ workflowName: 'wf', runId, timestamp, ...extra });
}

test('WorkflowCheckpoint.create: defaults, id spellings and time stamps', () => {
  const a = WorkflowCheckpoint.create({ workflowName: 'w' });
  const b = WorkflowCheckpoint.create({ workflowName: 'w' });
  assert.match(a.runId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.notEqual(a.runId, b.runId);
  assert.match(a.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
  assert.ok(Math.abs(Date.parse(a.timestamp) - Date.now()) < 60000);
  assert.deepEqual([a.state, a.metadata, a.pendingEvents], [{}, {}, []]);
  assert.equal(WorkflowCheckpoint.create({ workflowName: '' }).workflowName, '');

  for (const spelling of [ID.toUpperCase(), ID.replaceAll('-', ''), `{${ID}}`, `urn:uuid:${ID}`]) {
    const c = WorkflowCheckpoint.create({ workflowName: 'w', runId: spelling });
    assert.equal(c.runId, ID, spelling);
    assert.equal(JSON.parse(c.toJson()).run_id, ID);
  }

  const times = [
    ['2024-01-01T02:00:00+02:00', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00Z'],
    ['2024-01-01T00:00:00.5Z', '2024-01-01T00:00:00.500+00:00', '2024-01-01T00:00:00.500Z'],
    ['2024-01-01T00:00:00.000001Z', '2024-01-01T00:00:00.000001+00:00', '2024-01-01T00:00:00.000001Z'],
    ['2024-01-01t00:00:00.123456789z', '2024-01-01T00:00:00.123456789+00:00', '2024-01-01T00:00:00.123456789Z'],
  ];
  for (const [given, getter, json] of times) {
    const c = WorkflowCheckpoint.create({ workflowName: 'w', timestamp: given });
    assert.equal(c.timestamp, getter, given);
    assert.equal(JSON.parse(c.toJson()).timestamp, json, given);
  }
});

test('WorkflowCheckpoint.create: what it refuses, in its order', () => {
  const generic = (message) => ({ message, code: 'GenericFailure' });
  const cases = [
    [{}, { message: 'Missing field `workflowName`', code: 'InvalidArg' }],
    [{ workflowName: 5 }, { message: / on JsWorkflowCheckpointInit\.workflowName$/ }],
    [{ workflowName: 'w', runId: null }, { message: / on JsWorkflowCheckpointInit\.runId$/ }],
    [{ workflowName: 'w', timestamp: null }, { message: / on JsWorkflowCheckpointInit\.timestamp$/ }],
    [{ workflowName: 'w', runId: 'x' }, generic('invalid character: found `x` at 1')],
    [{ workflowName: 'w', runId: '0123' }, generic('invalid length: expected length 32 for simple format, found 4')],
    [{ workflowName: 'w', timestamp: '2024-01-01' }, generic('premature end of input')],
    [{ workflowName: 'w', timestamp: '2024-02-30T00:00:00Z' }, generic('input is out of range')],
    [{ workflowName: 'w', state: [] }, generic('expected a JSON object for state/metadata')],
    [{ workflowName: 'w', state: 'x' }, generic('expected a JSON object for state/metadata')],
    [{ workflowName: 'w', metadata: 1 }, generic('expected a JSON object for state/metadata')],
    [{ workflowName: 'w', metadata: true }, generic('expected a JSON object for state/metadata')],
    // The run id is interpreted before the state.
    [{ workflowName: 'w', runId: '0123', state: [] }, generic('invalid length: expected length 32 for simple format, found 4')],
    [{ workflowName: 'w', pendingEvents: [{ eventType: 'a' }] },
      { message: 'Missing field `data` on JsWorkflowCheckpointInit.pendingEvents' }],
    [{ workflowName: 'w', pendingEvents: [{ data: 1 }] },
      { message: 'Missing field `eventType` on JsWorkflowCheckpointInit.pendingEvents' }],
    [{ workflowName: 'w', pendingEvents: null }, { message: /Array/ }],
  ];
  for (const [options, expected] of cases) {
    assert.throws(() => WorkflowCheckpoint.create(options), expected, JSON.stringify(options));
  }
  // null maps are empty; undefined is absent; null data is a payload.
  const c = WorkflowCheckpoint.create({ workflowName: 'w', state: null, metadata: null, runId: undefined,
    pendingEvents: [{ eventType: 'go', data: null }] });
  assert.deepEqual([c.state, c.metadata, c.pendingEvents], [{}, {}, [{ eventType: 'go', data: null }]]);
});

test('WorkflowCheckpoint getters give sorted copies; JSON round trips', () => {
  const c = WorkflowCheckpoint.create({ workflowName: 'w', runId: ID, timestamp: '2024-05-06T07:08:09.123456789Z',
    state: { b: 1, a: { z: [1, 2.5], y: null } }, metadata: { m: 'v' },
    pendingEvents: [{ eventType: 'e', data: { k: 1 } }] });
  assert.deepEqual(Object.keys(c.state), ['a', 'b']);
  const state = c.state;
  state.a.z.push(3);
  const events = c.pendingEvents;
  events[0].data.k = 2;
  assert.deepEqual(c.state, { a: { y: null, z: [1, 2.5] }, b: 1 });
  assert.deepEqual(Object.keys(c.pendingEvents[0]), ['eventType', 'data']);
  assert.equal(c.pendingEvents[0].data.k, 1);

  const text = c.toJson();
  assert.equal(text, '{"workflow_name":"w","run_id":"' + ID + '","timestamp":"2024-05-06T07:08:09.123456789Z",' +
    '"state":{"a":{"y":null,"z":[1,2.5]},"b":1},"pending_events":[{"event_type":"e","data":{"k":1}}],' +
    '"metadata":{"m":"v"}}');
  for (const form of [text, c.toJsonPretty()]) {
    const back = WorkflowCheckpoint.fromJson(form);
    for (const key of ['workflowName', 'runId', 'timestamp', 'state', 'pendingEvents', 'metadata']) {
      assert.deepEqual(back[key], c[key], key);
    }
  }
  const empty = WorkflowCheckpoint.create({ workflowName: 'w', runId: ID, timestamp: '2024-01-01T00:00:00Z' });
  assert.equal(empty.toJsonPretty().split('\n').length, 8);
  assert.match(empty.toJson(), /"state":\{\},"pending_events":\[\],"metadata":\{\}\}$/);

  const parsed = JSON.parse(text);
  assert.equal(WorkflowCheckpoint.fromJson(JSON.stringify({ ...parsed, note: [[{}]] })).runId, ID);
  const withoutId = { ...parsed };
  delete withoutId.run_id;
  const refusals = [
    [JSON.stringify(withoutId), /^missing field `run_id` at line 1 column \d+$/],
    [JSON.stringify({ ...parsed, state: null }), /^invalid type: null, expected a map at line 1 column \d+$/],
    [text + 'x', /^trailing characters at line 1 column \d+$/],
    [JSON.stringify(Object.values(parsed).slice(0, 5)),
      /^invalid length 5, expected struct WorkflowCheckpoint with 6 elements at line 1 column \d+$/],
  ];
  for (const [json, message] of refusals) {
    assert.throws(() => WorkflowCheckpoint.fromJson(json), { message, code: 'GenericFailure' });
  }
  assert.equal(WorkflowCheckpoint.fromJson(JSON.stringify(Object.values(parsed))).runId, ID);
  assert.throws(() => WorkflowCheckpoint.fromJson(5));
});

test('WorkflowCheckpoint is made only by its factories, on the receiver class', () => {
  assert.throws(() => new WorkflowCheckpoint(), { message: 'Class contains no `constructor`, can not new it!' });
  class Mine extends WorkflowCheckpoint {}
  assert.ok(Mine.create({ workflowName: 'w' }) instanceof Mine);
  const getter = Object.getOwnPropertyDescriptor(WorkflowCheckpoint.prototype, 'runId').get;
  assert.throws(() => getter.call({}),
    { message: 'Failed to unwrap exclusive reference of `JsWorkflowCheckpoint` type from napi value' });
});

async function exerciseStore(store) {
  assert.equal(await store.load(ID), null);
  assert.deepEqual(await store.list(), []);
  assert.equal(await store.delete(ID), undefined);
  const low = '00000000-0000-4000-8000-000000000001';
  const high = 'ff000000-0000-4000-8000-000000000001';
  await store.save(checkpoint(high, '2024-01-01T00:00:00Z'));
  await store.save(checkpoint(ID, '2024-01-03T00:00:00Z', { state: { n: 1 } }));
  await store.save(checkpoint(low, '2024-01-02T00:00:00Z'));
  assert.deepEqual((await store.list()).map((c) => c.runId), [ID, low, high]);
  await store.save(checkpoint(ID, '2024-01-03T00:00:00Z', { state: { n: 2 } }));
  assert.deepEqual((await store.load(ID.toUpperCase())).state, { n: 2 });
  assert.deepEqual((await store.load(`urn:uuid:${ID}`)).state, { n: 2 });
  assert.ok((await store.load(ID)) instanceof WorkflowCheckpoint);
  assert.equal((await store.list()).length, 3);
  await store.delete(`{${ID}}`);
  assert.equal(await store.load(ID), null);
  await assert.rejects(store.load('1234-5678'), (error) => {
    assert.equal(error.constructor, Error);
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.message, 'invalid group count: expected 5, found 2');
    return true;
  });
  assert.throws(() => store.load(5));
  assert.throws(() => store.delete());
  assert.throws(() => store.save({}), { message: 'Failed to recover `JsWorkflowCheckpoint` type from napi value' });
}

test('RedbCheckpointStore keeps checkpoints in a file and in memory', async () => {
  const dir = tempDir();
  await exerciseStore(RedbCheckpointStore.create(path.join(dir, 'c.db')));
  await exerciseStore(RedbCheckpointStore.inMemory());
  // Equal time stamps list in ascending run id order.
  const ordered = RedbCheckpointStore.inMemory();
  const same = '2024-01-01T00:00:00Z';
  for (const id of ['ff000000-0000-4000-8000-000000000000', '00000000-0000-4000-8000-000000000000', ID]) {
    await ordered.save(checkpoint(id, same));
  }
  assert.deepEqual((await ordered.list()).map((c) => c.runId.slice(0, 2)), ['00', '67', 'ff']);
  const one = RedbCheckpointStore.inMemory();
  await one.save(checkpoint(ID));
  assert.equal(await RedbCheckpointStore.inMemory().load(ID), null);
  assert.throws(() => new RedbCheckpointStore(), { message: 'Class contains no `constructor`, can not new it!' });
  class Mine extends RedbCheckpointStore {}
  assert.ok(Mine.inMemory() instanceof Mine);

  const failures = [
    [path.join(dir, 'missing', 'c.db'), 'database error: I/O error: No such file or directory (os error 2)'],
    [path.join(dir, 'a\0b'), 'database error: I/O error: file name contained an unexpected NUL byte'],
  ];
  for (const [file, message] of failures) {
    assert.throws(() => RedbCheckpointStore.create(file), (error) => {
      assert.equal(error.name, 'PersistError');
      assert.equal(error.message, message);
      return error instanceof vornek.PersistError;
    });
  }
  assert.equal(fs.existsSync(path.join(dir, 'a')), false);
  assert.throws(() => RedbCheckpointStore.create(5));
});

test('a live store locks its file against this process and others until it is collected', async () => {
  const file = path.join(tempDir(), 'c.db');
  const locked = { message: 'database error: Database already open. Cannot acquire lock.' };
  await (async () => {
    const store = RedbCheckpointStore.create(file);
    await store.save(checkpoint(ID));
    assert.throws(() => RedbCheckpointStore.create(file), locked);
    const child = spawnSync(process.execPath, ['-e', `
      require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
      const { RedbCheckpointStore } = require(${JSON.stringify(addonPath)});
      const started = Date.now();
      try { RedbCheckpointStore.create(${JSON.stringify(file)}); console.log('opened'); }
      catch (e) { console.log(e.message, Date.now() - started < 2000); }`], { encoding: 'utf8' });
    assert.equal(child.stdout.trim(), `${locked.message} true`);
  })();
  let reopened;
  for (let i = 0; i < 50 && !reopened; i++) {
    await collectGarbage();
    try { reopened = RedbCheckpointStore.create(file); } catch { /* still held */ }
  }
  assert.ok(reopened, 'the file opens once the first store is collected');
  assert.equal((await reopened.load(ID)).runId, ID);
});

test('a resolved save survives SIGKILL', async () => {
  const file = path.join(tempDir(), 'c.db');
  const script = `
    require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const { RedbCheckpointStore, WorkflowCheckpoint } = require(${JSON.stringify(addonPath)});
    const store = RedbCheckpointStore.create(${JSON.stringify(file)});
    const big = 'x'.repeat(50000);
    (async () => {
      for (;;) {
        const c = WorkflowCheckpoint.create({ workflowName: 'crash', state: { big } });
        await store.save(c);
        process.stdout.write(c.runId + '\\n');
      }
    })();`;
  for (let round = 0; round < 5; round++) {
    const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    // Wait for the first saves, then kill at a random moment.
    while (!out.includes('\n')) await new Promise((resolve) => setTimeout(resolve, 10));
    await new Promise((resolve) => setTimeout(resolve, Math.random() * 200));
    child.kill('SIGKILL');
    await exited;
    const printed = out.split('\n').filter((line) => line.length === 36);
    // Checked from another process: a store here would hold the file's lock into the next round.
    const check = spawnSync(process.execPath, ['-e', `
      require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
      const { RedbCheckpointStore } = require(${JSON.stringify(addonPath)});
      (async () => {
        const store = RedbCheckpointStore.create(${JSON.stringify(file)});
        const listed = await store.list();
        const last = await store.load(${JSON.stringify(printed[printed.length - 1])});
        console.log(listed.length, last.state.big.length);
      })();`], { encoding: 'utf8' });
    const [listed, size] = check.stdout.trim().split(' ').map(Number);
    assert.ok(listed >= printed.length, `round ${round}: ${check.stdout}${check.stderr}`);
    assert.equal(size, 50000, `round ${round}`);
  }
});

test('saves in flight together on one file each resolve, in the order made, and stay after a reopen', async () => {
  const file = path.join(tempDir(), 'c.db');
  const records = Array.from({ length: 32 }, (_, i) => checkpoint(undefined, undefined, { state: { i } }));
  await (async () => {
    const store = RedbCheckpointStore.create(file);
    const pending = records.map((c) => store.save(c));
    for (const name of ['first', 'second', 'last']) pending.push(store.save(checkpoint(ID, undefined, { state: { name } })));
    pending.push(store.delete(records[0].runId));
    assert.deepEqual(await Promise.all(pending), pending.map(() => undefined));
  })();
  let reopened;
  for (let i = 0; i < 50 && !reopened; i++) {
    await collectGarbage();
    try { reopened = RedbCheckpointStore.create(file); } catch { /* still held */ }
  }
  assert.ok(reopened, 'the file opens once the first store is collected');
  assert.equal((await reopened.list()).length, 32);
  assert.deepEqual((await reopened.load(ID)).state, { name: 'last' });
  assert.equal(await reopened.load(records[0].runId), null);
  for (const c of records.slice(1)) assert.deepEqual((await reopened.load(c.runId)).state, c.state);
});

// While a save is committed, the JavaScript thread polls for its answer instead of sleeping (on a
// machine with three cores or more); the polling must stop after the saves, keep no process
// alive, and end with a worker's environment (a handle left open there aborts the whole process).
test('waiting for file saves leaves the thread idle after them and holds up no exit', () => {
  const dir = tempDir();
  const script = `
    require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const { Worker } = require('node:worker_threads');
    const { RedbCheckpointStore, WorkflowCheckpoint } = require(${JSON.stringify(addonPath)});
    const saveLoop = (file, count) => (async () => {
      const store = RedbCheckpointStore.create(file);
      for (let i = 0; i < count; i++)
        await store.save(WorkflowCheckpoint.create({ workflowName: 'w', state: { i } }));
    })();
    (async () => {
      await saveLoop(${JSON.stringify(path.join(dir, 'main.db'))}, 50);
      const before = process.cpuUsage();
      await new Promise((resolve) => setTimeout(resolve, 300));
      const used = process.cpuUsage(before);
      console.log(Math.round((used.user + used.system) / 1000));
      const worker = new Worker(\`
        const { RedbCheckpointStore, WorkflowCheckpoint } = require(${JSON.stringify(addonPath)});
        const { parentPort } = require('node:worker_threads');
        const store = RedbCheckpointStore.create(${JSON.stringify(path.join(dir, 'worker.db'))});
        (async () => {
          for (let i = 0; ; i++) {
            await store.save(WorkflowCheckpoint.create({ workflowName: 'w', state: { i } }));
            if (i === 20) parentPort.postMessage('saving');
          }
        })();\`, { eval: true });
      await new Promise((resolve) => worker.once('message', resolve));
      await worker.terminate();
    })();`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(result.error, undefined);
  assert.equal(result.status, 0, result.stderr);
  // 300 ms of an idle timer cost a few milliseconds; a thread still polling would use them all.
  assert.ok(Number(result.stdout.trim()) < 100, `CPU time while idle: ${result.stdout}ms`);
});

test('CheckpointStore is a base whose methods reject until overridden', async () => {
  const base = new CheckpointStore('ignored');
  const c = checkpoint(ID);
  for (const [method, arg] of [['save', c], ['load', 'no uuid'], ['list', undefined], ['delete', 'x']]) {
    await assert.rejects(base[method](arg), (error) => {
      assert.equal(error.constructor, Error);
      assert.deepEqual([error.message, error.code], [`subclass must override ${method}()`, 'GenericFailure']);
      return true;
    });
  }
  assert.throws(() => base.load(5));
  assert.throws(() => base.save({}), { message: 'Failed to recover `JsWorkflowCheckpoint` type from napi value' });
  assert.throws(() => base.save(RedbCheckpointStore.inMemory()),
    { message: 'Failed to recover `JsWorkflowCheckpoint` type from napi value' });
  // A borrowed method never runs on a foreign object (the host refuses the receiver first).
  assert.throws(() => CheckpointStore.prototype.list.call({}), { name: 'TypeError', message: 'Illegal invocation' });

  class Partial extends CheckpointStore {
    constructor() { super(); this.saved = new Map(); }
    async save(cp) { this.saved.set(cp.runId, cp); }
    async load(id) { return this.saved.get(id) ?? null; }
  }
  const partial = new Partial();
  await partial.save(c);
  assert.equal((await partial.load(ID)).runId, ID);
  await assert.rejects(partial.list(), { message: 'subclass must override list()' });
  await assert.rejects(CheckpointStore.prototype.save.call(partial, c), { message: 'subclass must override save()' });

  // The builder only notes the store; a run calls none of its methods.
  const calls = [];
  class Spy extends CheckpointStore {}
  for (const m of ['save', 'load', 'list', 'delete']) Spy.prototype[m] = async () => { calls.push(m); };
  const builder = Workflow.builder('w');
  assert.equal(builder.checkpointStore(new Spy()), builder);
  builder.addStep('a', ['vornek::StartEvent'], async () => ({ type: 'vornek::StopEvent', result: 1 }));
  assert.equal((await builder.build().run({})).data, 1);
  assert.deepEqual(calls, []);
  assert.ok(Workflow.builder('w').checkpointStore(new CheckpointStore()));
  for (const notAStore of [RedbCheckpointStore.inMemory(), {}]) {
    assert.throws(() => Workflow.builder('w').checkpointStore(notAStore),
      { message: 'Failed to recover `JsCheckpointStore` type from napi value' });
  }
});

test('ValkeyCheckpointStore against a real server', async (t) => {
  const server = await startRedis();
  t.after(() => server.stop());
  const key = (id) => `vornek:checkpoint:${id}`;
  const store = await ValkeyCheckpointStore.create(server.url);
  await exerciseStore(store);

  await store.save(checkpoint(ID));
  assert.equal(await command(server.port, ['TTL', key(ID)]), -1);
  const expiring = await ValkeyCheckpointStore.withTtl(server.url, 2);
  await expiring.save(checkpoint(ID));
  assert.ok((await command(server.port, ['TTL', key(ID)])) > 0);
  await store.save(checkpoint(ID));
  assert.equal(await command(server.port, ['TTL', key(ID)]), -1);
  const other = '11111111-1111-4111-8111-111111111111';
  await expiring.save(checkpoint(other));
  await new Promise((resolve) => setTimeout(resolve, 3000));
  assert.equal(await store.load(other), null);

  const truncated = await ValkeyCheckpointStore.withTtl(server.url, 1.9);
  await truncated.save(checkpoint(other));
  assert.ok((await command(server.port, ['TTL', key(other)])) <= 1);
  await assert.rejects((await ValkeyCheckpointStore.withTtl(server.url, 0)).save(checkpoint(ID)),
    { name: 'PersistError', message: "redis error: ERR: invalid expire time in 'setex' command" });
  assert.throws(() => ValkeyCheckpointStore.withTtl(server.url, '10'));
  assert.throws(() => new ValkeyCheckpointStore(), { message: 'Class contains no `constructor`, can not new it!' });
  class Mine extends ValkeyCheckpointStore {}
  assert.ok((await Mine.create(server.url)) instanceof Mine);

  // A JSON value loads; a set under the prefix fails every listing.
  const json = checkpoint('22222222-2222-4222-8222-222222222222');
  await command(server.port, ['SET', key(json.runId), json.toJson()]);
  assert.equal((await store.load(json.runId)).runId, json.runId);
  await command(server.port, ['SADD', key('set'), 'm']);
  await assert.rejects(store.list(), { name: 'PersistError', message: /^redis error: WRONGTYPE: / });
  await command(server.port, ['DEL', key('set')]);

  // After a restart on the same port a later operation succeeds again.
  await server.restart();
  let after;
  for (let i = 0; i < 100 && after !== null; i++) {
    try { after = await store.load(ID); } catch { await new Promise((resolve) => setTimeout(resolve, 50)); }
  }
  assert.equal(after, null);
});

test('ValkeyCheckpointStore URLs and connection failures', async () => {
  const fault = (text) => `redis error: failed to parse URL: ${text} - InvalidClientConfig`;
  const cases = [
    ['not a url', fault('Redis URL did not parse')],
    ['http://127.0.0.1', fault('Redis URL did not parse')],
    ['rediss://127.0.0.1', fault("can't connect with TLS, the feature is not enabled")],
    ['valkeys://127.0.0.1', fault("can't connect with TLS, the feature is not enabled")],
    ['redis://', fault('Missing hostname')],
    ['redis://0.0.0.0', fault('Cannot connect to a wildcard address (0.0.0.0 or ::)')],
    ['redis://127.0.0.1/x', fault('Invalid database number')],
    ['unix://', fault('Missing path')],
    [`redis://127.0.0.1:${await freePort()}`, 'redis error: Connection refused (os error 111)'],
  ];
  for (const [url, message] of cases) {
    await assert.rejects(ValkeyCheckpointStore.create(url), (error) => {
      assert.equal(error.name, 'PersistError');
      assert.equal(error.message, message, url);
      return error instanceof vornek.PersistError;
    });
  }
  assert.throws(() => ValkeyCheckpointStore.create(5));
});

test('ValkeyCheckpointStore never shows the password', async (t) => {
  const password = 'hunter2-very-secret';
  const server = await startRedis({ password });
  t.after(() => server.stop());
  const messages = [];
  for (const url of [`redis://:wrong${password}@127.0.0.1:${server.port}`, `redis://:${password}@127.0.0.1:${server.port}/x`]) {
    await ValkeyCheckpointStore.create(url).catch((error) => messages.push(error.message));
  }
  const anonymous = await ValkeyCheckpointStore.create(server.url);
  await anonymous.save(checkpoint(ID)).catch((error) => messages.push(error.message));
  assert.equal(messages.length, 3);
  for (const message of messages) assert.ok(!message.includes(password), message);
  const store = await ValkeyCheckpointStore.create(`redis://:${password}@127.0.0.1:${server.port}`);
  await store.save(checkpoint(ID));
  assert.equal((await store.load(ID)).runId, ID);
});

test('ValkeyCheckpointStore.list skips an undecodable value with one warning', async (t) => {
  const server = await startRedis();
  t.after(() => server.stop());
  await command(server.port, ['SET', 'vornek:checkpoint:garbage', 'garbage']);
  const child = spawnSync(process.execPath, ['-e', `
    require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const { ValkeyCheckpointStore, WorkflowCheckpoint } = require(${JSON.stringify(addonPath)});
    (async () => {
      const store = await ValkeyCheckpointStore.create(${JSON.stringify(server.url)});
      await store.save(WorkflowCheckpoint.create({ workflowName: 'w', runId: ${JSON.stringify(ID)} }));
      console.log(JSON.stringify((await store.list()).map((c) => c.runId)));
    })();`], { encoding: 'utf8', env: { ...process.env, NO_COLOR: '1' } });
  assert.equal(child.stdout.trim(), JSON.stringify([ID]));
  const warnings = child.stderr.split('\n').filter((line) => line.includes('skipping malformed checkpoint entry'));
  assert.equal(warnings.length, 1, child.stderr);
  assert.match(warnings[0], /vornek:checkpoint:garbage/);
  assert.match(warnings[0], /expected value at line 1 column 1/);
});
