'use strict';
// Value conversions between JavaScript and native code: numbers, text, functions, JSON values,
// objects, lists and maps, optional fields, buffers, typed arrays and BigInt.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { testAddonPath, collectGarbage, eventually } = require('./helpers');

const t = require(testAddonPath);

// A binding error: a plain Error with the status name as code and the reason as message.
function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(Object.getPrototypeOf(error), Error.prototype, `not a plain Error: ${error}`);
    assert.equal(error.code, code);
    if (message instanceof RegExp) assert.match(error.message, message);
    else assert.equal(error.message, message);
    return true;
  });
}

const stringError = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;
const nested = (depth, leaf, wrap) => {
  let value = leaf;
  for (let i = 0; i < depth; i++) value = wrap(value);
  return value;
};
const depthOf = (value) => {
  let depth = 0;
  for (; Array.isArray(value); value = value[0]) depth++;
  return depth;
};

// ---------------------------------------------------------------------------------------------
// Numbers and booleans

test('numbers are read with the getter of their native type', () => {
  const rows = [
    ['f64', 1.5, 1.5],
    ['f64', -0, -0],
    ['i32', 1.9, 1],
    ['i32', -1.9, -1],
    ['i32', 2 ** 31, -(2 ** 31)], // wraps modulo 2^32
    ['u32', 4294967295, 4294967295],
    ['u32', -1, 4294967295],
    ['i64', 2 ** 53, '9007199254740992'],
    ['i64', -(2 ** 60), '-1152921504606846976'],
    ['u16', 65535, 65535],
    ['u16', 0, 0],
    ['bool', true, true],
    ['bool', false, false],
  ];
  for (const [kind, input, expected] of rows) {
    assert.ok(Object.is(t.convert(kind, input), expected), `${kind} of ${input}`);
  }
});

test('a number of the wrong type names the value type and the native type', () => {
  const rows = [
    ['f64', 'x', 'String', 'f64'],
    ['f64', 5n, 'BigInt', 'f64'],
    ['i32', null, 'Null', 'i32'],
    ['i32', Symbol('s'), 'Symbol', 'i32'],
    ['i64', undefined, 'Undefined', 'i64'],
    ['u32', {}, 'Object', 'u32'],
    ['u16', 'x', 'String', 'u16'],
  ];
  for (const [kind, input, typeName, rustType] of rows) {
    fails(() => t.convert(kind, input), 'NumberExpected',
      `Failed to convert napi value ${typeName} into rust type \`${rustType}\``);
  }
});

test('u16 rejects numbers above 65535, including negatives read modulo 2^32', () => {
  for (const n of [65536, 4294967295, -1]) {
    fails(() => t.convert('u16', n), 'GenericFailure', 'Failed to convert u32 to u16');
  }
});

test('a boolean of the wrong type fails without naming a type', () => {
  for (const v of [1, null, 'true', undefined]) {
    fails(() => t.convert('bool', v), 'BooleanExpected', 'Failed to convert napi value into rust type `bool`');
  }
});

// ---------------------------------------------------------------------------------------------
// Text

test('text comes back byte for byte', () => {
  const long = 'ab\u00e9\u{1F600}'.repeat(1 << 16);
  for (const s of ['', 'a\0b', '\0', 'h\u00e9llo \u{1F600} \u4e2d', long]) {
    assert.equal(t.convert('string', s), s);
  }
  // Around the length a short text is read in one call: a character of two, three or four
  // bytes that would straddle the end of that read must still come back whole.
  for (let ascii = 240; ascii <= 256; ascii++) {
    for (const tail of ['\u00e9', '\u4e2d', '\u{1F600}', '\u00e9x', '\u{1F600}\u{1F600}']) {
      const s = 'a'.repeat(ascii) + tail;
      assert.equal(t.convert('string', s), s, `${ascii} + ${JSON.stringify(tail)}`);
    }
  }
});

test('a value that is not a string is described in the error', () => {
  const anonymous = (() => () => {})();
  const rows = [
    [42, 'Number 42 '],
    [-1.5, 'Number -1.5 '],
    [true, 'Boolean true '],
    [10n, 'BigInt 10 '],
    [undefined, 'Undefined'],
    [null, 'Null'],
    [Symbol('s'), 'Symbol'],
    [{}, 'Object {}'],
    [[1, 2], 'Object [1,2]'],
    [{ a: 'x', b: [null] }, 'Object {"a":"x","b":[null]}'],
    [function foo() {}, 'function foo(..) '],
    [anonymous, 'function anonymous(..) '],
    [class Widget {}, 'function Widget(..) '],
  ];
  for (const [value, desc] of rows) {
    assert.equal(t.describe(value), desc);
    fails(() => t.convert('string', value), 'StringExpected', stringError(desc));
  }
  assert.equal(t.describe('text'), 'String');
});

