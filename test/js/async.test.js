'use strict';
// Promises settled from runtime threads, JavaScript promises awaited natively, and JavaScript
// memory released after native code dropped it on another thread.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { testAddonPath, collectGarbage, eventually } = require('./helpers');

const t = require(testAddonPath);

test('a promise settled from a runtime thread resolves with the converted value', async () => {
  assert.deepEqual(await t.resolveLater('json', { a: [1, 2.5, 'x'], n: null }, 5), { a: [1, 2.5, 'x'], n: null });
  assert.equal(await t.resolveLater('string', 'héllo', 0), 'héllo');
  assert.equal(await t.resolveLater('none', null, 0), undefined);
  const buffer = Buffer.from('same object');
  assert.equal(await t.resolveLater('buffer', buffer, 0), buffer);
});

test('a promise rejected from a runtime thread carries the typed class and its properties', async () => {
  const spec = { status: 9, reason: 'upstream said no', className: 'ProviderError', props: { provider: 'acme', status: 503 } };
  await assert.rejects(t.rejectLater(spec, 5), (e) => {
    assert.ok(e instanceof t.ProviderError);
    assert.ok(e instanceof t.VornekError);
    assert.equal(e.name, 'ProviderError');
    assert.equal(e.message, 'upstream said no');
    assert.equal(e.provider, 'acme');
    assert.equal(e.status, 503);
    assert.equal('code' in e, false);
    return true;
  });
  await assert.rejects(t.rejectLater({ status: 1, reason: 'plain' }, 0), { code: 'InvalidArg', message: 'plain' });
});

test('a result whose conversion fails rejects with the conversion error', async () => {
  await assert.rejects(t.failConversion(), {
    code: 'StringExpected',
    message: 'Failed to convert rust `String` into napi `string`',
  });
});

test('many promises settle concurrently, each with its own value', async () => {
  const values = await Promise.all(Array.from({ length: 200 }, (_, i) => t.resolveLater('json', i, i % 7)));
  assert.deepEqual(values, Array.from({ length: 200 }, (_, i) => i));
});

test('blocking tasks queued back to back run side by side', async () => {
  for (let i = 0; i < 5; i++) assert.equal(await t.blockingPair(), true);
});

test('a promise settles once when two handles race to settle it', async () => {
  for (let i = 0; i < 500; i++) assert.match(await t.doubleSettle(), /^(first|second)$/);
});

test('a pending promise keeps the process alive until settled; an abandoned one does not', () => {
  const settle = spawnSync(process.execPath, ['-e', `
    const t = require(${JSON.stringify(testAddonPath)});
    t.resolveLater('string', 'late', 300).then((v) => console.log(v));`], { timeout: 20000, encoding: 'utf8' });
  assert.equal(settle.stdout.trim(), 'late');
  const abandoned = spawnSync(process.execPath, ['-e', `
    const t = require(${JSON.stringify(testAddonPath)});
    t.abandonPromise().then(() => console.log('settled'));`], { timeout: 20000, encoding: 'utf8' });
  assert.equal(abandoned.error, undefined, 'the process did not exit by itself');
  assert.equal(abandoned.status, 0);
  assert.equal(abandoned.stdout, '');
});

