'use strict';
// Tool definitions read from arrays of plain objects, and tool results written for JavaScript
// (both through the test addon until their callers exist).
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

const stringError = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;
const readers = [['readToolDefinitions', 'JsToolDefinition'], ['readToolDefs', 'JsToolDef']];

test('tool definition lists keep every element in order, whatever its schema', () => {
  const handler = () => 'never called';
  const list = [
    { name: 'search', description: 'finds', parameters: { type: 'object', properties: { q: { type: 'string' } } } },
    { name: 'search', description: '', parameters: null, handler },
    { name: '', description: 'd', parameters: [1, 'two', false] },
  ];
  for (const [reader] of readers) {
    assert.deepEqual(t[reader]([]), []);
    assert.deepEqual(t[reader](list), list.map(({ name, description, parameters }) => ({ name, description, parameters })));
  }
});

test('tool definition lists report the first bad element with their own record name', () => {
  const ok = { name: 'n', description: 'd', parameters: {} };
  for (const [reader, record] of readers) {
    const rows = [
      [{ name: 'n', description: 'd' }, 'InvalidArg', 'Missing field `parameters`'],
      [{ ...ok, parameters: undefined }, 'InvalidArg', 'Missing field `parameters`'],
      [{ description: 'd', parameters: {} }, 'InvalidArg', 'Missing field `name`'],
      [{ name: 'n', parameters: {} }, 'InvalidArg', 'Missing field `description`'],
      [{ ...ok, name: null }, 'StringExpected', `${stringError('Null')} on ${record}.name`],
      [{ ...ok, description: 7 }, 'StringExpected', `${stringError('Number 7 ')} on ${record}.description`],
      [{ ...ok, parameters: { bad: NaN } }, 'InvalidArg',
        `Failed to convert js number to JsonValue::Number on ${record}.parameters`],
      [{ ...ok, parameters: { f() {} } }, 'InvalidArg',
        `JS functions cannot be represented as a JsonValue on ${record}.parameters`],
      // Keys are read in order: the name decides before the description.
      [{ name: 1, parameters: {} }, 'StringExpected', `${stringError('Number 1 ')} on ${record}.name`],
    ];
    for (const [element, code, message] of rows) fails(() => t[reader]([ok, element, ok]), code, message);
    for (const notArray of [{}, 'abc', { length: 1, 0: ok }, undefined]) {
      fails(() => t[reader](notArray), 'ArrayExpected', 'Failed to get Array length');
    }
  }
});

test('a sparse array claiming 2^32 - 1 elements fails at its first element without reserving room', () => {
  for (const [reader] of readers) {
    const sparse = [];
    sparse.length = 2 ** 32 - 1;
    // The error of index 0 read on its own: reading a property of undefined.
    let expected;
    assert.throws(() => t[reader]([undefined]), (error) => {
      expected = error;
      return error.code === 'ObjectExpected';
    });
    const before = process.memoryUsage().rss;
    assert.throws(() => t[reader](sparse), (error) => {
      assert.equal(error.constructor, expected.constructor);
      assert.equal(error.message, expected.message);
      return true;
    });
    // Room for every claimed element would be hundreds of gigabytes.
    assert.ok(process.memoryUsage().rss - before < 64 * 1024 * 1024, 'memory stayed flat');
    const holey = [{ name: 'n', description: 'd', parameters: {} }];
    holey.length = 2 ** 32 - 1;
    assert.throws(() => t[reader](holey), { message: expected.message });
  }
});

test('a message without tool result gives null; without override only data', () => {
  assert.equal(t.toolOutput(null), null);
  assert.equal(t.toolOutput(undefined), null);
  const plain = t.toolOutput({ data: { rows: [1, 2] } });
  assert.deepEqual(plain, { data: { rows: [1, 2] } });
  assert.deepEqual(Object.keys(plain), ['data']);
  assert.deepEqual(t.toolOutput({ data: null }), { data: null });
});

test('override payloads carry exactly the keys of their kind', () => {
  const rows = [
    ['empty text', { kind: 'text', text: '' }, { kind: 'text', text: '' }],
    ['json null', { kind: 'json', value: null }, { kind: 'json', value: null }],
    ['json object', { kind: 'json', value: { b: [1, 'x'], a: 2.5 } }, { kind: 'json', value: { a: 2.5, b: [1, 'x'] } }],
    ['no parts', { kind: 'parts', parts: [] }, { kind: 'parts', parts: [] }],
    ['raw for gemini', { kind: 'provider_raw', provider: 'gemini', value: { x: 1 } },
      { kind: 'provider_raw', value: { x: 1 }, provider: 'gemini' }],
    ['raw for openai_compat', { kind: 'provider_raw', provider: 'openai_compat', value: 'v' },
      { kind: 'provider_raw', value: 'v', provider: 'openai_compat' }],
  ];
  for (const [name, payload, expected] of rows) {
    const output = t.toolOutput({ data: 'd', override: JSON.stringify(payload) });
    assert.deepEqual(Object.keys(output), ['data', 'llmOverride'], name);
    assert.deepEqual(output.llmOverride, expected, name);
    assert.deepEqual(Object.keys(output.llmOverride), Object.keys(expected), name);
  }
});

test('override parts are written in the object form that content parts are read in', () => {
  const parts = [
    [{ type: 'text', text: 'hello' }, { partType: 'text', text: 'hello' }],
    [{ type: 'image', source: { type: 'url', url: 'https://x/a.png' }, media_type: 'image/png' },
      { partType: 'image', image: { source: { sourceType: 'url', url: 'https://x/a.png' }, mediaType: 'image/png' } }],
    [{ type: 'image', source: { type: 'handle', handle: { id: 'h1', kind: 'three_d_model', mime_type: 'model/gltf' } } },
      { partType: 'image', image: { source: { sourceType: 'handle', handleId: 'h1', handleKind: 'three_d_model' } } }],
    [{ type: 'file', source: { type: 'base64', data: 'QQ==' }, media_type: 'text/plain', filename: 'a.txt' },
      { partType: 'file', file: { source: { sourceType: 'base64', data: 'QQ==' }, mediaType: 'text/plain',
        filename: 'a.txt' } }],
    [{ type: 'file', source: { type: 'url', url: 'u' }, media_type: '' },
      { partType: 'file', file: { source: { sourceType: 'url', url: 'u' }, mediaType: '' } }],
    [{ type: 'audio', source: { type: 'file', path: '/tmp/a.wav' }, duration_seconds: 0.5 },
      { partType: 'audio', audio: { source: { sourceType: 'file', url: '/tmp/a.wav' }, durationSeconds: 0.5 } }],
    [{ type: 'video', source: { type: 'provider_file', provider: 'anthropic', id: 'f1' }, media_type: 'video/mp4' },
      { partType: 'video', video: { source: { sourceType: 'providerFile', provider: 'anthropic', id: 'f1' },
        mediaType: 'video/mp4' } }],
  ];
  const output = t.toolOutput({ data: 1, override: JSON.stringify({ kind: 'parts', parts: parts.map(([native]) => native) }) });
  const written = output.llmOverride.parts;
  assert.equal(written.length, parts.length);
  parts.forEach(([native, expected], i) => {
    assert.deepEqual(written[i], expected, native.type);
    // Keys in their written order: the part type first, a medium's source first.
    assert.deepEqual(JSON.stringify(written[i]), JSON.stringify(expected), native.type);
  });
});
