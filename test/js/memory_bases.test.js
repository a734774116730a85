'use strict';
// The abstract memory bases MemoryStore and MemoryBackend: their native defaults, reached when a
// subclass does not define a member, and how they convert arguments before rejecting.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');

const { MemoryStore, MemoryBackend } = require(addonPath);

// A plain Error with code GenericFailure, none of the module's error classes.
function isFailure(message) {
  return (error) => {
    assert.equal(Object.getPrototypeOf(error), Error.prototype);
    assert.equal(error.message, message);
    assert.equal(error.code, 'GenericFailure');
    return true;
  };
}
const mustOverride = (member) => isFailure(`subclass must override ${member}()`);

test('every default rejects naming its member, once its arguments have converted', async () => {
  class Partial extends MemoryBackend {
    async get() { return null; }
  }
  const store = new MemoryStore(1, 2);
  const backend = new MemoryBackend('ignored');
  const rows = [
    [store, 'add', [[]]],
    [store, 'add', [[{ id: 'a', text: 't', metadata: null }, 'x', 3, [true]]]],
    [store, 'get', ['id']],
    [store, 'len', []],
    [store, 'delete', ['id']],
    [store, 'search', ['query', 5]],
    [store, 'search', ['query', 0, null]],
    [store, 'searchLocal', ['query', 5, { tag: 'x', nested: { n: 1 } }]],
    [backend, 'put', [{ id: 'a', bands: [] }]],
    [backend, 'put', [null]],
    [backend, 'get', ['id']],
    [backend, 'delete', ['id']],
    [backend, 'list', []],
    [backend, 'len', []],
    [backend, 'searchByBands', [[], 10]],
    [backend, 'searchByBands', [['b0', 'b1'], 0, 'extra arguments are ignored']],
    // A subclass that overrides one member still reaches every other default.
    ...['put', 'delete', 'list', 'len', 'searchByBands'].map((member) =>
      [new Partial(), member, member === 'searchByBands' ? [['b'], 1] : ['x']]),
  ];
  for (const [instance, member, args] of rows) {
    const promise = instance[member](...args);
    assert.ok(promise instanceof Promise, member);
    await assert.rejects(promise, mustOverride(member));
  }
  await assert.rejects(store.isEmpty(), isFailure('subclass must override isEmpty() (or override len())'));
});

test('a bad argument throws at once, and no promise is made', () => {
  const store = new MemoryStore();
  const backend = new MemoryBackend();
  const rows = [
    [store, 'add', ['not an array'], { message: 'Failed to get Array length' }],
    [store, 'add', [[{ ok: 1 }, undefined]], { message: 'undefined cannot be represented as a JsonValue' }],
    [store, 'add', [[() => 1]], { message: 'JS functions cannot be represented as a JsonValue' }],
    [store, 'add', [[NaN]], { code: 'InvalidArg' }],
    [store, 'get', [42], { code: 'StringExpected' }],
    [store, 'delete', [{}], { code: 'StringExpected' }],
    [store, 'search', ['query'], { code: 'NumberExpected', message: /`u32`/ }],
    [store, 'search', ['query', '5'], { code: 'NumberExpected' }],
    [store, 'search', [5, 5], { code: 'StringExpected' }],
    [store, 'search', ['query', 5, Infinity], { code: 'InvalidArg' }],
    [store, 'searchLocal', ['query'], { code: 'NumberExpected' }],
    [store, 'searchLocal', ['query', 5, { f: () => 1 }], { message: 'JS functions cannot be represented as a JsonValue' }],
    [backend, 'put', [], { message: 'undefined cannot be represented as a JsonValue' }],
    [backend, 'put', [NaN], { code: 'InvalidArg' }],
    [backend, 'get', [42], { code: 'StringExpected' }],
    [backend, 'delete', [null], { code: 'StringExpected' }],
    [backend, 'searchByBands', ['b0', 10], { message: 'Failed to get Array length' }],
    [backend, 'searchByBands', [['b0', 1], 10], { code: 'StringExpected' }],
    [backend, 'searchByBands', [[], undefined], { code: 'NumberExpected' }],
  ];
  for (const [instance, member, args, expected] of rows) {
    assert.throws(() => instance[member](...args), expected, `${member}(${args.length} arguments)`);
  }
  // The first bad argument is the one reported.
  assert.throws(() => store.search(1, 'x', NaN), { code: 'StringExpected' });
});

test('isEmpty rejects without consulting len, and MemoryBackend has no isEmpty', async () => {
  let lenCalls = 0;
  class Counted extends MemoryStore {
    async len() { lenCalls += 1; return 0; }
  }
  const counted = new Counted();
  assert.equal(await counted.len(), 0);
  await assert.rejects(counted.isEmpty(), isFailure('subclass must override isEmpty() (or override len())'));
  assert.equal(lenCalls, 1);

  assert.equal(new MemoryBackend().isEmpty, undefined);
  assert.equal('isEmpty' in MemoryBackend.prototype, false);

  // list does not stand in for len either.
  class Listing extends MemoryBackend {
    async list() { return []; }
  }
  await assert.rejects(new Listing().len(), mustOverride('len'));
});

test('a subclass runs as plain JavaScript and reaches the defaults only through super', async () => {
  const entries = new Map();
  class MapStore extends MemoryStore {
    constructor(label) {
      super(label, 'more');
      this.label = label;
    }
    add(list) { for (const e of list) entries.set(e.id, e); return list.map((e) => e.id); }
    get(id) { return entries.get(id) ?? super.get(id); }
    len() { return entries.size; }
    isEmpty() { return entries.size === 0; }
    delete(id) { return entries.delete(id); }
    // Nothing converts a subclass's arguments: a missing limit and a function are fine here.
    search(query, limit, filter) { return [query, limit, typeof filter]; }
    searchLocal() { return 'local'; }
  }
  const store = new MapStore('mine');
  assert.equal(store.label, 'mine');
  assert.ok(store instanceof MemoryStore);
  assert.equal(store.isEmpty(), true);
  assert.deepEqual(store.add([{ id: 'a', text: 'one' }]), ['a']);
  assert.equal(store.len(), 1);
  assert.deepEqual(store.search(7, undefined, () => 1), [7, undefined, 'function']);
  assert.equal(store.searchLocal(), 'local');
  assert.equal(store.delete('a'), true);
  await assert.rejects(store.get('gone'), mustOverride('get'));

  class Overriding extends MemoryBackend {
    put(entry) { return super.put(entry); }
    searchByBands() { throw new RangeError('own failure'); }
  }
  const backend = new Overriding();
  await assert.rejects(backend.put({ id: 'x' }), mustOverride('put'));
  assert.throws(() => backend.put(NaN), { code: 'InvalidArg' });
  assert.throws(() => backend.searchByBands(), RangeError);
});

test('members refuse receivers that their class did not build', () => {
  const rows = [
    [MemoryStore.prototype.get, {}, ['x']],
    [MemoryStore.prototype.len, new MemoryBackend(), []],
    [MemoryBackend.prototype.len, new MemoryStore(), []],
    [MemoryBackend.prototype.put, Object.create(MemoryBackend.prototype), [{}]],
  ];
  for (const [member, receiver, args] of rows) {
    assert.throws(() => member.call(receiver, ...args), { name: 'TypeError', message: 'Illegal invocation' });
  }
  assert.throws(() => MemoryStore(), /cannot be invoked without 'new'/);
  assert.throws(() => MemoryBackend(), /cannot be invoked without 'new'/);
});
