'use strict';
// Classes whose instances own native values: constructors, static factories, finalizers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath, collectGarbage, eventually } = require('./helpers');

const t = require(testAddonPath);

test('instances made by new and by static factories are finalized once each', async () => {
  await collectGarbage();
  const finalizedBefore = t.finalizedCount();
  const wrappedBefore = t.wrappedInstanceCount();
  const k = 50;
  (() => {
    const kept = [];
    for (let i = 0; i < k; i++) {
      kept.push(new t.TestThing(`n${i}`), t.TestThing.create(`f${i}`), t.nativeThing(`x${i}`));
    }
    assert.equal(t.wrappedInstanceCount(), wrappedBefore + 3 * k);
    assert.equal(kept[0].label, 'n0');
    assert.equal(kept[1].label, 'made:f0');
    assert.equal(kept[2].label, 'native:x0');
  })();
  await eventually(() => t.finalizedCount() === finalizedBefore + 3 * k);
  assert.equal(t.wrappedInstanceCount(), wrappedBefore);
});

test('a static factory called on a subclass returns a subclass instance', async () => {
  let constructed = 0;
  class Sub extends t.TestThing {
    constructor(...args) {
      super(...args);
      constructed++;
    }
  }
  const made = Sub.create('s');
  assert.ok(made instanceof Sub);
  assert.equal(made.label, 'made:s');
  assert.equal(constructed, 1);

  const later = await Sub.createAsync('a');
  assert.ok(later instanceof Sub);
  assert.equal(later.label, 'async:a');
  assert.equal(constructed, 2);
});

test('a factory whose class constructor throws rethrows that exception', async () => {
  await collectGarbage();
  const before = t.finalizedCount();
  const boom = new Error('constructor refused');
  class Refusing extends t.TestThing {
    constructor() {
      throw boom;
    }
  }
  assert.throws(() => Refusing.create('x'), (e) => e === boom);
  // The native value that was never wrapped is dropped, not leaked into an instance.
  assert.equal(t.finalizedCount(), before + 1);
});

test('an asynchronous factory whose class constructor throws rejects with that exception', async () => {
  const boom = new Error('refused later');
  class Refusing extends t.TestThing {
    constructor() {
      super();
      throw boom;
    }
  }
  await assert.rejects(Refusing.createAsync('x'), (e) => e === boom);
});

test('a factory detached from its class fails to create an instance', () => {
  const detached = t.TestThing.create;
  assert.throws(() => detached('x'), /Failed to create instance of class `TestThing`|not a constructor/);
});

test('a class without a constructor refuses new but hands out instances', () => {
  assert.throws(() => new t.NoCtorThing(), { message: 'Class contains no `constructor`, can not new it!' });
  const a = t.NoCtorThing.make();
  const b = t.NoCtorThing.make();
  assert.ok(a instanceof t.NoCtorThing);
  assert.equal(b.serial, a.serial + 1);
});

test('a class constructor refuses calls without new', () => {
  assert.throws(() => t.TestThing('x'), /without 'new'/);
});

test('methods refuse receivers of another class', () => {
  assert.throws(() => t.unwrapLabel(t.NoCtorThing.make()), {
    code: 'InvalidArg',
    message: 'Failed to recover `JsTestThing` type from napi value',
  });
  assert.throws(() => t.unwrapLabel({}), { message: 'Failed to recover `JsTestThing` type from napi value' });
  const getter = Object.getOwnPropertyDescriptor(t.TestThing.prototype, 'label').get;
  assert.throws(() => getter.call(t.NoCtorThing.make()), /Failed to recover `JsTestThing`/);
});

test('member blocks merge and static members are neither enumerable nor writable', () => {
  assert.equal(typeof t.TestThing.create, 'function');
  assert.equal(typeof t.TestThing.createAsync, 'function');
  assert.deepEqual(Object.keys(t.TestThing), []);
  const create = Object.getOwnPropertyDescriptor(t.TestThing, 'create');
  assert.equal(create.enumerable, false);
  assert.equal(create.writable, false);
  assert.equal(create.configurable, false);
  const label = Object.getOwnPropertyDescriptor(t.TestThing.prototype, 'label');
  assert.equal(label.enumerable, true);
  assert.equal(label.configurable, true);
  assert.equal(typeof label.get, 'function');
});

test('an asynchronous factory keeps its class alive until it settles', async () => {
  const pending = (() => {
    class Temporary extends t.TestThing {}
    return Temporary.createAsync('kept');
  })();
  await collectGarbage();
  const made = await pending;
  assert.equal(made.constructor.name, 'Temporary');
  assert.equal(made.label, 'async:kept');
});
