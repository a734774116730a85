'use strict';
// The module functions over memory fingerprints: the decimal and hex forms of a 128-bit SimHash,
// and the Zarn, text-SimHash and embedding-SimHash similarities.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');

const {
  simhashToHex, simhashFromHex, computeZarnSimilarity, computeTextSimhashSimilarity,
  computeEmbeddingSimhashSimilarity, MemoryError, MemoryZarnError, VornekError,
} = require(addonPath);

const MAX = (1n << 128n) - 1n;
const hex32 = (n) => n.toString(16).padStart(32, '0');

// A repeatable vector of `n` values in (-1, 1).
function vector(n, seed) {
  let state = seed >>> 0;
  return Array.from({ length: n }, () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 31 - 1;
  });
}

test('simhashToHex and simhashFromHex agree with BigInt over the whole range', () => {
  const values = [0n, 1n, 255n, MAX, MAX - 1n, 0x0123456789abcdef0123456789abcdefn];
  for (let k = 1n; k <= 128n; k += 1n) values.push((1n << k) - 1n, 1n << (k - 1n));
  for (const value of values) {
    assert.equal(simhashToHex(value.toString()), hex32(value), value.toString());
    assert.equal(simhashFromHex(hex32(value)), value.toString(), hex32(value));
    assert.equal(simhashFromHex(simhashToHex(`+000${value}`)), value.toString());
  }
});

test('the accepted spellings', () => {
  const toHex = [
    ['+255', '0'.repeat(30) + 'ff'],
    ['0'.repeat(39) + '7', '0'.repeat(31) + '7'],
    ['0'.repeat(60) + MAX.toString(), 'f'.repeat(32)],
  ];
  for (const [input, expected] of toHex) assert.equal(simhashToHex(input), expected, input);
  const fromHex = [
    ['FF', '255'], ['ff', '255'], ['+ff', '255'], ['00ff', '255'], ['0', '0'], ['aBcD', '43981'],
    ['0'.repeat(40) + 'f'.repeat(32), MAX.toString()],
  ];
  for (const [input, expected] of fromHex) assert.equal(simhashFromHex(input), expected, input);
});

test('malformed and overflowing inputs throw, showing the input quoted', () => {
  const decimalPrefix = 'simhashToHex: expected a non-negative 128-bit decimal integer, got ';
  const decimal = ['-1', '', '+', '++1', ' 1', '1 ', '1.0', '1e3', '0x10', 'ff', (MAX + 1n).toString(),
    '9'.repeat(40)];
  for (const input of decimal) {
    assert.throws(() => simhashToHex(input),
      { code: 'GenericFailure', message: decimalPrefix + JSON.stringify(input) }, input);
  }
  const hexPrefix = 'invalid 128-bit hex SimHash: ';
  const hex = ['0x10', '', 'g', '+', '-1', ' ff', 'ff ', '1' + '0'.repeat(32), 'f'.repeat(33)];
  for (const input of hex) {
    assert.throws(() => simhashFromHex(input), { code: 'GenericFailure', message: hexPrefix + JSON.stringify(input) },
      input);
  }
  assert.throws(() => simhashToHex(''), { message: /got ""$/ });

  // Escapes: backslash and quote, the short control escapes, then \u{...} for other controls,
  // characters that do not print and combining marks; printable text as it stands.
  const quoting = [
    ['a"b\\c', '"a\\"b\\\\c"'],
    ['\0\t\r\n', '"\\0\\t\\r\\n"'],
    ['\x01\x1b\x7f\u0085', '"\\u{1}\\u{1b}\\u{7f}\\u{85}"'],
    ['e\u0301', '"e\\u{301}"'],
    ['\u00a0\u200b\u2028\ue000', '"\\u{a0}\\u{200b}\\u{2028}\\u{e000}"'],
    ['1 é 日本 😀', '"1 é 日本 😀"'],
  ];
  for (const [input, quoted] of quoting) {
    assert.throws(() => simhashToHex(input), { message: decimalPrefix + quoted }, quoted);
    assert.throws(() => simhashFromHex(input), { message: hexPrefix + quoted }, quoted);
  }
});

test('the SimHash functions take strings only', () => {
  for (const fn of [simhashToHex, simhashFromHex]) {
    assert.throws(() => fn(255), { code: 'StringExpected' });
    assert.throws(() => fn(), { code: 'StringExpected' });
  }
  assert.throws(() => computeTextSimhashSimilarity('a'), { code: 'StringExpected' });
  assert.throws(() => computeTextSimhashSimilarity(1, 'a'), { code: 'StringExpected' });
});

