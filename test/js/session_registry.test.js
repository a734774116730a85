'use strict';
// Registry keys, session-reference registries made from JavaScript, and the session values a
// run keeps in its own registry.
const test = require('node:test');
const assert = require('node:assert/strict');
const helpers = require('./helpers');

const { testAddonPath, collectGarbage, eventually } = helpers;

const m = require(testAddonPath);

const CAPACITY = 'session ref registry capacity exceeded (10000 entries) — too many live references in this workflow run';
const KEY_TEXT = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const notFound = (key) => `session ref key ${key.uuid} not found in source registry`;
const descriptor = (tag = 't', created = 1) => ({ originNodeId: 'node-a', typeTag: tag, createdAtEpochMs: created });

const inStep = (body) => helpers.inStep(m, body);

// How many more entries the run's registry takes: serializable values are inserted until one is
// refused (and they stay, so this is the run's last look at its registry).
async function freeEntries(ctx) {
  let free = 0;
  for (;;) {
    const batch = await Promise.allSettled(Array.from({ length: 500 }, () => ctx.insertSessionRefSerializable('probe', Buffer.alloc(0))));
    const taken = batch.filter((r) => r.status === 'fulfilled').length;
    free += taken;
    if (taken < batch.length) {
      assert.equal(batch.find((r) => r.status === 'rejected').reason.message, CAPACITY);
      return free;
    }
  }
}

test('registry keys: fresh random keys, the four text forms, and the parser messages', () => {
  const key = new m.RegistryKey();
  assert.match(key.uuid, KEY_TEXT);
  assert.equal(key.toString(), key.uuid);
  assert.notEqual(new m.RegistryKey().uuid, key.uuid);

  const text = '67e55044-10b1-426f-9247-bb680e5fe0c8';
  for (const form of [text, text.replace(/-/g, ''), text.toUpperCase(), `{${text}}`, `urn:uuid:${text}`]) {
    const parsed = m.RegistryKey.parse(form);
    assert.ok(parsed instanceof m.RegistryKey);
    assert.equal(parsed.uuid, text, form);
  }

  const sixGroups = `${text}-abcd`;
  for (const [input, message] of [
    ['', 'invalid length: expected length 32 for simple format, found 0'],
    ['67e55044-g0b1-426f-9247-bb680e5fe0c8', 'invalid character: found `g` at 10'],
    [sixGroups, 'invalid group count: expected 5, found 6'],
    [`URN:uuid:${text}`, 'invalid character: found `U` at 1'],
    ['67e5504-410b1-426f-9247-bb680e5fe0c8', 'invalid group length in group 0: expected 8, found 7'],
    ['67e5504410b1', 'invalid length: expected length 32 for simple format, found 12'],
  ]) {
    assert.throws(() => m.RegistryKey.parse(input), { message }, input);
  }
  assert.throws(() => m.RegistryKey.parse(5), /String/);
});

test('RefLifetime holds each name as its own value, read-only and not enumerable', () => {
  assert.deepEqual(Object.keys(m.RefLifetime), []);
  for (const name of ['UntilContextDrop', 'UntilExplicitDrop', 'UntilSnapshot', 'UntilParentFinish']) {
    assert.equal(m.RefLifetime[name], name);
  }
  assert.throws(() => { 'use strict'; m.RefLifetime.UntilSnapshot = 'x'; }, TypeError);
  assert.equal(m.RefLifetime.UntilSnapshot, 'UntilSnapshot');
});

test('a new registry is empty; bad arguments throw at the call, bad key texts reject', async () => {
  const registry = new m.SessionRefRegistry();
  const key = new m.RegistryKey();
  assert.equal(await registry.len(), 0);
  assert.equal(await registry.isEmpty(), true);
  assert.deepEqual(await registry.keys(), []);
  assert.deepEqual(await registry.remoteEntries(), []);
  assert.equal(await registry.drain(), 0);
  assert.equal(await registry.has(key), false);
  assert.equal(await registry.hasUuid(key.uuid.toUpperCase()), false);
  assert.equal(await registry.lifetimeOf(key), null);
  assert.equal(await registry.isRemote(key), false);
  assert.equal(await registry.getRemote(key), null);
  await assert.rejects(registry.cloneRef(key), { message: notFound(key) });
  await assert.rejects(registry.hasUuid('nope'), { message: 'invalid character: found `n` at 1' });

  const wrongKey = /Failed to recover `JsRegistryKey` type from napi value|failed to create napi ref/;
  assert.throws(() => registry.has(5), wrongKey);
  assert.throws(() => registry.remove({}), wrongKey);
  assert.throws(() => registry.lifetimeOf(), wrongKey);
  assert.throws(() => registry.has(registry), { message: 'Failed to recover `JsRegistryKey` type from napi value' });
  assert.throws(() => registry.transferRef(key, key), { message: 'Failed to recover `JsSessionRefRegistry` type from napi value' });
  assert.throws(() => registry.hasUuid(5), /String/);
  assert.throws(() => m.SessionRefRegistry(), /cannot be invoked without 'new'/);
});

