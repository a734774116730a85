'use strict';
// The module's JavaScript surface exactly as registered: the exports in order, the classes with
// their members (kinds and attributes), then the error classes. Each area adds its part here.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');
const errorClasses = require('./fixtures/error_classes');

const vornek = require(addonPath);

// Each area's expected part, in load order (test/js/fixtures/surface/<area>.js).
const areas = ['model_cache', 'controlplane', 'vc', 'core', 'peer', 'agent', 'music', 'types', 'content', 'manager', 'training_data', 'persist', 'pipeline', 'workflow', 'providers', 'telemetry'].map((area) => require(`./fixtures/surface/${area}`));

// Exports (functions, enumeration objects, constants) in registration order: the model cache and
// the control plane register before `version`, every other area after it.
const [modelCache, controlplane, ...laterAreas] = areas;
const expectedExports = [...modelCache.exports, ...controlplane.exports, 'version',
  ...laterAreas.flatMap((area) => area.exports)];

// Classes: name -> members as [name, kind], kind one of 'method', 'static', 'getter', 'setter',
// 'accessor'; a class listed with a 'constructor' member can be constructed with new.
const expectedClasses = Object.assign({}, ...areas.map((area) => area.classes));

test('the exports come in registration order, then the classes, then the error classes', () => {
  const names = Object.getOwnPropertyNames(vornek);
  const classNames = Object.keys(expectedClasses);
  assert.deepEqual(names.slice(0, expectedExports.length), expectedExports);
  assert.deepEqual(new Set(names.slice(expectedExports.length, expectedExports.length + classNames.length)),
    new Set(classNames));
  // The model cache's two classes are the module's first registrations.
  assert.deepEqual(names.slice(expectedExports.length, expectedExports.length + 2), ['ModelCache', 'ProgressCallback']);
  assert.deepEqual(names.slice(expectedExports.length + classNames.length), errorClasses.map(([name]) => name));
});

test('every class has exactly its registered members', () => {
  for (const [className, members] of Object.entries(expectedClasses)) {
    const cls = vornek[className];
    const seen = [];
    for (const key of Object.getOwnPropertyNames(cls.prototype)) {
      if (key === 'constructor') continue;
      const d = Object.getOwnPropertyDescriptor(cls.prototype, key);
      assert.equal(d.enumerable && d.configurable, true, `${className}.${key} attributes`);
      const kind = d.get && d.set ? 'accessor' : d.get ? 'getter' : d.set ? 'setter' : 'method';
      seen.push([key, kind]);
    }
    for (const key of Object.getOwnPropertyNames(cls)) {
      // Functions made by Node-API also own the legacy `arguments` and `caller` properties.
      if (['length', 'name', 'prototype', 'arguments', 'caller'].includes(key)) continue;
      const d = Object.getOwnPropertyDescriptor(cls, key);
      assert.equal(d.enumerable || d.writable || d.configurable, false, `${className}.${key} is static`);
      seen.push([key, 'static']);
    }
    // Instance members stand on the prototype and static ones on the class, each in block order.
    const expected = members.filter(([name]) => name !== 'constructor');
    const byPlace = (list, statics) => list.filter(([, kind]) => (kind === 'static') === statics);
    assert.deepEqual(byPlace(seen, false), byPlace(expected, false), className);
    assert.deepEqual(byPlace(seen, true), byPlace(expected, true), className);
    const constructible = members.some(([name]) => name === 'constructor');
    if (!constructible) {
      assert.throws(() => new cls(), { message: 'Class contains no `constructor`, can not new it!' });
    }
  }
});
