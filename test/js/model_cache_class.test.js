'use strict';
// The JavaScript `ModelCache` and `ProgressCallback`: factories, the file check, downloads from a
// fake Hub (test/js/fake_hub.js) with both progress forms, and how failures read. Downloads run
// in child processes whose environment the test sets (HF_ENDPOINT, HOME, VORNEK_CACHE_DIR), so
// that the Hub and the cache root are the test's; this process serves the fake Hub.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startFakeHub } = require('./fake_hub');
const { addonPath, jsonFromChild } = require('./helpers');

const vornek = require(addonPath);
const { ModelCache, ProgressCallback } = vornek;

const helpersPath = path.join(__dirname, 'helpers.js');
const kDefaultOnProgress = 'ProgressCallback subclass must override onProgress(downloaded, total)';

// The child's side: `record(into)` is a progress function that keeps each report and whose
// `done` resolves on the last one (downloaded = total: the file is complete).
const childPrelude = `
  const uncaught = [];
  process.on('uncaughtException', (error) => uncaught.push(error.message));
  function recorder() {
    const reports = [];
    let finished;
    const done = new Promise((resolve) => (finished = resolve));
    const record = (downloaded, total) => {
      reports.push([downloaded, total]);
      if (downloaded === total && total > 0) finished();
    };
    return { reports, done, record };
  }
  const settle = (promise) => promise.then((value) => ({ value }), (e) => ({ code: e.code, message: e.message }));
  const thrown = (fn) => { try { fn(); return null; } catch (e) { return { code: e.code, message: e.message }; } };
  const tick = () => new Promise((resolve) => setImmediate(resolve));`;

// Runs `body` (the text of an async function taking the addon) in a fresh node with exactly
// `env` (and PATH), and answers what it returned, through JSON. `shell`: a bash prefix run
// before node starts (limits).
function inChild(env, body, { cwd, uid, shell } = {}) {
  const script = `
    const { addonPath } = require(${JSON.stringify(helpersPath)});
    const v = require(addonPath);
    ${childPrelude}
    (${body})(v).then(
      (out) => process.stdout.write(JSON.stringify(out)),
      (error) => { console.error(error); process.exit(1); });`;
  const [command, args] = shell
    ? ['/bin/bash', ['-c', `${shell}; exec "${process.execPath}" -e "$0"`, script]]
    : [process.execPath, ['-e', script]];
  return jsonFromChild(script, env, { command, args, cwd, uid });
}