test('describing an object that JSON.stringify cannot write gives that failure instead', () => {
  const cyclic = {};
  cyclic.self = cyclic;
  let expected;
  try {
    JSON.stringify(cyclic);
  } catch (error) {
    expected = error;
  }
  assert.throws(() => t.convert('string', cyclic), (error) => {
    assert.ok(error instanceof TypeError);
    assert.equal(error.message, expected.message);
    return true;
  });
  assert.throws(() => t.convert('string', { big: 1n }), TypeError);

  // The exception is the error: an Error object comes back as itself, a thrown string as its text.
  const thrown = new RangeError('from toJSON');
  assert.throws(() => t.convert('string', { toJSON() { throw thrown; } }), (error) => error === thrown);
  fails(() => t.convert('string', { toJSON() { throw 'boom'; } }), 'GenericFailure', 'boom');

  // JSON.stringify returning undefined: the failure of reading that undefined as text.
  fails(() => t.convert('string', { toJSON() {} }), 'StringExpected', stringError('Undefined'));

  // A function name that is not text fails on the name.
  class Named { static name() {} }
  fails(() => t.describe(Named), 'StringExpected', stringError('function name(..) '));

  // No exception is left pending: the next call works.
  assert.equal(t.convert('string', 'after'), 'after');
});

test('validating a string argument names the expected and the received type', () => {
  assert.equal(t.validateString('x'), undefined);
  for (const [value, typeName] of [[5, 'Number'], [new String('x'), 'Object'], [null, 'Null']]) {
    fails(() => t.validateString(value), 'InvalidArg', `Expect value to be String, but received ${typeName}`);
  }
});

// ---------------------------------------------------------------------------------------------
// Functions (calling, naming and binding are tested with the errors)

test('a function converts to itself; anything else is rejected by type', () => {
  const fn = () => 1;
  assert.equal(t.convert('function', fn), fn);
  fails(() => t.convert('function', 5), 'InvalidArg', 'Expect value to be Function, but received Number');
});

// ---------------------------------------------------------------------------------------------
// JSON values

test('JavaScript numbers become integers only within the 32-bit ranges', () => {
  const rows = [
    [3, 'unsigned', 3],
    [0, 'unsigned', 0],
    [-0, 'unsigned', 0],
    [4294967295, 'unsigned', 4294967295],
    [4294967296, 'float', 4294967296],
    [1e15, 'float', 1e15],
    [-3, 'integer', -3],
    [-1, 'integer', -1],
    [-2147483648, 'integer', -2147483648],
    [-2147483649, 'float', -2147483649],
    [1.5, 'float', 1.5],
    [-0.5, 'float', -0.5],
  ];
  for (const [value, kind, back] of rows) {
    const [seen, text] = t.jsonKind(value);
    assert.equal(seen, kind, `kind of ${value}`);
    assert.equal(JSON.parse(text), back);
    assert.ok(Object.is(t.convert('json', value), back), `${value} back`);
  }
});

test('NaN and the infinities are not JSON numbers', () => {
  for (const value of [NaN, Infinity, -Infinity]) {
    fails(() => t.jsonKind(value), 'InvalidArg', 'Failed to convert js number to JsonValue::Number');
    fails(() => t.convert('json', { a: [1, value] }), 'InvalidArg', 'Failed to convert js number to JsonValue::Number');
  }
});

test('BigInts become integers when they fit 64 bits and decimal text otherwise', () => {
  const rows = [
    // [value, native kind, native text, value converted back]
    [0n, 'unsigned', '0', 0],
    [5n, 'unsigned', '5', 5],
    [-1n, 'integer', '-1', -1],
    [2n ** 53n - 1n, 'unsigned', '9007199254740991', 9007199254740991],
    [2n ** 53n, 'unsigned', '9007199254740992', 2n ** 53n],
    [2n ** 64n - 1n, 'unsigned', '18446744073709551615', 2n ** 64n - 1n],
    [2n ** 64n, 'string', '"18446744073709551616"', '18446744073709551616'],
    [-(2n ** 63n), 'integer', '-9223372036854775808', -(2n ** 63n)],
    [-(2n ** 63n) - 1n, 'string', '"-9223372036854775809"', '-9223372036854775809'],
    [-(2n ** 53n), 'integer', '-9007199254740992', -(2n ** 53n)],
    [-(2n ** 53n) + 1n, 'integer', '-9007199254740991', -9007199254740991],
  ];
  for (const [value, kind, text, back] of rows) {
    assert.deepEqual(t.jsonKind(value), [kind, text], `${value}n`);
    assert.equal(t.convert('json', value), back, `${value}n back`);
  }
});

test('native integers beyond the safe range reach JavaScript as BigInts', () => {
  const rows = [
    ['9007199254740991', 9007199254740991],
    ['9007199254740992', 9007199254740992n],
    ['-9007199254740991', -9007199254740991],
    ['-9007199254740992', -9007199254740992n],
    ['9223372036854775807', 9223372036854775807n],
    ['9223372036854775808', 9223372036854775808n],
    ['18446744073709551615', 18446744073709551615n],
    ['-9223372036854775808', -9223372036854775808n],
    ['4294967296', 4294967296],
    ['1.5', 1.5],
    ['-0.0', -0],
    ['[1, 9007199254740993, {"n": -9007199254740993}]', [1, 9007199254740993n, { n: -9007199254740993n }]],
  ];
  for (const [text, expected] of rows) {
    const value = t.jsonFromText(text);
    if (typeof expected === 'object') assert.deepEqual(value, expected);
    else assert.ok(Object.is(value, expected), `${text} gave ${typeof value} ${value}`);
  }
});