test('awaited promises deliver their value or rejection to native code', async () => {
  const cases = [
    { kind: 'json', promise: Promise.resolve({ q: [1] }), expect: { value: { q: [1] } } },
    { kind: 'json', promise: new Promise((r) => setTimeout(() => r('later'), 5)), expect: { value: 'later' } },
    { kind: 'optionalJson', promise: Promise.resolve(undefined), expect: { value: '<absent>' } },
    { kind: 'optionalJson', promise: Promise.resolve(null), expect: { value: '<absent>' } },
    { kind: 'optionalJson', promise: Promise.resolve(3), expect: { value: 3 } },
    { kind: 'bool', promise: Promise.resolve(true), expect: { value: true } },
    { kind: 'void', promise: Promise.resolve({ ignored: true }), expect: { value: null } },
    // A callback called again from inside its own conversion reaches nothing: the first call,
    // still running, settles it.
    { kind: 'json', promise: { then(f) { f({ get a() { f(2); return 1; } }); return { catch() {} }; } }, expect: { value: { a: 1 } } },
  ];
  for (const c of cases) assert.deepEqual(await t.awaitPromise(c.kind, c.promise), c.expect, c.kind);

  await assert.rejects(t.awaitPromise('json', Promise.reject('plain words')), {
    code: 'GenericFailure',
    message: 'plain words',
  });
  const original = new TypeError('rejected with an Error');
  await assert.rejects(t.awaitPromise('void', Promise.reject(original)), (e) => e === original);
  await assert.rejects(t.awaitPromise('bool', Promise.resolve(1)), /Failed to convert napi value into rust type `bool`/);
  await assert.rejects(t.awaitPromise('json', Promise.resolve(() => 1)), { code: 'InvalidArg' });
});

test('a promise that never settles closes the native channel once it is collected', async () => {
  const outcome = t.awaitPromise('json', new Promise(() => {}));
  let settled;
  outcome.then((v) => { settled = v; });
  await eventually(() => settled !== undefined);
  assert.deepEqual(settled, { closed: true });
});

// A record that followed a promise is freed once nothing can reach it again, not when a
// garbage collection finds its callbacks: records that waited for it piled up by hundreds of
// bytes a call. One that threw on the value stays for the rejection the chain then brings.
test('a record that followed a promise is freed as the promise settles, without a collection', async () => {
  const cases = [
    [() => Promise.resolve(1), false, ['fulfilled', 'freed']],
    [() => Promise.reject(new Error('no')), false, ['rejected', 'freed']],
    [() => Promise.resolve(1), true, ['fulfilled', 'rejected', 'freed']],
    // Thenables that call back while they are being attached.
    [() => ({ then(resolve) { resolve(1); return { catch() {} }; } }), false, ['fulfilled', 'freed']],
    [() => ({ then() { return { catch(reject) { reject(new Error('no')); } }; } }), false, ['rejected', 'freed']],
    // Callbacks called again after the one that settled the record reach nothing.
    [() => ({ then(f) { f(1); f(2); return { catch(r) { r(new Error('no')); } }; } }), false, ['fulfilled', 'freed']],
    [() => ({ then(f) { return { catch(r) { r(new Error('no')); r(new Error('no')); f(1); } }; } }), false, ['rejected', 'freed']],
    [() => ({ then(f) { try { f(1); } catch {} return { catch(r) { r(new Error('no')); r(new Error('no')); } }; } }), true, ['fulfilled', 'rejected', 'freed']],
  ];
  for (const [make, throwOnValue, expected] of cases) {
    t.attachLogged(make(), throwOnValue);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(t.loggedRecords(), expected);
  }
});

test('a rejection marked as handled raises no unhandled-rejection event', async () => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    const p = Promise.reject(new Error('handled natively'));
    t.ignoreRejection(p);
    await new Promise((resolve) => setTimeout(resolve, 20));
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
  assert.deepEqual(unhandled, []);
});

test('JavaScript memory dropped on a runtime thread is released on this thread', async () => {
  const collected = new Set();
  const registry = new FinalizationRegistry((name) => collected.add(name));
  await (async () => {
    const buffer = Buffer.from('buffer dropped elsewhere');
    const bytes = new Uint8Array([1, 2, 3]);
    const thrown = new Error('kept by a binding error');
    registry.register(buffer, 'buffer');
    registry.register(bytes, 'uint8');
    registry.register(thrown, 'error');
    await t.dropOffThread(buffer, 'buffer');
    await t.dropOffThread(bytes, 'uint8');
    await t.dropOffThread(thrown, 'error');
  })();
  await eventually(() => collected.size === 3);
});
