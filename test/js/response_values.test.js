'use strict';
// The value classes of what model responses and job queues hand out: Citation, ReasoningTrace,
// JobHandle, and the JsJobStatus enumeration.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');

const { Citation, ReasoningTrace, JobHandle, JsJobStatus } = require(addonPath);

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, Error);
    assert.equal(error.code, code);
    assert.equal(error.message, message);
    return true;
  });
}

const stringError = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;
const numberError = (type, native) => `Failed to convert napi value ${type} into rust type \`${native}\``;
const boolError = 'Failed to convert napi value into rust type `bool`';

test('constructors read their options in order and report the first failing key', () => {
  const rows = [
    [() => new Citation({}), 'InvalidArg', 'Missing field `url`'],
    [() => new Citation({ url: undefined, start: 'x' }), 'InvalidArg', 'Missing field `url`'],
    [() => new Citation({ url: null }), 'StringExpected', `${stringError('Null')} on CitationOptions.url`],
    // Keys are read url, title, snippet, start, end, documentId, metadata: the first bad one fails.
    [() => new Citation({ url: 'u', metadata: undefined, documentId: 1, start: 'x' }), 'NumberExpected',
      `${numberError('String', 'i64')} on CitationOptions.start`],
    [() => new Citation({ url: 'u', end: null }), 'NumberExpected',
      `${numberError('Null', 'i64')} on CitationOptions.end`],
    [() => new Citation({ url: 'u', documentId: 7 }), 'StringExpected',
      `${stringError('Number 7 ')} on CitationOptions.documentId`],
    [() => new Citation({ url: 'u', title: true }), 'StringExpected',
      `${stringError('Boolean true ')} on CitationOptions.title`],
    [() => new Citation({ url: 'u', snippet: {} }), 'StringExpected',
      `${stringError('Object {}')} on CitationOptions.snippet`],
    [() => new Citation({ url: 'u', metadata: () => 1 }), 'InvalidArg',
      'JS functions cannot be represented as a JsonValue on CitationOptions.metadata'],
    [() => new ReasoningTrace({ signature: 's' }), 'InvalidArg', 'Missing field `text`'],
    [() => new ReasoningTrace({ text: null }), 'StringExpected',
      `${stringError('Null')} on ReasoningTraceOptions.text`],
    [() => new ReasoningTrace({ text: 't', signature: 1, redacted: 'yes' }), 'StringExpected',
      `${stringError('Number 1 ')} on ReasoningTraceOptions.signature`],
    [() => new ReasoningTrace({ text: 't', redacted: 'yes', effort: 1 }), 'BooleanExpected',
      `${boolError} on ReasoningTraceOptions.redacted`],
    [() => new ReasoningTrace({ text: 't', redacted: null }), 'BooleanExpected',
      `${boolError} on ReasoningTraceOptions.redacted`],
    [() => new ReasoningTrace({ text: 't', effort: 2 }), 'StringExpected',
      `${stringError('Number 2 ')} on ReasoningTraceOptions.effort`],
  ];
  for (const [fn, code, message] of rows) fails(fn, code, message);
  // Without options the first key cannot be read at all.
  fails(() => new Citation(), 'ObjectExpected', 'Failed to get property with field `url` on CitationOptions.url');
  fails(() => new ReasoningTrace(null), 'ObjectExpected',
    'Failed to get property with field `text` on ReasoningTraceOptions.text');
});

test('a Citation reads null for what it was not given, and 0 as 0', () => {
  const bare = new Citation({ url: 'https://a.example' });
  assert.deepEqual([bare.url, bare.title, bare.snippet, bare.start, bare.end, bare.documentId, bare.metadata],
    ['https://a.example', null, null, null, null, null, null]);
  const full = new Citation({ url: 'u', title: 't', snippet: 's', start: 0, end: -4, documentId: 'd',
    metadata: { b: [1], a: 'x' } });
  assert.deepEqual([full.title, full.snippet, full.start, full.end, full.documentId], ['t', 's', 0, -4, 'd']);
  // start and end are not related to each other, and are read as 64-bit integers.
  const wide = new Citation({ url: 'u', start: 2 ** 53, end: 2.9 });
  assert.deepEqual([wide.start, wide.end], [2 ** 53, 2]);
  assert.equal(new Citation({ url: 'u', metadata: null }).metadata, null);
});

test('Citation metadata is a fresh value on every read', () => {
  const c = new Citation({ url: 'u', metadata: { nested: { n: 1 } } });
  const first = c.metadata;
  assert.deepEqual(first, { nested: { n: 1 } });
  assert.notEqual(c.metadata, first);
  first.nested.n = 2;
  assert.deepEqual(c.metadata, { nested: { n: 1 } });
});