test('values JSON cannot hold are errors wherever they sit', () => {
  const hole = [1, , 3];
  const rows = [
    [undefined, 'undefined'],
    [[1, undefined], 'undefined'],
    [hole, 'undefined'],
    [Symbol('s'), 'JS symbols'],
    [{ a: Symbol('s') }, 'JS symbols'],
    [() => 1, 'JS functions'],
    [{ a: [1, { f() {} }] }, 'JS functions'],
  ];
  for (const [value, what] of rows) {
    fails(() => t.convert('json', value), 'InvalidArg', `${what} cannot be represented as a JsonValue`);
  }
});

test('objects keep their enumerable string keys in byte order', () => {
  const rows = [
    [{ a: undefined, b: 1 }, '{"b":1}'],
    [{ a: null }, '{"a":null}'],
    [{ [Symbol('k')]: 1, k: 2 }, '{"k":2}'],
    [Object.defineProperty({ v: 1 }, 'hidden', { value: 2, enumerable: false }), '{"v":1}'],
    [Object.create({ inherited: 1 }), '{"inherited":1}'],
    [Object.create(null), '{}'],
    [new Date(0), '{}'],
    [new Map([['k', 'v']]), '{}'],
    [new (class Empty {})(), '{}'],
    [{ b: 1, a: 2 }, '{"a":2,"b":1}'],
    [{ 9: 'n', 10: 't', a: 'l', Z: 'u' }, '{"10":"t","9":"n","Z":"u","a":"l"}'],
  ];
  for (const [value, text] of rows) {
    assert.deepEqual(t.jsonKind(value), ['object', text]);
  }
  // Converted back, properties are created in key order.
  assert.deepEqual(Object.keys(t.convert('json', { b: 1, c: 3, a: 2 })), ['a', 'b', 'c']);
});

test('a JSON value comes back equal', () => {
  const value = {
    s: 'h\u00e9llo \u{1F600}',
    n: [0, -1, 1.25, 4294967296, null, true, false],
    o: { nested: { deeper: ['', {}] } },
    e: [],
  };
  assert.deepEqual(t.convert('json', value), value);
  assert.deepEqual(t.jsonFromText(JSON.stringify(value)), value);
});

test('a JSON object comes back with every key its own data property', () => {
  // A setter on Object.prototype is not run, and "__proto__" is a key like any other, as
  // JSON.parse makes them; for objects of a few keys and of many, and for keys of any text.
  let setterRuns = 0;
  Object.defineProperty(Object.prototype, 'trapped', { set() { setterRuns++; }, configurable: true });
  try {
    const many = Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`k${i}`, i]));
    const text = '{"__proto__":{"polluted":true},"trapped":1,"a\\u0000b":2,"\\"q\\"":3}';
    for (const value of [JSON.parse(text), { ...JSON.parse(text), ...many }]) {
      const back = t.jsonFromText(JSON.stringify(value));
      assert.equal(Object.getPrototypeOf(back), Object.prototype);
      assert.equal(back.polluted, undefined);
      assert.deepEqual(Object.getOwnPropertyDescriptor(back, 'trapped'),
        { value: 1, writable: true, enumerable: true, configurable: true });
      assert.deepEqual(back, value);
      assert.deepEqual(Object.keys(back), Object.keys(value).sort());
    }
    assert.equal(setterRuns, 0);
  } finally {
    delete Object.prototype.trapped;
  }
});

test('JSON objects of more key lists than have factories come back whole', () => {
  // Past the key lists that get a factory, objects are defined the other way, nested ones too.
  for (let i = 0; i < 300; i++) {
    const value = { [`key${i}`]: i, nested: { [`inner${i}`]: [i, { [`deep${i}`]: 'x' }] } };
    assert.deepEqual(t.jsonFromText(JSON.stringify(value)), value);
  }
});

test('a property getter that throws fails the conversion with its own exception', () => {
  const thrown = new RangeError('getter');
  const value = { ok: 1, get bad() { throw thrown; } };
  assert.throws(() => t.convert('json', value), (error) => error === thrown);
  assert.throws(() => t.getField(value, 'bad', 'string'), (error) => error === thrown);
  assert.equal(t.convert('string', 'after'), 'after');
});

test('a value inside an object or array is read as it is read alone', () => {
  // A primitive held in an object or an array comes out with the kind, text and failure it has
  // alone, whichever way containers are read.
  const primitives = [
    0, -0, 3, -1, 4294967295, 4294967296, -2147483648, -2147483649, 1e15, 1e21, 2 ** 53 + 2,
    1.5, -0.5, 5e-324, 0n, 2n ** 64n - 1n, 2n ** 64n, -(2n ** 63n), -(2n ** 63n) - 1n, true, null,
    '', 'h\u00e9llo \u{1F600}', 'a\u0000"\\\n\u2028', 'lone \ud800 and \udc00',
  ];
  for (const value of primitives) {
    const [, alone] = t.jsonKind(value);
    assert.deepEqual(t.jsonKind({ v: value }), ['object', `{"v":${alone}}`], String(value));
    assert.deepEqual(t.jsonKind([value]), ['array', `[${alone}]`], String(value));
  }
  for (const value of [NaN, Infinity, undefined, Symbol('s'), () => 1]) {
    let alone;
    try { t.jsonKind(value); } catch (error) { alone = error.message; }
    assert.ok(alone, String(value));
    fails(() => t.jsonKind([0, value]), 'InvalidArg', alone);
  }
  // Keys are text as values are, lone surrogates replaced; a proxy of an array is read by its
  // keys, as an object.
  assert.deepEqual(t.jsonKind({ '\ud800': 1 }), ['object', '{"\ufffd":1}']);
  assert.deepEqual(t.jsonKind(new Proxy([1, 2], {})), ['object', '{"0":1,"1":2}']);
  assert.deepEqual(t.jsonKind(new Uint8Array([7, 8])), ['object', '{"0":7,"1":8}']);
  // A getter, an element getter or a proxy trap that throws fails the reading with its own
  // exception, also deep inside.
  const thrown = new RangeError('deep');
  const element = Object.defineProperty([1], 1, { get() { throw thrown; }, enumerable: true });
  const trap = new Proxy({}, { ownKeys() { throw thrown; } });
  for (const value of [[{ a: { get b() { throw thrown; } } }], { list: element }, [trap]]) {
    assert.throws(() => t.jsonKind(value), (error) => error === thrown);
  }
  let reads = 0;
  assert.deepEqual(t.convert('json', { get once() { reads++; return 1; } }), { once: 1 });
  assert.equal(reads, 1);
});

