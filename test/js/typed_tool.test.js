'use strict';
// Typed tools: one immutable value per tool, its handler held weakly.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('./helpers');

const { TypedTool, typedToolSimple } = require(addonPath);

const stringError = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

const NOT_A_FUNCTION = ['InvalidArg', 'Create threadsafe function in ThreadsafeFunction::create failed'];

const schema = { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] };
const handler = (name, args) => `${name}:${args.city}`;

const read = (tool) => ({ name: tool.name, description: tool.description, parameters: tool.parameters, isExit: tool.isExit });

test('the constructor and typedToolSimple build the same tool from the same arguments', () => {
  const rows = [
    ['get_weather', 'weather by city', schema],
    ['', '', null],
    ['n', 'd', [1, 'two', { three: 3.5 }]],
    ['n', 'd', 'not a schema'],
  ];
  for (const [name, description, parameters] of rows) {
    const made = new TypedTool(name, description, parameters, handler);
    const simple = typedToolSimple(name, description, parameters, handler);
    assert.ok(made instanceof TypedTool);
    assert.ok(simple instanceof TypedTool);
    assert.deepEqual(read(made), { name, description, parameters, isExit: false });
    assert.deepEqual(read(simple), read(made));
  }
});

test('parameters is a fresh value on every read, so changing one read changes nothing', () => {
  const tool = typedToolSimple('t', 'd', schema, handler);
  const first = tool.parameters;
  const second = tool.parameters;
  assert.notEqual(first, second);
  assert.deepEqual(first, second);
  first.properties.city.type = 'number';
  assert.deepEqual(tool.parameters, schema);
});

test('exitTool returns a marked or unmarked copy and leaves the tool as it was', () => {
  const tool = new TypedTool('finish', 'ends the run', schema, handler);
  const marked = tool.exitTool(true);
  assert.ok(marked instanceof TypedTool);
  assert.notEqual(marked, tool);
  assert.deepEqual(read(marked), { ...read(tool), isExit: true });
  assert.equal(tool.isExit, false);
  const unmarked = marked.exitTool(false);
  assert.deepEqual(read(unmarked), read(tool));
  assert.equal(marked.isExit, true);
});

test('the getters are accessors without setters', () => {
  const tool = typedToolSimple('t', 'd', {}, handler);
  for (const key of ['name', 'description', 'parameters', 'isExit']) {
    assert.throws(() => { 'use strict'; tool[key] = 'x'; }, TypeError, key);
  }
  assert.deepEqual(read(tool), { name: 't', description: 'd', parameters: {}, isExit: false });
});

test('bad arguments are refused in argument order and make no tool', () => {
  const makers = [['constructor', (...a) => new TypedTool(...a)], ['typedToolSimple', typedToolSimple]];
  const rows = [
    [[5, 'd', {}, handler], 'StringExpected', stringError('Number 5 ')],
    [['n', undefined, {}, handler], 'StringExpected', stringError('Undefined')],
    [[5, 6, undefined, 'not a function'], 'StringExpected', stringError('Number 5 ')],
    [['n', 'd', undefined, handler], 'InvalidArg', 'undefined cannot be represented as a JsonValue'],
    [['n', 'd', {}, 'not a function'], ...NOT_A_FUNCTION],
    [['n', 'd', {}], ...NOT_A_FUNCTION],
  ];
  for (const [label, make] of makers) {
    for (const [args, code, message] of rows) {
      assert.throws(() => make(...args), (e) => e.code === code && e.message === message, `${label} ${args}`);
    }
  }
  fails(() => TypedTool('n', 'd', {}, handler), 'GenericFailure',
    "Class constructor TypedTool cannot be invoked without 'new'");
});

test('exitTool needs a boolean', () => {
  const tool = typedToolSimple('t', 'd', {}, handler);
  for (const value of [undefined, 1, 'true']) {
    fails(() => tool.exitTool(value), 'BooleanExpected', 'Failed to convert napi value into rust type `bool`');
  }
  // Methods check their receiver before the call reaches the tool.
  assert.throws(() => TypedTool.prototype.exitTool.call({}, true), { name: 'TypeError', message: 'Illegal invocation' });
});

test('a process whose only live values are typed tools exits', () => {
  const script = `
    const { typedToolSimple, TypedTool } = require(${JSON.stringify(addonPath)});
    globalThis.kept = [
      typedToolSimple('a', 'b', {}, () => 1),
      new TypedTool('c', 'd', {}, async () => 2).exitTool(true),
    ];
    console.log('made', globalThis.kept.length);
  `;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(result.error, undefined);
  assert.equal(result.signal, null);
  assert.equal(result.stdout, 'made 2\n');
  assert.equal(result.status, 0, result.stderr);
});