test('a ReasoningTrace defaults to not redacted and reads null for what it lacks', () => {
  const bare = new ReasoningTrace({ text: 'because' });
  assert.deepEqual([bare.text, bare.redacted, bare.signature, bare.effort], ['because', false, null, null]);
  const full = new ReasoningTrace({ text: '', signature: 'sig', redacted: true, effort: 'whatever' });
  assert.deepEqual([full.text, full.redacted, full.signature, full.effort], ['', true, 'sig', 'whatever']);
});

test('instances never change: getters have no setters', () => {
  const c = new Citation({ url: 'u' });
  assert.equal(Reflect.set(c, 'url', 'changed'), false);
  assert.equal(c.url, 'u');
  const r = new ReasoningTrace({ text: 't' });
  assert.equal(Reflect.set(r, 'redacted', true), false);
  assert.equal(r.redacted, false);
  const j = new JobHandle({ id: 'i', provider: 'p', model: 'm', submittedAt: '2024-05-01T12:00:00Z' });
  assert.equal(Reflect.set(j, 'id', 'x'), false);
  assert.equal(j.id, 'i');
});

const handleOf = (submittedAt) => new JobHandle({ id: 'req-1', provider: 'fal', model: 'fal-ai/x', submittedAt });

test('JobHandle reads any RFC 3339 offset and writes UTC with +00:00', () => {
  const rows = [
    ['2024-05-01T12:00:00+02:00', '2024-05-01T10:00:00+00:00'],
    ['2024-05-01T12:00:00Z', '2024-05-01T12:00:00+00:00'],
    ['2024-05-01t12:00:00z', '2024-05-01T12:00:00+00:00'],
    ['2024-05-01 12:00:00Z', '2024-05-01T12:00:00+00:00'],
    ['2024-05-01T09:00:00\u221203:00', '2024-05-01T12:00:00+00:00'],
    ['2024-05-01T12:00:00.5Z', '2024-05-01T12:00:00.500+00:00'],
    ['2024-05-01T12:00:00.123456Z', '2024-05-01T12:00:00.123456+00:00'],
    ['2024-05-01T12:00:00.123456789Z', '2024-05-01T12:00:00.123456789+00:00'],
    ['2024-05-01T12:00:00.000Z', '2024-05-01T12:00:00+00:00'],
    ['2016-12-31T23:59:60Z', '2016-12-31T23:59:60+00:00'],
    ['2017-01-01T00:59:60.5+01:00', '2016-12-31T23:59:60.500+00:00'],
  ];
  for (const [given, read] of rows) {
    const h = handleOf(given);
    assert.equal(h.submittedAt, read, given);
    // The written text reads back to the same instant.
    assert.equal(handleOf(read).submittedAt, read, read);
  }
});

test('JobHandle refuses what does not read as RFC 3339, naming the parser reason', () => {
  const prefix = 'JobHandle.submittedAt is not a valid RFC 3339 timestamp: ';
  const rows = [
    ['2024-05-01', 'premature end of input'],
    ['2024-05-01T12:00:00', 'premature end of input'],
    ['2024-05-01T12:00:00Z!', 'trailing input'],
    ['2024-05-01T12:00:00+02:00x', 'trailing input'],
    ['2024-13-01T12:00:00Z', 'input is out of range'],
    ['2024-02-30T12:00:00Z', 'input is out of range'],
    // An instant before year 0000 could not be written back readably.
    ['0000-01-01T00:00:00+01:00', 'input is out of range'],
    ['yesterday', 'input contains invalid characters'],
    ['', 'premature end of input'],
  ];
  for (const [given, reason] of rows) fails(() => handleOf(given), 'GenericFailure', prefix + reason);
});

test('JobHandle options: four required strings, in order', () => {
  const ok = { id: 'i', provider: 'p', model: 'm', submittedAt: '2024-05-01T12:00:00Z' };
  const rows = [
    [{ ...ok, provider: undefined }, 'InvalidArg', 'Missing field `provider`'],
    [{ provider: 'p' }, 'InvalidArg', 'Missing field `id`'],
    [{ id: 'i', provider: 'p', submittedAt: 'x' }, 'InvalidArg', 'Missing field `model`'],
    [{ id: 'i', provider: 'p', model: 'm' }, 'InvalidArg', 'Missing field `submittedAt`'],
    [{ ...ok, id: 5 }, 'StringExpected', `${stringError('Number 5 ')} on JobHandleOptions.id`],
    [{ ...ok, id: null }, 'StringExpected', `${stringError('Null')} on JobHandleOptions.id`],
    [{ ...ok, model: ['m'] }, 'StringExpected', `${stringError('Object ["m"]')} on JobHandleOptions.model`],
    // A bad field fails before the time is looked at.
    [{ ...ok, submittedAt: 1 }, 'StringExpected', `${stringError('Number 1 ')} on JobHandleOptions.submittedAt`],
  ];
  for (const [options, code, message] of rows) fails(() => new JobHandle(options), code, message);
  for (const value of [undefined, null]) {
    fails(() => new JobHandle(value), 'ObjectExpected', 'Failed to get property with field `id` on JobHandleOptions.id');
  }
});