test('JSON objects and string maps read the same properties of an object', () => {
  // Enumerable string keys, own and inherited; not symbols, non-enumerable or undefined values.
  const object = Object.create({ up: 'u' }, {
    own: { value: 'o', enumerable: true },
    hidden: { value: 'h', enumerable: false },
    gone: { value: undefined, enumerable: true },
    [Symbol('s')]: { value: 'y', enumerable: true },
  });
  for (const kind of ['json', 'stringMap']) {
    assert.deepEqual(t.convert(kind, object), { own: 'o', up: 'u' }, kind);
    const thrown = new RangeError(kind);
    const throwing = Object.create(object, { bad: { get() { throw thrown; }, enumerable: true } });
    assert.throws(() => t.convert(kind, throwing), (error) => error === thrown, kind);
  }
});

test('cyclic and very deep values fail cleanly instead of exhausting the stack', () => {
  // In a child process, so that a native stack overflow is reported here rather than ending
  // the whole file.
  const child = () => {
    const addon = require(process.argv[1]);
    const nest = (depth, leaf, wrap) => {
      let value = leaf;
      for (let i = 0; i < depth; i++) value = wrap(value);
      return value;
    };
    const selfObject = {};
    selfObject.self = selfObject;
    const selfArray = [];
    selfArray.push(selfArray);
    const a = { list: [] };
    a.list.push({ back: a });
    const cases = {
      selfObject,
      selfArray,
      indirect: a,
      deepArray: nest(100000, 0, (v) => [v]),
      deepObject: nest(100000, null, (v) => ({ v })),
    };
    const outcome = (fn) => {
      try {
        fn();
        return 'converted';
      } catch (error) {
        return `${Object.getPrototypeOf(error) === Error.prototype} ${error.code} ${error.message.length > 0}`;
      }
    };
    const results = {};
    for (const [name, value] of Object.entries(cases)) {
      results[name] = outcome(() => addon.convert('json', value));
      results[`${name} as field`] = outcome(() => addon.getField({ value }, 'value', 'json'));
    }
    results.native = outcome(() => addon.deepJson(100000));
    results.after = JSON.stringify(addon.convert('json', { ok: [1] }));
    process.stdout.write(JSON.stringify(results));
  };
  const run = spawnSync(process.execPath, ['-e', `(${child})()`, testAddonPath], { encoding: 'utf8' });
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  const results = JSON.parse(run.stdout);
  assert.equal(results.after, '{"ok":[1]}');
  delete results.after;
  assert.equal(Object.keys(results).length, 11);
  for (const [name, result] of Object.entries(results)) assert.equal(result, 'true InvalidArg true', name);
});

test('nesting is limited to 128 levels in both directions', () => {
  // 127 arrays around a number: 128 levels, the deepest accepted.
  const deepest = nested(127, 0, (v) => [v]);
  assert.equal(depthOf(t.convert('json', deepest)), 127);
  fails(() => t.convert('json', [deepest]), 'InvalidArg', /.+/);

  assert.equal(depthOf(t.deepJson(0)), 0);
  assert.equal(depthOf(t.deepJson(127)), 127);
  for (const depth of [128, 129, 100000]) {
    fails(() => t.deepJson(depth), 'InvalidArg', /.+/);
  }
  assert.equal(depthOf(t.deepJson(3)), 3);
});

// ---------------------------------------------------------------------------------------------
// Objects, optional fields, lists and maps

test('an optional field is absent when undefined or missing; null goes to the conversion', () => {
  const nullFailures = {
    string: ['StringExpected', stringError('Null')],
    u32: ['NumberExpected', 'Failed to convert napi value Null into rust type `u32`'],
    i32: ['NumberExpected', 'Failed to convert napi value Null into rust type `i32`'],
    f64: ['NumberExpected', 'Failed to convert napi value Null into rust type `f64`'],
    bool: ['BooleanExpected', 'Failed to convert napi value into rust type `bool`'],
    stringList: ['ArrayExpected', 'Failed to get Array length'],
  };
  for (const kind of [...Object.keys(nullFailures), 'json', 'raw']) {
    assert.deepEqual(t.getField({}, 'x', kind), { present: false }, `${kind} missing`);
    assert.deepEqual(t.getField({ x: undefined }, 'x', kind), { present: false }, `${kind} undefined`);
    if (kind in nullFailures) {
      const [code, message] = nullFailures[kind];
      fails(() => t.getField({ x: null }, 'x', kind), code, message);
    } else {
      assert.deepEqual(t.getField({ x: null }, 'x', kind), { present: true, value: null }, `${kind} null`);
    }
  }
});