test('remote entries: descriptors stored, replaced, cloned hollow, removed and counted', async () => {
  const registry = new m.SessionRefRegistry();
  const key = new m.RegistryKey();
  assert.equal(await registry.insertRemote(key, descriptor('a', -5)), undefined);
  assert.deepEqual(await registry.getRemote(key), { originNodeId: 'node-a', typeTag: 'a', createdAtEpochMs: 0 });
  await registry.insertRemote(key, descriptor('b', 7));
  assert.deepEqual(await registry.remoteEntries(), [{ uuid: key.uuid, descriptor: descriptor('b', 7) }]);
  assert.equal(await registry.isRemote(key), true);
  assert.equal(await registry.has(key), true);
  assert.equal(await registry.hasUuid(key.uuid), true);
  assert.equal(await registry.lifetimeOf(key), 'UntilContextDrop');
  // Remote entries are not local ones.
  assert.equal(await registry.len(), 0);
  assert.equal(await registry.isEmpty(), true);
  assert.deepEqual(await registry.keys(), []);

  // A clone of a remote entry is hollow: it keeps the lifetime and counts only for drain.
  const clone = await registry.cloneRef(key);
  assert.notEqual(clone.uuid, key.uuid);
  assert.equal(await registry.has(clone), false);
  assert.equal(await registry.isRemote(clone), false);
  assert.equal(await registry.lifetimeOf(clone), 'UntilContextDrop');
  assert.equal(await registry.len(), 0);

  // Removing a remote entry answers false, and the entry is gone.
  assert.equal(await registry.remove(key), false);
  assert.equal(await registry.has(key), false);
  assert.equal(await registry.lifetimeOf(key), null);
  assert.equal(await registry.drain(), 1);
  assert.equal(await registry.lifetimeOf(clone), null);
});

test('descriptor fields are read in order and a bad one throws at the call', async () => {
  const registry = new m.SessionRefRegistry();
  const key = new m.RegistryKey();
  for (const [given, message] of [
    [{ typeTag: 't', createdAtEpochMs: 1 }, 'Missing field `originNodeId`'],
    [{ originNodeId: null, typeTag: 't', createdAtEpochMs: 1 }, 'Missing field `originNodeId`'],
    [{ originNodeId: 'n', createdAtEpochMs: 1 }, 'Missing field `typeTag`'],
    [{ originNodeId: 'n', typeTag: 't' }, 'Missing field `createdAtEpochMs`'],
    [{ originNodeId: 'n', typeTag: 5 }, / on JsRemoteRefDescriptor\.typeTag$/],
    [{ originNodeId: 'n', typeTag: 't', createdAtEpochMs: 'soon' }, / on JsRemoteRefDescriptor\.createdAtEpochMs$/],
  ]) {
    assert.throws(() => registry.insertRemote(key, given), typeof message === 'string' ? { message } : message);
  }
  assert.equal(await registry.has(key), false);
});

test('transferRef moves an entry under its key, replaces the target entry, and changes nothing on failure', async () => {
  const source = new m.SessionRefRegistry();
  const target = new m.SessionRefRegistry();
  const key = new m.RegistryKey();
  await source.insertRemote(key, descriptor('moved'));
  await target.insertRemote(key, descriptor('old'));

  const same = await source.transferRef(key, source);
  assert.notEqual(same, key);
  assert.equal(same.uuid, key.uuid);
  assert.equal(await source.isRemote(key), true);

  const moved = await source.transferRef(key, target);
  assert.ok(moved instanceof m.RegistryKey);
  assert.notEqual(moved, key);
  assert.equal(moved.uuid, key.uuid);
  assert.deepEqual(await target.getRemote(key), descriptor('moved'));
  assert.equal(await source.isRemote(key), false);
  assert.equal(await source.getRemote(key), null);

  await assert.rejects(source.transferRef(key, target), { message: notFound(key) });
  await assert.rejects(source.transferRef(key, source), { message: notFound(key) });
  assert.deepEqual(await target.getRemote(key), descriptor('moved'));
});