test('toObject and fromObject carry a handle across as a plain object', () => {
  const h = new JobHandle({ id: 'req-1', provider: 'fal', model: 'fal-ai/x',
    submittedAt: '2024-05-01T12:00:00.25+02:00' });
  assert.deepEqual([h.id, h.provider, h.model], ['req-1', 'fal', 'fal-ai/x']);
  const plain = h.toObject();
  assert.deepEqual(Object.keys(plain), ['id', 'provider', 'model', 'submittedAt']);
  assert.deepEqual(plain, { id: 'req-1', provider: 'fal', model: 'fal-ai/x',
    submittedAt: '2024-05-01T10:00:00.250+00:00' });
  assert.notEqual(h.toObject(), plain);
  const back = JobHandle.fromObject(plain);
  assert.ok(back instanceof JobHandle);
  assert.deepEqual([back.id, back.provider, back.model, back.submittedAt],
    [h.id, h.provider, h.model, h.submittedAt]);
});

test('fromObject reads an unparsable time as the epoch, but still requires every field', () => {
  const back = JobHandle.fromObject({ id: 'i', provider: 'p', model: 'm', submittedAt: 'not a time' });
  assert.equal(back.submittedAt, '1970-01-01T00:00:00+00:00');
  assert.equal(JobHandle.fromObject({ id: 'i', provider: 'p', model: 'm', submittedAt: '2024-13-01T00:00:00Z' })
    .submittedAt, '1970-01-01T00:00:00+00:00');
  fails(() => JobHandle.fromObject({ id: 'i', provider: 'p', submittedAt: 'x' }), 'InvalidArg',
    'Missing field `model`');
  fails(() => JobHandle.fromObject({ id: 'i', provider: false, model: 'm', submittedAt: 'x' }), 'StringExpected',
    `${stringError('Boolean false ')} on JsJobHandle.provider`);
  fails(() => JobHandle.fromObject(), 'ObjectExpected', 'Failed to get property with field `id` on JsJobHandle.id');
  // A leap second survives the trip through the plain object.
  const leap = handleOf('2016-12-31T23:59:60.123456789Z');
  assert.equal(JobHandle.fromObject(leap.toObject()).submittedAt, '2016-12-31T23:59:60.123456789+00:00');
});

test('fromObject on a subclass gives a subclass instance', () => {
  class Tracked extends JobHandle {}
  const h = Tracked.fromObject({ id: 'i', provider: 'p', model: 'm', submittedAt: '2024-05-01T12:00:00Z' });
  assert.ok(h instanceof Tracked);
  assert.equal(h.id, 'i');
});

test('members refuse a receiver of another class', () => {
  const getter = Object.getOwnPropertyDescriptor(JobHandle.prototype, 'id').get;
  fails(() => getter.call(new Citation({ url: 'u' })), 'InvalidArg',
    'Failed to unwrap exclusive reference of `JsJobHandleClass` type from napi value');
  const url = Object.getOwnPropertyDescriptor(Citation.prototype, 'url').get;
  fails(() => url.call({}), 'InvalidArg',
    'Failed to unwrap exclusive reference of `JsCitationClass` type from napi value');
});

test('JsJobStatus holds the five states, read-only and not enumerable', () => {
  assert.deepEqual(Object.getOwnPropertyNames(JsJobStatus), ['Queued', 'Running', 'Completed', 'Failed',
    'Cancelled']);
  assert.deepEqual(Object.getOwnPropertyNames(JsJobStatus).map((k) => JsJobStatus[k]),
    ['queued', 'running', 'completed', 'failed', 'cancelled']);
  assert.deepEqual(Object.keys(JsJobStatus), []);
  assert.equal(Reflect.set(JsJobStatus, 'Failed', 'x'), false);
  assert.equal(JsJobStatus.Failed, 'failed');
  const d = Object.getOwnPropertyDescriptor(JsJobStatus, 'Queued');
  assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
});