test('a present field is converted with its type and its errors pass unchanged', () => {
  assert.deepEqual(t.getField({ x: 'v' }, 'x', 'string'), { present: true, value: 'v' });
  assert.deepEqual(t.getField({ x: 7 }, 'x', 'u32'), { present: true, value: 7 });
  assert.deepEqual(t.getField({ x: false }, 'x', 'bool'), { present: true, value: false });
  assert.deepEqual(t.getField({ x: ['a'] }, 'x', 'stringList'), { present: true, value: ['a'] });
  assert.deepEqual(t.getField({ x: { b: 2n } }, 'x', 'json'), { present: true, value: { b: 2 } });
  const raw = {};
  assert.equal(t.getField({ x: raw }, 'x', 'raw').value, raw);
  // Inherited fields are read like own ones; any UTF-8 name works.
  assert.deepEqual(t.getField(Object.create({ x: 'up' }), 'x', 'string'), { present: true, value: 'up' });
  assert.deepEqual(t.getField({ 'a\0b': 1 }, 'a\0b', 'f64'), { present: true, value: 1 });
  assert.deepEqual(t.getField({ '\u00e9\u{1F600}': 1 }, '\u00e9\u{1F600}', 'i32'), { present: true, value: 1 });

  fails(() => t.getField({ x: 5 }, 'x', 'string'), 'StringExpected', stringError('Number 5 '));
  fails(() => t.getField({ x: 'v' }, 'x', 'u32'), 'NumberExpected', 'Failed to convert napi value String into rust type `u32`');
  fails(() => t.getField({ x: NaN }, 'x', 'json'), 'InvalidArg', /number/i);
});

test('reading by key treats both null and undefined as absent', () => {
  const key = Symbol('key');
  for (const value of [null, undefined]) {
    assert.deepEqual(t.getByKey({ [key]: value }, key), { present: false });
  }
  assert.deepEqual(t.getByKey({}, key), { present: false });
  for (const value of [0, '', false, NaN, 'v']) {
    assert.deepEqual(t.getByKey({ [key]: value }, key), { present: true, value });
  }
  assert.deepEqual(t.getByKey({ k: 1 }, 'k'), { present: true, value: 1 });
});

test('an absent optional value is written as null', () => {
  const target = { x: 'old' };
  assert.equal(t.setOptionalString(target, 'x', undefined), target);
  assert.ok(Object.hasOwn(target, 'x'));
  assert.equal(target.x, null);
  const fresh = {};
  t.setOptionalString(fresh, 'y', undefined);
  assert.deepEqual(Object.entries(fresh), [['y', null]]);
  t.setOptionalString(fresh, 'y', 'text');
  assert.equal(fresh.y, 'text');
});

test('lists are read element by element; element errors pass unchanged', () => {
  assert.deepEqual(t.convert('stringList', []), []);
  assert.deepEqual(t.convert('stringList', ['a', '', 'c']), ['a', '', 'c']);
  assert.deepEqual(t.convert('f64List', [1, -2.5, 0]), [1, -2.5, 0]);

  fails(() => t.convert('stringList', ['a', 1]), 'StringExpected', stringError('Number 1 '));
  fails(() => t.convert('stringList', ['a', , 'c']), 'StringExpected', stringError('Undefined'));
  fails(() => t.convert('f64List', [1, 'b']), 'NumberExpected', 'Failed to convert napi value String into rust type `f64`');
  for (const notArray of [{}, { length: 1, 0: 'a' }, 'ab', new Set(['a'])]) {
    fails(() => t.convert('stringList', notArray), 'ArrayExpected', 'Failed to get Array length');
  }  // A sparse array claiming 2^32-1 elements fails at its first hole without reserving room for them.
  const sparse = ['a'];
  sparse.length = 2 ** 32 - 1;
  fails(() => t.convert('stringList', sparse), 'StringExpected', stringError('Undefined'));
  fails(() => t.convert('json', sparse), 'InvalidArg', 'undefined cannot be represented as a JsonValue');
});

test('string maps skip undefined values and reject any other non-string', () => {
  assert.deepEqual(t.convert('stringMap', {}), {});
  assert.deepEqual(t.convert('stringMap', { a: 'x', b: undefined, [Symbol('s')]: 'y' }), { a: 'x' });
  assert.deepEqual(t.convert('stringMap', Object.create({ up: 'u' }, { own: { value: 'o', enumerable: true } })),
    { up: 'u', own: 'o' });
  fails(() => t.convert('stringMap', { a: null }), 'StringExpected', stringError('Null'));
  fails(() => t.convert('stringMap', { a: 'x', b: 1 }), 'StringExpected', stringError('Number 1 '));
});