test('capacity: the 10,001st remote entry is refused, replacing one is not; a full registry refuses clones and transfers', async () => {
  const registry = new m.SessionRefRegistry();
  const keys = Array.from({ length: 10000 }, () => new m.RegistryKey());
  await Promise.all(keys.map((key) => registry.insertRemote(key, descriptor())));
  await assert.rejects(registry.insertRemote(new m.RegistryKey(), descriptor()), { message: CAPACITY });
  await registry.insertRemote(keys[0], descriptor('replaced'));
  assert.equal((await registry.getRemote(keys[0])).typeTag, 'replaced');
  assert.equal((await registry.remoteEntries()).length, 10000);

  // Every kind of entry counts here: a clone is refused until one entry goes.
  await assert.rejects(registry.cloneRef(keys[1]), { message: CAPACITY });
  await assert.rejects(registry.cloneRef(new m.RegistryKey()), { message: /not found in source registry$/ });
  const other = new m.SessionRefRegistry();
  await other.insertRemote(keys[1], descriptor('incoming'));
  await assert.rejects(other.transferRef(keys[1], registry), { message: CAPACITY });
  assert.equal(await other.isRemote(keys[1]), true);
  assert.equal((await registry.getRemote(keys[1])).typeTag, 't');

  assert.equal(await registry.remove(keys[2]), false);
  const clone = await registry.cloneRef(keys[1]);
  assert.equal(await registry.lifetimeOf(clone), 'UntilContextDrop');
  assert.equal(await registry.drain(), 10000);
});

test('the objects a registry call pins are let go once it settles, and when it throws', async () => {
  let created = 0;
  let finalized = 0;
  const watch = new FinalizationRegistry(() => { finalized++; });
  const track = (o) => { created++; watch.register(o, null); return o; };

  // The calls are made in a function of their own, so that no frame of the test holds on to them.
  const round = async () => {
    const calls = [];
    for (let i = 0; i < 300; i++) {
      const source = track(new m.SessionRefRegistry());
      const key = track(new m.RegistryKey());
      await source.insertRemote(key, descriptor());
      calls.push(source.transferRef(key, track(new m.SessionRefRegistry())));
      calls.push(source.has(track(new m.RegistryKey())));
      assert.throws(() => source.insertRemote(track(new m.RegistryKey()), { originNodeId: 'n' }));
    }
    await Promise.all(calls);
  };
  await round();
  await round();
  await collectGarbage();
  await eventually(() => finalized >= created - 2, 10000);
});

test('session values: overlapping sets of one name leave one entry, a set never loses the value a name holds', async () => {
  await inStep(async (ctx) => {
    for (let i = 0; i < 50; i++) {
      const name = `n${i % 5}`;
      await Promise.all([ctx.session.set(name, i), ctx.session.set(name, -i), ctx.session.set(name, { i })]);
    }
    for (let i = 0; i < 5; i++) assert.ok(await ctx.session.has(`n${i}`));
    await ctx.session.set('keep', 'old');
    // Five names and 'keep': nothing else is left in the registry.
    assert.equal(await freeEntries(ctx), 10000 - 6);

    // The registry is full. Setting a bound name again takes no new entry, so neither other sets
    // of it nor inserts racing with it can take the name's place; a new name is refused and
    // stays unbound.
    for (let round = 0; round < 20; round++) {
      const outcomes = await Promise.allSettled([
        ctx.session.set('keep', 'a'),
        ctx.insertSessionRefSerializable('t', Buffer.alloc(0)),
        ctx.session.set('keep', 'b'),
        ctx.insertSessionRefSerializable('t', Buffer.alloc(0)),
        ctx.session.set('keep', 'new'),
      ]);
      assert.deepEqual(outcomes.map((o) => o.status), ['fulfilled', 'rejected', 'fulfilled', 'rejected', 'fulfilled']);
      assert.equal(outcomes[1].reason.message, CAPACITY);
    }
    assert.ok(['a', 'b', 'new'].includes(await ctx.session.get('keep')));
    await ctx.session.set('keep', 'new');
    await assert.rejects(ctx.session.set('fresh', 1), {
      message: 'session ref registry capacity exceeded in set_object: CapacityExceeded { cap: 10000 }',
    });
    assert.equal(await ctx.session.has('fresh'), false);
    assert.equal(await ctx.session.get('keep'), 'new');
    await ctx.session.remove('keep');
    assert.equal(await ctx.session.get('keep', 'gone'), 'gone');
    await ctx.session.set('fresh', 2); // the place 'keep' had
    assert.equal(await ctx.session.get('fresh'), 2);
  });
});