function tempDir(ctx, base = os.tmpdir()) {
  const dir = fs.mkdtempSync(path.join(base, 'vornek-model-cache-class-'));
  ctx.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Synthetic content of `size` bytes that differs at every offset modulo 251.
function content(size, seed = 0) {
  const out = Buffer.allocUnsafe(size);
  for (let i = 0; i < size; i++) out[i] = (i * 7 + seed) % 251;
  return out;
}

// A complete report sequence of a file of `size` bytes, in the form the callback received:
// (0, size), (0, size) for a fresh transfer, counts that never go back, (size, size) last.
function assertReports(reports, size, type) {
  assert.deepEqual(reports.slice(0, 2), [[0, size], [0, size]].map((pair) => pair.map(type)));
  assert.deepEqual(reports.at(-1), [type(size), type(size)]);
  assert.ok(reports.every(([done, total]) => typeof done === typeof type(0) && total === type(size)));
  assert.ok(reports.every(([done], i) => i === 0 || done >= reports[i - 1][0]), 'counts never go back');
}

test('members stand where and as they are registered', () => {
  const own = (target, name) => {
    const { writable, enumerable, configurable } = Object.getOwnPropertyDescriptor(target, name);
    return [writable, enumerable, configurable];
  };
  for (const name of ['download', 'isCached']) assert.deepEqual(own(ModelCache.prototype, name), [true, true, true]);
  assert.deepEqual(own(ProgressCallback.prototype, 'onProgress'), [true, true, true]);
  const getter = Object.getOwnPropertyDescriptor(ModelCache.prototype, 'cacheDir');
  assert.equal(typeof getter.get, 'function');
  assert.deepEqual([getter.set, getter.enumerable, getter.configurable], [undefined, true, true]);
  for (const name of ['create', 'withDir']) assert.deepEqual(own(ModelCache, name), [false, false, false]);
  assert.deepEqual(Object.keys(ModelCache), []);
  assert.throws(() => new ModelCache(), { message: 'Class contains no `constructor`, can not new it!' });
});

test('withDir keeps its root as given, and a subclass gets instances of its own', () => {
  for (const root of ['/some/where', 'relative/dir', '']) {
    const cache = ModelCache.withDir(root);
    assert.ok(cache instanceof ModelCache);
    assert.equal(cache.cacheDir, root);
  }
  class Local extends ModelCache {}
  assert.ok(Local.withDir('/x') instanceof Local);
  const refusal = new Error('not here');
  class Refusing extends ModelCache {
    constructor() {
      throw refusal;
    }
  }

  const withDir = ModelCache.withDir;
  const cases = [
    [() => ModelCache.withDir(5), { code: 'StringExpected' }],
    [() => withDir('/x'), { message: 'Failed to create instance of class `withDir`' }],
    [() => Refusing.withDir('/x'), (error) => error === refusal],
    [() => ModelCache.withDir.call(ProgressCallback, '/x'), { code: 'InvalidArg', message: 'Failed to initialize class `ModelCache`' }],
    [() => Object.getOwnPropertyDescriptor(ModelCache.prototype, 'cacheDir').get.call(new ProgressCallback()),
      { message: 'Failed to unwrap exclusive reference of `JsModelCache` type from napi value' }],
    [() => ModelCache.prototype.cacheDir, { message: 'Failed to unwrap exclusive reference of `JsModelCache` type from napi value' }],
    // V8 itself refuses a method's foreign receiver.
    [() => ModelCache.prototype.isCached.call(new ProgressCallback(), 'a/b', 'c'), { name: 'TypeError', message: 'Illegal invocation' }],
    [() => ModelCache.withDir('/x').isCached('a/b', 1), { code: 'StringExpected' }],
  ];
  for (const [call, error] of cases) assert.throws(call, error);
});

test('isCached is true for a regular file, through a link too, false for anything else', async (t) => {
  const root = tempDir(t);
  const dir = path.join(root, 'org', 'model');
  fs.mkdirSync(path.join(dir, 'dir.bin'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'model.bin'), 'x');
  fs.writeFileSync(path.join(root, 'target.bin'), 'y');
  fs.symlinkSync(path.join(root, 'target.bin'), path.join(dir, 'link.bin'));
  fs.symlinkSync(path.join(root, 'gone.bin'), path.join(dir, 'dangling.bin'));
  const cache = ModelCache.withDir(root);
  const cases = [['model.bin', true], ['link.bin', true], ['dir.bin', false], ['dangling.bin', false], ['missing.bin', false]];
  for (const [file, cached] of cases) assert.equal(cache.isCached('org/model', file), cached, file);

  // The empty root looks relative to the working directory.
  const relative = await inChild({}, `async (v) => {
    const cache = v.ModelCache.withDir('');
    return [cache.cacheDir, cache.isCached('org/model', 'model.bin'), cache.isCached('org/model', 'dir.bin')];
  }`, { cwd: root });
  assert.deepEqual(relative, ['', true, false]);
});

test('ProgressCallback constructs, and its own onProgress reads its arguments and refuses', () => {
  const callback = new ProgressCallback();
  assert.ok(callback instanceof ProgressCallback);
  class Counting extends ProgressCallback {
    constructor() {
      super();
      this.count = 0;
    }
  }
  const sub = new Counting();
  assert.equal(sub.count, 0);
  const cases = [
    [() => callback.onProgress(1n), { code: 'GenericFailure', message: kDefaultOnProgress }],
    [() => sub.onProgress(5n, 10n), { code: 'GenericFailure', message: kDefaultOnProgress }],
    [() => callback.onProgress(1n, null), { code: 'GenericFailure', message: kDefaultOnProgress }],
    [() => callback.onProgress(1), { code: 'BigintExpected', message: '' }],
    [() => callback.onProgress(1n, 2), { code: 'BigintExpected', message: '' }],
    [() => ProgressCallback.prototype.onProgress.call({}, 1n), { name: 'TypeError', message: 'Illegal invocation' }],
    [() => ProgressCallback(), { message: "Class constructor ProgressCallback cannot be invoked without 'new'" }],
  ];
  for (const [call, error] of cases) assert.throws(call, error);
});

test('create roots the cache under VORNEK_CACHE_DIR; downloads report in order, as numbers or BigInts', async (t) => {
  const hub = await startFakeHub(t);
  const top = tempDir(t);
  const sizes = { 'weights.bin': 300000, 'other.bin': 70000, 'third.bin': 5000, 'fourth.bin': 6000 };
  for (const [file, size] of Object.entries(sizes)) hub.addFile('org/model', file, content(size, size % 7), { lfs: file === 'weights.bin' });
  const out = await inChild({ HF_ENDPOINT: hub.endpoint, HOME: path.join(top, 'home'), VORNEK_CACHE_DIR: path.join(top, 'cache') }, `async (v) => {
    const cache = v.ModelCache.create();
    const fn = recorder();
    const first = await cache.download('org/model', 'weights.bin', fn.record);
    await fn.done;

    // The file is there: no request, no report.
    const again = recorder();
    const hit = await cache.download('org/model', 'weights.bin', again.record);
    await tick();

    class Recording extends v.ProgressCallback {
      constructor() { super(); this.progress = recorder(); }
      onProgress(downloaded, total) { this.progress.record(downloaded, total); }
    }
    const sub = new Recording();
    const second = await cache.download('org/model', 'other.bin', sub);
    await sub.progress.done;

    // Any object with the method will do; it is called on that object.
    const plain = { progress: recorder(), receivers: new Set(), onProgress(d, t) { this.receivers.add(this === plain); this.progress.record(d, t); } };
    const third = await cache.download('org/model', 'third.bin', plain);
    await plain.progress.done;
    const fourth = await cache.download('org/model', 'fourth.bin', null);
    return {
      cacheDir: cache.cacheDir, first, hit, second, third, fourth,
      reports: fn.reports, hitReports: again.reports,
      subReports: sub.progress.reports.map((pair) => pair.map((n) => ({ type: typeof n, text: String(n) }))),
      plainReports: plain.progress.reports.map((pair) => pair.map(String)), receivers: [...plain.receivers],
      cached: cache.isCached('org/model', 'other.bin'),
    };
  }`);
  const root = path.join(top, 'cache', 'models');
  assert.equal(out.cacheDir, root);
  assert.equal(out.first, path.join(root, 'org', 'model', 'weights.bin'));
  assert.deepEqual(fs.readFileSync(out.first), content(300000, 300000 % 7));
  assertReports(out.reports, 300000, Number);
  assert.equal(out.hit, out.first);
  assert.deepEqual(out.hitReports, []);
  assert.equal(hub.requests.filter((r) => r.path.includes('weights.bin')).length, 1, 'the second call sent nothing');

  assert.equal(out.second, path.join(root, 'org', 'model', 'other.bin'));
  assert.ok(out.subReports.flat().every(({ type }) => type === 'bigint'));
  assertReports(out.subReports.map((pair) => pair.map(({ text }) => BigInt(text))), 70000, BigInt);
  assertReports(out.plainReports.map((pair) => pair.map(BigInt)), 5000, BigInt);
  assert.deepEqual(out.receivers, [true]);
  assert.equal(out.fourth, path.join(root, 'org', 'model', 'fourth.bin'));
  assert.equal(out.cached, true);
});

test('a bad progress argument throws before any request; a throwing callback does not fail the download', async (t) => {
  const hub = await startFakeHub(t);
  const top = tempDir(t);
  hub.addFile('org/model', 'a.bin', content(4000, 1));
  hub.addFile('org/model', 'b.bin', content(5000, 2));
  const env = { HF_ENDPOINT: hub.endpoint, HOME: path.join(top, 'home') };
  const open = `const cache = v.ModelCache.withDir(${JSON.stringify(path.join(top, 'root'))});`;
  // A download that had started would keep the child alive until it settled, and reach the Hub.
  const refused = await inChild(env, `async (v) => {
    ${open}
    const unbindable = function () {};
    unbindable.bind = 5;
    const refusing = function () {};
    refusing.bind = () => { throw new Error('bind refused'); };
    const guarded = { get onProgress() { throw new Error('getter refused'); } };
    const refused = [{}, { onProgress: 5 }, 5, 'text', true, { onProgress: unbindable }, { onProgress: refusing }, guarded]
      .map((progress) => thrown(() => cache.download('org/model', 'a.bin', progress)));
    refused.push(thrown(() => cache.download(5, 'a.bin')), thrown(() => cache.download('org/model', null)));
    return refused;
  }`);
  assert.deepEqual(hub.take(), []);
  const notAFunction = 'ProgressCallback.onProgress is not a function: InvalidArg, Object property \'onProgress\' type mismatch. Expect value to be Function, but received Number';
  const noneOf = { code: 'InvalidArg', message: 'Value is none of these types `ThreadsafeFunction`, `Object`, ' };
  assert.deepEqual(refused.slice(0, 8), [
    { code: 'GenericFailure', message: 'ProgressCallback instance is missing onProgress(downloaded, total)' },
    { code: 'GenericFailure', message: notAFunction },
    noneOf, noneOf, noneOf,
    { code: 'GenericFailure', message: 'failed to bind `this` on ProgressCallback.onProgress: InvalidArg, Object property \'bind\' type mismatch. Expect value to be Function, but received Number' },
    // What `bind` or a getter throws is what the caller gets.
    { message: 'bind refused' },
    { message: 'getter refused' },
  ]);
  assert.deepEqual(refused.slice(8).map((e) => e.code), ['StringExpected', 'StringExpected']);

  const out = await inChild(env, `async (v) => {
    ${open}
    // The callback throws on every report: each is an uncaught exception, and the file arrives.
    let calls = 0;
    let last;
    const lastSeen = new Promise((resolve) => (last = resolve));
    const throwing = (downloaded, total) => {
      calls += 1;
      if (downloaded === total) last();
      throw new Error('callback failed');
    };
    const a = await settle(cache.download('org/model', 'a.bin', throwing));
    await lastSeen;
    // ProgressCallback itself: every report calls the default, which throws.
    const b = await settle(cache.download('org/model', 'b.bin', new v.ProgressCallback()));
    while (!uncaught.includes(${JSON.stringify(kDefaultOnProgress)})) await tick();
    return { a, b, calls, uncaught: [...new Set(uncaught)].sort() };
  }`);
  assert.equal(out.a.value, path.join(top, 'root', 'org', 'model', 'a.bin'));
  assert.equal(out.b.value, path.join(top, 'root', 'org', 'model', 'b.bin'));
  assert.ok(out.calls >= 3, `${out.calls} reports`);
  assert.deepEqual(out.uncaught, ['callback failed', kDefaultOnProgress].sort());
});

test('failures reject with the kind in brackets; a short transfer or a partial copy is never taken for the file', async (t) => {
  const hub = await startFakeHub(t);
  const top = tempDir(t);
  const bytes = content(40000, 5);
  const short = hub.addFile('org/model', 'short.bin', bytes);
  short.body = (range, body) => body.subarray(0, body.length - 100);
  const env = { HF_ENDPOINT: hub.endpoint, HOME: path.join(top, 'home') };
  const root = path.join(top, 'root');
  const attempt = (file, dir = root, options = {}) => inChild(env, `async (v) => {
    const cache = v.ModelCache.withDir(${JSON.stringify(dir)});
    const outcome = await settle(cache.download('org/model', ${JSON.stringify(file)}));
    return { ...outcome, cached: cache.isCached('org/model', ${JSON.stringify(file)}) };
  }`, options);

  const missing = await attempt('missing.bin');
  assert.equal(missing.code, 'GenericFailure');
  assert.match(missing.message, /^\[DownloadError\] failed to download model: request error: HTTP status 404 Not Found for url \(http:\/\/127\.0\.0\.1:\d+\/org\/model\/resolve\/main\/missing\.bin\)$/);
  assert.equal(missing.cached, false);

  assert.deepEqual(await attempt('short.bin'), {
    code: 'GenericFailure', message: '[DownloadError] failed to download model: downloaded size 39900 does not match 40000', cached: false,
  });
  assert.ok(!fs.existsSync(path.join(root, 'org', 'model', 'short.bin')));
  delete short.body;
  const fixed = await attempt('short.bin');
  assert.deepEqual(fixed, { value: path.join(root, 'org', 'model', 'short.bin'), cached: true });
  assert.deepEqual(fs.readFileSync(fixed.value), bytes);

  // A root on another file system gets a copy of the staged file. A process that may write no
  // file beyond 20 KiB cuts the copy short: the failure is the copy's, and nothing stays at the
  // cache path, so the next call (without the limit) copies again.
  if (fs.statSync('/dev/shm').dev === fs.statSync(os.tmpdir()).dev) {
    t.skip('/dev/shm is on the same file system as the temporary directory');
    return;
  }
  const shm = tempDir(t, '/dev/shm');
  const limited = await attempt('short.bin', shm, { shell: 'ulimit -f 20' });
  assert.deepEqual(limited, { code: 'GenericFailure', message: '[IoError] IO error: File too large (os error 27)', cached: false });
  assert.deepEqual(fs.readdirSync(path.join(shm, 'org', 'model')), [], 'no partial copy left');
  const copied = await attempt('short.bin', shm);
  assert.deepEqual(copied, { value: path.join(shm, 'org', 'model', 'short.bin'), cached: true });
  assert.deepEqual(fs.readFileSync(copied.value), bytes);
});

test('create without any cache directory throws the CacheDirError', async (t) => {
  // No HOME and no account entry (a user id without one); only root may start such a process.
  if (process.getuid() !== 0) {
    t.skip('needs to start a process as another user');
    return;
  }
  const out = await inChild({}, `async (v) => thrown(() => v.ModelCache.create())`, { uid: 54321 });
  assert.deepEqual(out, {
    code: 'GenericFailure',
    message: '[CacheDirError] cache directory error: could not determine home cache directory; set VORNEK_CACHE_DIR to override',
  });
});