test('named properties: functions by type, presence, and names holding NUL', () => {
  const method = () => 1;
  assert.equal(t.getNamedFunction({ method }, 'method'), method);
  assert.equal(t.getNamedFunction(Object.create({ method }), 'method'), method);
  fails(() => t.getNamedFunction({}, 'missing'), 'InvalidArg',
    "Object property 'missing' type mismatch. Expect value to be Function, but received Undefined");
  fails(() => t.getNamedFunction({ m: 1 }, 'm'), 'InvalidArg',
    "Object property 'm' type mismatch. Expect value to be Function, but received Number");

  assert.equal(t.hasNamedProperty({ p: undefined }, 'p'), true);
  assert.equal(t.hasNamedProperty(Object.create({ p: 1 }), 'p'), true);
  assert.equal(t.hasNamedProperty({}, 'p'), false);

  for (const [name, position] of [['a\0b', 1], ['\0', 0], ['abc\0', 3]]) {
    const message = `nul byte found in provided data at position: ${position}`;
    fails(() => t.getNamedFunction({ [name]: method }, name), 'GenericFailure', message);
    fails(() => t.hasNamedProperty({ [name]: 1 }, name), 'GenericFailure', message);
  }
});

test('storing an array element grows the recorded length to cover it', () => {
  for (const [length, index, expected] of [[2, 5, 6], [2, 1, 2], [0, 0, 1], [3, 3, 4], [4, 0, 4]]) {
    assert.equal(t.arraySetElement(length, index), expected, `length ${length}, index ${index}`);
  }
});

test('result objects define required keys and leave absent optional keys out', () => {
  const minimal = t.resultObject({ id: 'i', kind: 'k' });
  assert.deepEqual(Object.keys(minimal), ['id', 'kind']);
  assert.equal('mimeType' in minimal, false);
  for (const descriptor of Object.values(Object.getOwnPropertyDescriptors(minimal))) {
    assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [true, true, true]);
  }
  const full = t.resultObject({ id: 'i', kind: 'k', mimeType: 'text/plain', byteSize: 0 });
  assert.deepEqual(Object.entries(full), [['id', 'i'], ['kind', 'k'], ['mimeType', 'text/plain'], ['byteSize', 0]]);
});

// ---------------------------------------------------------------------------------------------
// Buffers and typed arrays

test('JavaScript buffers and typed arrays come back as the same objects', () => {
  const bytes = Buffer.from([1, 2, 3]);
  const rows = [
    ['buffer', bytes],
    ['buffer', Buffer.alloc(0)],
    ['buffer', bytes.subarray(1, 2)],
    ['uint8', new Uint8Array([1, 2, 3])],
    ['uint8', new Uint8Array(0)],
    ['uint8', new Uint8Array(new ArrayBuffer(8), 3, 2)],
    ['uint8', bytes],
    ['float32', new Float32Array([1.5, -2])],
    ['float32', new Float32Array(new ArrayBuffer(16), 4, 2)],
  ];
  for (const [kind, value] of rows) {
    assert.equal(t.convert(kind, value), value, `${kind} of ${value.constructor.name}(${value.length})`);
  }
});

test('native code sees the bytes of a JavaScript buffer, view offsets included', () => {
  assert.equal(t.bufferSum(Buffer.from([1, 2, 3, 250])), 256);
  assert.equal(t.bufferSum(Buffer.alloc(0)), 0);
  assert.equal(t.bufferSum(Buffer.from([100, 1, 2, 100]).subarray(1, 3)), 3);
  const large = Buffer.alloc(1 << 20, 1);
  assert.equal(t.bufferSum(large), 1 << 20);
});

test('native bytes and samples reach JavaScript with their contents', () => {
  const buffer = t.makeBuffer(300);
  assert.ok(Buffer.isBuffer(buffer));
  assert.equal(buffer.length, 300);
  assert.deepEqual([...buffer.subarray(0, 4)], [0, 1, 2, 3]);
  assert.equal(buffer[299], 299 & 0xff);
  assert.equal(t.bufferSum(buffer), [...buffer].reduce((a, b) => a + b, 0));

  const bytes = t.makeUint8(5);
  assert.equal(Object.getPrototypeOf(bytes), Uint8Array.prototype);
  assert.deepEqual([...bytes], [0, 3, 6, 9, 12]);
  assert.equal(bytes.byteOffset, 0);
  assert.equal(bytes.buffer.byteLength, 5);

  const samples = t.makeFloat32(5);
  assert.equal(Object.getPrototypeOf(samples), Float32Array.prototype);
  assert.deepEqual([...samples], [0, 0.5, 1, 1.5, 2]);
  assert.equal(samples.byteLength, 20);
  assert.equal(samples.buffer.byteLength, 20);
});

test('empty native values become empty JavaScript values', () => {
  const buffer = t.makeBuffer(0);
  assert.ok(Buffer.isBuffer(buffer));
  assert.equal(buffer.length, 0);
  for (const [made, proto] of [[t.makeUint8(0), Uint8Array.prototype], [t.makeFloat32(0), Float32Array.prototype]]) {
    assert.equal(Object.getPrototypeOf(made), proto);
    assert.equal(made.length, 0);
    assert.equal(made.buffer.byteLength, 0);
  }
});

test('a typed array of another kind is rejected by name', () => {
  const rows = [
    ['uint8', new Uint16Array(2), 'Expected Uint8Array, got Uint16Array'],
    ['uint8', new Uint8ClampedArray(2), 'Expected Uint8Array, got Uint8ClampedArray'],
    ['uint8', new Int8Array(2), 'Expected Uint8Array, got Int8Array'],
    ['uint8', new Float32Array(2), 'Expected Uint8Array, got Float32Array'],
    ['float32', new Float64Array(2), 'Expected Float32Array, got Float64Array'],
    ['float32', new Uint8Array(2), 'Expected Float32Array, got Uint8Array'],
    ['float32', new Int32Array(2), 'Expected Float32Array, got Int32Array'],
    ['float32', new BigUint64Array(2), 'Expected Float32Array, got BigUint64Array'],
  ];
  for (const [kind, value, message] of rows) fails(() => t.convert(kind, value), 'InvalidArg', message);
});