test('text similarity counts equal bits of 64', () => {
  assert.equal(computeTextSimhashSimilarity('same words here', 'same words here'), 1);
  assert.equal(computeTextSimhashSimilarity('', ''), 1);
  const texts = ['the quick brown fox', 'the quick brown dog', 'lorem ipsum dolor sit amet', '', 'x',
    'Überall Straße ΣΊΣΥΦΟΣ'];
  let below = 0;
  for (const a of texts) {
    for (const b of texts) {
      const similarity = computeTextSimhashSimilarity(a, b);
      assert.ok(Number.isInteger(similarity * 64), `${a} / ${b}: ${similarity}`);
      assert.ok(similarity >= 0 && similarity <= 1);
      assert.equal(similarity, computeTextSimhashSimilarity(b, a));
      if (similarity < 1) below += 1;
    }
  }
  assert.ok(below > 0, 'distinct texts differ somewhere');
});

test('embedding similarity compares 128-bit SimHashes of vectors of any length', () => {
  const v = vector(300, 7);
  const rows = [
    [v, v.map((x) => 2 * x), 1],
    [v, v.map((x) => -x), 0],
    [[], [], 1],
    // Nothing sums above zero: the hash of NaN, of values that narrow to 0 and of nothing is 0.
    [[NaN, NaN], [], 1],
    [new Array(100).fill(1e-50), [], 1],
    // Narrowed to single precision, a tiny vector keeps the signs of its sums.
    [new Array(100).fill(1e-30), new Array(100).fill(1), 1],
    // Trailing zeros change no sum, also beyond the hyperplanes kept in memory (2048).
    [v, [...v, ...new Array(3000).fill(0)], 1],
    [vector(5000, 9), vector(5000, 9).map((x) => -x), 0],
  ];
  for (const [a, b, expected] of rows) {
    assert.equal(computeEmbeddingSimhashSimilarity(a, b), expected, `${a.length} / ${b.length}`);
  }
  const unrelated = computeEmbeddingSimhashSimilarity(vector(128, 1), vector(128, 2));
  assert.ok(unrelated > 0 && unrelated < 1 && Number.isInteger(unrelated * 128), String(unrelated));
  const longer = computeEmbeddingSimhashSimilarity(vector(2048, 3), vector(2500, 3));
  assert.ok(Number.isInteger(longer * 128), String(longer));
});

test('Zarn similarity carries the same 128-bit SimHash', () => {
  for (const n of [64, 128, 777, 2048]) {
    const a = vector(n, n);
    assert.equal(computeZarnSimilarity(a, [...a]), 1, `${n}`);
    assert.equal(computeZarnSimilarity(a, a.map((x) => -x)), 0, `${n}`);
    const b = vector(n, n + 1);
    assert.equal(computeZarnSimilarity(a, b), computeEmbeddingSimhashSimilarity(a, b), `${n}`);
  }
});

test('Zarn similarity throws MemoryZarnError for what it cannot encode, a before b', () => {
  const good = vector(64, 1);
  const withNaN = [...vector(63, 2), NaN];
  const nonFinite = 'ZARN error: Invalid embedding value (NaN or Inf detected)';
  const rows = [
    [[1, 2, 3], good, 'ZARN error: Invalid dimension: got 3, expected range (64, 2048)'],
    [good, vector(63, 3), 'ZARN error: Invalid dimension: got 63, expected range (64, 2048)'],
    [vector(2049, 4), good, 'ZARN error: Invalid dimension: got 2049, expected range (64, 2048)'],
    [[], [], 'ZARN error: Invalid dimension: got 0, expected range (64, 2048)'],
    [good, withNaN, nonFinite],
    [[1, 2, 3], withNaN, 'ZARN error: Invalid dimension: got 3, expected range (64, 2048)'],
    [withNaN, [1, 2, 3], nonFinite],
    // Beyond single precision a number narrows to an infinity.
    [[...vector(63, 5), 1e39], good, nonFinite],
  ];
  for (const [a, b, message] of rows) {
    assert.throws(() => computeZarnSimilarity(a, b), (error) => {
      assert.ok(error instanceof MemoryZarnError);
      assert.ok(error instanceof MemoryError);
      assert.ok(error instanceof VornekError);
      assert.equal(error.name, 'MemoryZarnError');
      assert.equal(error.message, message);
      return true;
    }, message);
  }
});

test('embedding arguments must be arrays of numbers, both converted before either is encoded', () => {
  const good = vector(64, 1);
  for (const fn of [computeZarnSimilarity, computeEmbeddingSimhashSimilarity]) {
    assert.throws(() => fn('1,2,3', good), { code: 'ArrayExpected', message: 'Failed to get Array length' });
    assert.throws(() => fn(good, { length: 64 }), { code: 'ArrayExpected' });
    assert.throws(() => fn(good), { code: 'ArrayExpected' });
    assert.throws(() => fn([1, '2'], good), { code: 'NumberExpected' });
    assert.throws(() => fn(good, [1n]), { code: 'NumberExpected' });
  }
  // An embedding Zarn cannot encode loses to a second argument that does not convert.
  assert.throws(() => computeZarnSimilarity([1, 2, 3], null), { code: 'ArrayExpected' });
});
