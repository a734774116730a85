'use strict';
// The step registry as JavaScript sees it: a read-only view of the process-wide registry, which
// nothing in this module fills.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');

const { StepDeserializerRegistry, lookupStepBuilder, registerStepBuilder, registeredStepIds } = require(addonPath);

test('registerStepBuilder declines; lookups and listings answer for the empty registry', () => {
  for (const id of ['step.a', '', 'ünïcode']) {
    assert.equal(registerStepBuilder(id), false, id);
    assert.equal(lookupStepBuilder(id), false, id);
  }
  const ids = registeredStepIds();
  assert.deepEqual(ids, []);
  assert.notEqual(registeredStepIds(), ids);
  for (const fn of [registerStepBuilder, lookupStepBuilder]) {
    assert.throws(() => fn(1), { code: 'StringExpected' }, fn.name);
    assert.throws(() => fn(), { code: 'StringExpected' }, fn.name);
  }
  assert.deepEqual([lookupStepBuilder.name, registerStepBuilder.name, registeredStepIds.name],
    ['lookupStepBuilder', 'registerStepBuilder', 'registeredStepIds']);
});

test('every StepDeserializerRegistry answers for the same registry', () => {
  const made = new StepDeserializerRegistry();
  const global = StepDeserializerRegistry.global();
  assert.notEqual(StepDeserializerRegistry.global(), global);
  assert.ok(global instanceof StepDeserializerRegistry);
  for (const registry of [made, global]) {
    assert.deepEqual([registry.len(), registry.isEmpty(), registry.stepIds(), registry.has(''), registry.has('a')],
      [0, true, [], false, false]);
  }
  assert.throws(() => made.has(5), { code: 'StringExpected' });
  assert.throws(() => StepDeserializerRegistry(), { message: "Class constructor StepDeserializerRegistry cannot be invoked without 'new'" });
  class Mine extends StepDeserializerRegistry {}
  assert.ok(Mine.global() instanceof Mine);
});