test('values that are not buffers or typed arrays are rejected', () => {
  fails(() => t.convert('buffer', [1, 2]), 'InvalidArg', 'Failed to get Buffer pointer and length');
  fails(() => t.convert('buffer', {}), 'InvalidArg', 'Failed to get Buffer pointer and length');
  // Primitives cannot be referenced by this addon's Node-API version.
  fails(() => t.convert('buffer', 'bytes'), 'InvalidArg', 'Failed to create reference from Buffer');
  fails(() => t.convert('uint8', 7), 'InvalidArg', 'Failed to create reference from TypedArray');
  for (const value of [[1, 2], new ArrayBuffer(2), new DataView(new ArrayBuffer(2))]) {
    fails(() => t.convert('float32', value), 'InvalidArg', 'Get TypedArray info failed');
  }
});

test('JavaScript values taken by native code are released afterwards, also on failure', async () => {
  const uses = [
    (v) => t.bufferSum(v.buffer),
    (v) => t.convert('buffer', v.buffer),
    (v) => t.convert('uint8', v.bytes),
    (v) => t.convert('float32', v.samples),
    (v) => assert.throws(() => t.convert('uint8', v.samples)),
    (v) => assert.throws(() => t.convert('buffer', v.plain)),
  ];
  let collected = 0;
  const registry = new FinalizationRegistry(() => collected++);
  let expected = 0;
  (() => {
    for (const use of uses) {
      const values = {
        buffer: Buffer.alloc(64, 1),
        bytes: new Uint8Array(64),
        samples: new Float32Array(16),
        plain: [1, 2],
      };
      use(values);
      for (const value of Object.values(values)) {
        registry.register(value);
        expected++;
      }
    }
  })();
  await eventually(() => collected === expected);
});

test('native memory stays valid while JavaScript holds it and is released by the collector', async () => {
  const kept = [t.makeBuffer(4096), t.makeUint8(4096), t.makeFloat32(4096)];
  (() => {
    for (let i = 0; i < 200; i++) {
      t.makeBuffer(4096);
      t.makeUint8(4096);
      t.makeFloat32(4096);
    }
  })();
  await collectGarbage();
  Buffer.alloc(1 << 20, 0xee); // reuse of freed memory would show in the kept values
  assert.equal(kept[0][4095], 4095 & 0xff);
  assert.equal(kept[1][4095], (4095 * 3) & 0xff);
  assert.equal(kept[2][4095], 2047.5);
  assert.equal(t.bufferSum(kept[0]), 16 * [...Array(256).keys()].reduce((a, b) => a + b, 0));
});

// ---------------------------------------------------------------------------------------------
// BigInt

test('BigInts are read as a sign and 64-bit words, least significant first', () => {
  const rows = [
    // [value, sign, words, i64, lossless]
    [0n, false, ['0'], '0', true],
    [1n, false, ['1'], '1', true],
    [-1n, true, ['1'], '-1', true],
    [2n ** 63n - 1n, false, ['9223372036854775807'], '9223372036854775807', true],
    [2n ** 63n, false, ['9223372036854775808'], '-9223372036854775808', false],
    [-(2n ** 63n), true, ['9223372036854775808'], '-9223372036854775808', true],
    [-(2n ** 63n) - 1n, true, ['9223372036854775809'], '9223372036854775807', false],
    [2n ** 64n, false, ['0', '1'], '0', false],
    [-(2n ** 64n) - 3n, true, ['3', '1'], '-3', false],
    [2n ** 128n + 5n, false, ['5', '0', '1'], '5', false],
  ];
  for (const [value, sign, words, i64, lossless] of rows) {
    assert.deepEqual(t.convert('bigint', value), { sign, words, i64, lossless }, `${value}n`);
  }
});

test('BigInts come back with every digit', () => {
  for (const value of [0n, -5n, 2n ** 64n, -(2n ** 130n) + 7n, 2n ** 1000n - 1n]) {
    assert.equal(t.convert('bigintRoundTrip', value), value);
  }
});

test('a value that is not a BigInt fails with an empty reason', () => {
  for (const value of [5, '5', null, {}]) fails(() => t.convert('bigint', value), 'BigintExpected', '');
});

// ---------------------------------------------------------------------------------------------
// Plain-object records, optional arguments, string enumerations

test('reading a record: missing fields, field context, null present, nesting and lists', () => {
  const num = (type) => `Failed to convert napi value ${type} into rust type \`u32\``;
  const rows = [
    [{}, 'InvalidArg', 'Missing field `name`'],
    [{ name: undefined, count: 'x' }, 'InvalidArg', 'Missing field `name`'],
    [{ name: null }, 'StringExpected', `${stringError('Null')} on JsTestRecord.name`],
    [{ name: 5 }, 'StringExpected', `${stringError('Number 5 ')} on JsTestRecord.name`],
    [{ name: 'a', count: null }, 'NumberExpected', `${num('Null')} on JsTestRecord.count`],
    [{ name: 'a', count: '2' }, 'NumberExpected', `${num('String')} on JsTestRecord.count`],
    [{ name: 'a', data: () => 1 }, 'InvalidArg', 'JS functions cannot be represented as a JsonValue on JsTestRecord.data'],
    [{ name: 'a', tools: [{ name: 't' }, {}] }, 'InvalidArg', 'Missing field `name` on JsTestRecord.tools'],
    [{ name: 'a', tools: [{ name: 't', note: 1 }] }, 'StringExpected',
      `${stringError('Number 1 ')} on JsTestTool.note on JsTestRecord.tools`],
    [{ name: 'a', tools: 'x' }, 'ArrayExpected', 'Failed to get Array length on JsTestRecord.tools'],
    [{ name: 'a', join: 'waitall' }, 'InvalidArg',
      'value `waitall` does not match any variant of enum `JsTestJoin` on JsTestRecord.join'],
  ];
  for (const [value, code, message] of rows) fails(() => t.readRecord(value), code, message);
  // Reading a property of undefined fails at the first key, named with its record.
  fails(() => t.readRecord(undefined), 'ObjectExpected', 'Failed to get property with field `name` on JsTestRecord.name');

  // Undeclared keys are never read; absent optional keys stay out of the written object.
  const trap = { name: 'a', get other() { throw new Error('read'); } };
  assert.deepEqual(Object.keys(t.readRecord(trap)), ['name']);
  assert.deepEqual(t.readRecord({ name: 'a', count: -1, data: null, join: 'FirstCompletes', tools: [{ name: 't', note: 'n' }] }),
    { name: 'a', count: 4294967295, join: 'FirstCompletes', data: null, tools: ['t:n'] });
  // A primitive reads through its wrapper: every declared key is undefined.
  fails(() => t.readRecord(7), 'InvalidArg', 'Missing field `name`');
});

test('optional arguments: undefined and null are none (written as null), anything else converts', () => {
  assert.equal(t.optionalNumber(undefined), null);
  assert.equal(t.optionalNumber(null), null);
  assert.equal(t.optionalNumber(), null);
  assert.equal(t.optionalNumber(2.5), 2.5);
  fails(() => t.optionalNumber('2'), 'NumberExpected', 'Failed to convert napi value String into rust type `f64`');
});

test('string enumerations match byte for byte and name the enumeration when they fail', () => {
  assert.equal(t.joinStrategy('WaitAll'), 'WaitAll');
  assert.equal(t.joinStrategy('FirstCompletes'), 'FirstCompletes');
  for (const text of ['waitall', ' WaitAll', 'WaitAll ', '']) {
    fails(() => t.joinStrategy(text), 'InvalidArg', `value \`${text}\` does not match any variant of enum \`JsTestJoin\``);
  }
  fails(() => t.joinStrategy(5), 'StringExpected',
    `Failed to convert napi value into enum \`JsTestJoin\`. StringExpected, ${stringError('Number 5 ')}`);
});

test('retry settings: no object is no policy (or the default), given objects fill gaps with 0 and true', () => {
  const policy = (maxRetries, initialDelayMs, maxDelayMs, honorRetryAfter = true, jitter = true) =>
    ({ maxRetries, initialDelayMs, maxDelayMs, honorRetryAfter, jitter });
  assert.equal(t.stepRetry(undefined), null);
  assert.equal(t.stepRetry(null), null);
  assert.deepEqual(t.retryOrDefault(null), policy(3, '1000', '30000'));
  assert.deepEqual(t.stepRetry({}), policy(0, '0', '0'));
  assert.deepEqual(t.retryOrDefault({ maxRetries: 5 }), policy(5, '0', '0'));
  assert.deepEqual(t.stepRetry({ initialDelayMs: 1.9, maxDelayMs: -5, honorRetryAfter: false, jitter: false }),
    policy(0, '1', '0', false, false));
  assert.deepEqual(t.stepRetry({ initialDelayMs: NaN, maxDelayMs: 2 ** 64 }), policy(0, '0', '18446744073709551615'));
  assert.deepEqual(t.stepRetry({ maxDelayMs: Infinity }), policy(0, '0', '18446744073709551615'));
  fails(() => t.stepRetry({ maxRetries: '3' }), 'NumberExpected',
    'Failed to convert napi value String into rust type `u32` on JsRetryConfig.maxRetries');
  fails(() => t.stepRetry({ jitter: 1 }), 'BooleanExpected',
    'Failed to convert napi value into rust type `bool` on JsRetryConfig.jitter');
});

test('usage, remote descriptors and engine errors in their JavaScript forms', () => {
  const usage = t.usageObject([1, 2, 3]);
  assert.deepEqual(Object.keys(usage), ['promptTokens', 'completionTokens', 'totalTokens', 'reasoningTokens',
    'cachedInputTokens', 'audioInputTokens', 'audioOutputTokens']);
  assert.deepEqual(Object.values(usage), [1, 2, 3, 0, 0, 0, 0]);
  assert.deepEqual(t.remoteDescriptor('node-a', 'tag', '1700000000000'),
    { originNodeId: 'node-a', typeTag: 'tag', createdAtEpochMs: 1700000000000 });
  // Beyond the signed 64-bit range the time stamp stays at its largest value.
  assert.equal(t.remoteDescriptor('n', 't', '18446744073709551615').createdAtEpochMs, 2 ** 63);
  fails(() => t.workflowError(), 'GenericFailure', 'workflow validation failed: workflow must have at least one step');
});
