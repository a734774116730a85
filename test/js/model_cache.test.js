'use strict';
// The model cache and the Hub client against a fake Hub (test/js/fake_hub.js) and its content
// server, driven through the test addon. Every download runs in a child process whose
// environment the test sets (HF_ENDPOINT, HOME, HF_TOKEN, VORNEK_CACHE_DIR, XDG_CACHE_HOME), so
// that what the engine reads from the environment is what the test chose; this process serves.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startFakeHub, sha256Hex, kCommit } = require('./fake_hub');
const { testAddonPath, jsonFromChild } = require('./helpers');

const helpersPath = path.join(__dirname, 'helpers.js');

// Runs `body` (the text of an async function taking the test addon) in a fresh node with exactly
// `env` (and PATH), and answers what it returned, through JSON.
function inChild(env, body, options = {}) {
  const script = `
    const { testAddonPath } = require(${JSON.stringify(helpersPath)});
    const t = require(testAddonPath);
    (${body})(t).then(
      (out) => process.stdout.write(JSON.stringify(out)),
      (error) => { console.error(error); process.exit(1); });`;
  return jsonFromChild(script, env, { command: options.command, args: options.args, uid: options.uid });
}

// A temporary tree for one test: `home` (the Hub's staging cache lies below it) and `root` (the
// model cache), both a few levels down so that a path escaping them would show in `top`.
function tempTree(ctx) {
  const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-model-cache-'));
  ctx.after(() => fs.rmSync(top, { recursive: true, force: true }));
  const base = path.join(top, 'a', 'b');
  fs.mkdirSync(base, { recursive: true });
  return { top, base, home: path.join(base, 'home'), root: path.join(base, 'root') };
}

function stagingOf(tree, repo) {
  return path.join(tree.home, '.cache', 'huggingface', 'hub', `models--${repo.replaceAll('/', '--')}`);
}

// Every path below `dir`, relative, sorted.
function listTree(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).map(String).sort();
}

// Downloads with the model cache in a child: `calls` is a list of {repo, file, root?} run one
// after the other (or all at once with `together`), each answering {path, progress} or {error}.
function download(hub, tree, calls, { env = {}, together = false } = {}) {
  const list = calls.map((c) => ({ root: tree.root, progress: true, ...c }));
  const body = together
    ? `async (t) => Promise.all(${JSON.stringify(list)}.map((c) => t.modelCacheDownload(c)))`
    : `async (t) => { const out = []; for (const c of ${JSON.stringify(list)}) out.push(await t.modelCacheDownload(c)); return out; }`;
  return inChild({ HF_ENDPOINT: hub.endpoint, HOME: tree.home, ...env }, body);
}

// Synthetic content of `size` bytes that differs at every offset modulo 251.
function content(size, seed = 0) {
  const out = Buffer.allocUnsafe(size);
  for (let i = 0; i < size; i++) out[i] = (i * 7 + seed) % 251;
  return out;
}

const ranges = (requests, server) =>
  requests.filter((r) => !server || r.server === server).map((r) => r.range);

test('the default root follows VORNEK_CACHE_DIR, XDG_CACHE_HOME and the home directory', async () => {
  const home = os.userInfo().homedir;
  const cases = [
    [{ VORNEK_CACHE_DIR: '/data/cache', XDG_CACHE_HOME: '/x', HOME: '/home/u' }, '/data/cache/models'],
    [{ VORNEK_CACHE_DIR: '', HOME: '/home/u' }, 'models'],
    [{ XDG_CACHE_HOME: '/x', HOME: '/home/u' }, '/x/vornek/models'],
    [{ XDG_CACHE_HOME: 'relative', HOME: '/home/u' }, '/home/u/.cache/vornek/models'],
    [{ HOME: '' }, path.join(home, '.cache', 'vornek', 'models')],
  ];
  for (const [env, root] of cases) {
    assert.deepEqual(await inChild(env, 'async (t) => t.modelCacheDefaultRoot()'), { root }, JSON.stringify(env));
  }
  // Bytes that are not UTF-8 cannot come through node's own environment: a shell sets them.
  const script = `const { testAddonPath } = require(${JSON.stringify(helpersPath)});
    process.stdout.write(JSON.stringify(require(testAddonPath).modelCacheDefaultRoot()));`;
  const notUtf8 = await inChild({}, null, {
    command: '/bin/bash',
    args: ['-c', `export VORNEK_CACHE_DIR=$'/data/\\xff' XDG_CACHE_HOME=/x; exec "${process.execPath}" -e "$0"`, script],
  });
  assert.deepEqual(notUtf8, { root: '/x/vornek/models' });
  // No HOME and no account entry (a user id without one): the CacheDir failure. Only root may
  // start a process as another user.
  if (process.getuid() !== 0) return;
  const orphan = await inChild({}, 'async (t) => t.modelCacheDefaultRoot()', { uid: 54321 });
  assert.deepEqual(orphan, {
    error: {
      kind: 'CacheDirError',
      message: 'cache directory error: could not determine home cache directory; set VORNEK_CACHE_DIR to override',
    },
  });
});

test('isCached is true for a regular file, through links too, and false for anything else', (t) => {
  const tree = tempTree(t);
  const addon = require(testAddonPath);
  const dir = path.join(tree.root, 'org', 'name');
  fs.mkdirSync(path.join(dir, 'dir.bin'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'model.bin'), 'x');
  fs.writeFileSync(path.join(tree.base, 'target.bin'), 'y');
  fs.symlinkSync(path.join(tree.base, 'target.bin'), path.join(dir, 'link.bin'));
  fs.symlinkSync(path.join(tree.base, 'gone.bin'), path.join(dir, 'dangling.bin'));
  fs.writeFileSync(path.join(tree.root, 'escaped.bin'), 'z');
  const cases = [
    ['org/name', 'model.bin', true],
    ['org/name', 'link.bin', true],
    ['org/name', 'dir.bin', false],
    ['org/name', 'dangling.bin', false],
    ['org/name', 'missing.bin', false],
    ['org/name', '../../escaped.bin', false],
    ['org/../..', 'escaped.bin', false],
    ['', 'model.bin', false],
  ];
  for (const [repo, file, cached] of cases) {
    assert.equal(addon.modelCacheIsCached(tree.root, repo, file), cached, `${repo} ${file}`);
  }
});

test('a download places the file four levels down, links it to the staging blob and reports progress', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  const bytes = content(300000);
  const file = hub.addFile('org/model', 'onnx/model.onnx', bytes, { lfs: true });
  const empty = hub.addFile('org/model', 'empty.txt', Buffer.alloc(0));
  const [first, again, none] = await download(hub, tree, [
    { repo: 'org/model', file: 'onnx/model.onnx' },
    { repo: 'org/model', file: 'onnx/model.onnx' },
    { repo: 'org/model', file: 'empty.txt' },
  ]);
  const target = path.join(tree.root, 'org', 'model', 'onnx', 'model.onnx');
  assert.equal(first.path, target);
  assert.deepEqual(fs.readFileSync(target), bytes);
  // One adapter for the whole transfer: (0, total), (resumed, total), growing counts, the end.
  const counts = first.progress.map(([done]) => done);
  assert.deepEqual(first.progress.slice(0, 2), [[0, 300000], [0, 300000]]);
  assert.deepEqual(first.progress.at(-1), [300000, 300000]);
  assert.ok(first.progress.every(([, total]) => total === 300000));
  assert.ok(counts.every((n, i) => i === 0 || n >= counts[i - 1]), 'counts never go back');
  assert.deepEqual(none.progress, [[0, 0], [0, 0], [1, 0]]);
  // The second call found the file: no request, no report.
  assert.deepEqual(again, { path: target, progress: [] });
  assert.equal(hub.requests.filter((r) => r.path.includes('model.onnx')).length, 1);
  assert.deepEqual(ranges(hub.requests, 'cdn'), ['bytes=0-0', 'bytes=0-299999']);

  const staging = stagingOf(tree, 'org/model');
  const blob = path.join(staging, 'blobs', file.etag);
  const snapshot = path.join(staging, 'snapshots', kCommit, 'onnx', 'model.onnx');
  assert.equal(fs.readlinkSync(snapshot), `../../../blobs/${file.etag}`);
  assert.equal(fs.realpathSync(snapshot), blob);
  assert.equal(fs.readFileSync(path.join(staging, 'refs', 'main'), 'utf8'), kCommit);
  assert.deepEqual(listTree(path.join(staging, 'blobs')), [
    empty.etag, `${empty.etag}.lock`, file.etag, `${file.etag}.lock`,
  ].sort());
  assert.equal(fs.statSync(path.join(staging, 'blobs', `${file.etag}.lock`)).size, 0);
  assert.equal(fs.statSync(target).ino, fs.statSync(blob).ino, 'one inode with the blob');
});

test('a cache root on another file system gets a copy', async (t) => {
  if (fs.statSync('/dev/shm').dev === fs.statSync(os.tmpdir()).dev) {
    t.skip('/dev/shm is on the same file system as the temporary directory');
    return;
  }
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  const shm = fs.mkdtempSync('/dev/shm/vornek-model-cache-');
  t.after(() => fs.rmSync(shm, { recursive: true, force: true }));
  const bytes = content(50000, 3);
  hub.addFile('org/model', 'weights.bin', bytes);
  const [placed] = await download(hub, tree, [{ repo: 'org/model', file: 'weights.bin', root: shm }]);
  const target = path.join(shm, 'org', 'model', 'weights.bin');
  assert.equal(placed.path, target);
  assert.ok(fs.lstatSync(target).isFile());
  assert.deepEqual(fs.readFileSync(target), bytes);
  assert.deepEqual(listTree(path.join(shm, 'org', 'model')), ['weights.bin'], 'no temporary file left');
});

test('a file larger than a range is fetched in ranges of 10,000,000 bytes, from where a partial file ends', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  const bytes = content(25000000, 5);
  hub.addFile('org/model', 'plain.bin', bytes);
  const lfs = hub.addFile('org/model', 'big.bin', bytes, { lfs: true });
  const [plain] = await download(hub, tree, [{ repo: 'org/model', file: 'plain.bin' }]);
  assert.deepEqual(ranges(hub.take()), ['bytes=0-0', 'bytes=0-9999999', 'bytes=10000000-19999999', 'bytes=20000000-24999999']);
  assert.deepEqual(fs.readFileSync(plain.path), bytes);

  // A partial file left by an earlier transfer: resumed from its length.
  const blobs = path.join(stagingOf(tree, 'org/model'), 'blobs');
  fs.writeFileSync(path.join(blobs, `${lfs.etag}.sync.part`), bytes.subarray(0, 12345678));
  const [resumed] = await download(hub, tree, [{ repo: 'org/model', file: 'big.bin' }]);
  const requests = hub.take();
  assert.deepEqual(ranges(requests, 'hub'), ['bytes=0-0']);
  assert.deepEqual(ranges(requests, 'cdn'), ['bytes=0-0', 'bytes=12345678-22345677', 'bytes=22345678-24999999']);
  assert.deepEqual(resumed.progress.slice(0, 2), [[0, 25000000], [12345678, 25000000]]);
  assert.deepEqual(resumed.progress.at(-1), [25000000, 25000000]);
  assert.deepEqual(fs.readFileSync(resumed.path), bytes);
  assert.ok(!fs.existsSync(path.join(blobs, `${lfs.etag}.sync.part`)));
});

test('two calls for one file make one transfer; when the first fails the second tries itself', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  hub.addFile('org/model', 'model.bin', content(2000000, 9), { lfs: true });
  const both = await download(hub, tree, [
    { repo: 'org/model', file: 'model.bin' },
    { repo: 'org/model', file: 'model.bin' },
  ], { together: true });
  assert.equal(both[0].path, both[1].path);
  assert.equal(hub.take().filter((r) => r.server === 'hub').length, 1, 'one transfer');
  // Only the call that fetched hears of it.
  assert.deepEqual(both.map((r) => r.progress.length > 0).sort(), [false, true]);

  // The first answer for this file is a server error; the waiting call then fetches itself.
  const flaky = hub.addFile('org/model', 'flaky.bin', content(1000, 1));
  let failures = 1;
  flaky.answer = () => (failures-- > 0 ? 503 : null);
  const outcomes = await download(hub, tree, [
    { repo: 'org/model', file: 'flaky.bin' },
    { repo: 'org/model', file: 'flaky.bin' },
  ], { together: true });
  const failed = outcomes.filter((r) => r.error);
  assert.equal(failed.length, 1);
  assert.match(failed[0].error.message, /^failed to download model: request error: HTTP status 503 Service Unavailable/);
  assert.equal(outcomes.filter((r) => r.path).length, 1);
});

test('two cache roots needing one blob make one transfer and both get the file', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  const bytes = content(3000000, 2);
  hub.addFile('org/model', 'model.bin', bytes, { lfs: true });
  const other = path.join(tree.base, 'other-root');
  const both = await download(hub, tree, [
    { repo: 'org/model', file: 'model.bin' },
    { repo: 'org/model', file: 'model.bin', root: other },
  ], { together: true });
  assert.deepEqual(both.map((r) => r.error), [undefined, undefined]);
  const content_ranges = ranges(hub.requests, 'cdn').filter((r) => r !== 'bytes=0-0');
  assert.deepEqual(content_ranges, ['bytes=0-2999999'], 'one transfer');
  for (const r of both) assert.deepEqual(fs.readFileSync(r.path), bytes);
});

test('failures: a missing file, a missing commit header, a directory at the cache path, a held lock', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  hub.addFile('org/model', 'nocommit.bin', content(10), { headers: { 'x-repo-commit': null } });
  hub.addFile('org/model', 'dir.bin', content(10));
  fs.mkdirSync(path.join(tree.root, 'org', 'model', 'dir.bin'), { recursive: true });
  const [missing, noCommit, directory] = await download(hub, tree, [
    { repo: 'org/model', file: 'missing.bin' },
    { repo: 'org/model', file: 'nocommit.bin' },
    { repo: 'org/model', file: 'dir.bin' },
  ]);
  assert.match(missing.error.message, /^failed to download model: request error: HTTP status 404 Not Found for url \(http:\/\/127\.0\.0\.1:\d+\/org\/model\/resolve\/main\/missing\.bin\)$/);
  assert.equal(missing.error.kind, 'DownloadError');
  assert.ok(!fs.existsSync(path.join(tree.root, 'org', 'model', 'missing.bin')));
  assert.deepEqual(noCommit.error, { kind: 'DownloadError', message: 'failed to download model: Header x-repo-commit is missing' });
  assert.deepEqual(directory.error, { kind: 'IoError', message: 'IO error: Is a directory (os error 21)' });

  // Another process holds the blob's lock: the download gives up after its retries.
  const locked = hub.addFile('org/model', 'locked.bin', content(10));
  const blobs = path.join(stagingOf(tree, 'org/model'), 'blobs');
  fs.mkdirSync(blobs, { recursive: true });
  // --no-fork: one process holds the lock, and killing it ends the hold and its output.
  const holder = spawn('flock', ['--no-fork', path.join(blobs, `${locked.etag}.lock`), 'sh', '-c', 'echo held; exec sleep 30'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => holder.kill());
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  // Timed in the child, around the call alone: five retries one second apart, then the failure.
  const held = await inChild({ HF_ENDPOINT: hub.endpoint, HOME: tree.home }, `async (t) => {
    const started = performance.now();
    const out = await t.modelCacheDownload({ root: ${JSON.stringify(tree.root)}, repo: 'org/model', file: 'locked.bin' });
    return { ...out, seconds: (performance.now() - started) / 1000 };
  }`);
  assert.equal(held.error.message, `failed to download model: Lock acquisition failed: ${path.join(blobs, `${locked.etag}.lock`)}`);
  assert.ok(held.seconds >= 4.9 && held.seconds < 7, `gave up after ${held.seconds} s`);
  assert.ok(!fs.existsSync(path.join(tree.root, 'org', 'model', 'locked.bin')));
});

test('the token goes to the Hub only, from HF_TOKEN or the token file, and never into a text', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  hub.addFile('org/model', 'model.bin', content(1000), { lfs: true });
  const tokenFile = path.join(tree.home, '.cache', 'huggingface', 'token');
  fs.mkdirSync(path.dirname(tokenFile), { recursive: true });
  fs.writeFileSync(tokenFile, '  hf_from_file\n');
  const cases = [
    [{ HF_TOKEN: 'hf_from_env' }, 'Bearer hf_from_env'],
    [{}, 'Bearer hf_from_file'],
    // An empty HF_TOKEN still wins over the file: the header is the bare "Bearer " (the server
    // trims the blank).
    [{ HF_TOKEN: '' }, 'Bearer'],
  ];
  for (const [env, header] of cases) {
    fs.rmSync(tree.root, { recursive: true, force: true });
    const [done] = await download(hub, tree, [{ repo: 'org/model', file: 'model.bin' }], { env });
    assert.ok(done.path, JSON.stringify(done));
    const requests = hub.take();
    assert.deepEqual(requests.filter((r) => r.server === 'hub').map((r) => r.auth), [header]);
    assert.ok(requests.filter((r) => r.server === 'cdn').every((r) => r.auth === null), 'none at the CDN');
  }

  // The texts a caller can see: a failure, the settings' debug form.
  const texts = await inChild({ HF_ENDPOINT: hub.endpoint, HOME: tree.home, HF_TOKEN: 'hf_secret' }, `async (t) => [
    await t.modelCacheDownload({ root: ${JSON.stringify(tree.root)}, repo: 'org/model', file: 'missing.bin' }),
    t.hubSettings({}),
    await t.hubModelInfo({ repo: 'org/model', revision: 'refs/pr/1' }),
  ]`);
  assert.ok(!JSON.stringify(texts.slice(0, 2)).includes('hf_secret'));
  assert.match(texts[1].debug, /token: Some\(<redacted>\)/);
  const info = hub.take().at(-1);
  assert.deepEqual(info, { server: 'hub', path: '/api/models/org/model/revision/refs%2Fpr%2F1', range: null, auth: 'Bearer hf_secret' });
  assert.equal(texts[2].status, 200);
  assert.equal(JSON.parse(texts[2].body).sha, kCommit);

  // A token that cannot be a header value fails before any request.
  const [refused] = await download(hub, tree, [{ repo: 'org/model', file: 'other.bin' }], {
    env: { HF_TOKEN: 'hf_x\r\nX-Injected: 1' },
  });
  assert.deepEqual(refused.error, { kind: 'DownloadError', message: 'failed to download model: the Hub token is not a valid header value' });
  const explicit = await inChild({ HF_ENDPOINT: hub.endpoint, HOME: tree.home }, `async (t) => [
    t.hubSettings({ hfToken: 'a\\nb' }), await t.hubModelInfo({ repo: 'org/model', hfToken: 'a\\rb' })]`);
  assert.deepEqual(explicit, [{ error: 'the Hub token is not a valid header value' }, { error: 'the Hub token is not a valid header value' }]);
  assert.deepEqual(hub.take(), []);
});

test('redirects within the Hub are followed with the token; the content server gets none', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  const bytes = content(5000, 4);
  hub.addFile('org/model', 'model.bin', bytes, { lfs: true });
  hub.addRedirect('org/renamed', 'org/model');
  const [done] = await download(hub, tree, [{ repo: 'org/renamed', file: 'model.bin' }], { env: { HF_TOKEN: 'tok' } });
  assert.deepEqual(fs.readFileSync(done.path), bytes);
  assert.deepEqual(hub.requests.map((r) => [r.server, r.range, r.auth]), [
    ['hub', 'bytes=0-0', 'Bearer tok'],
    ['hub', 'bytes=0-0', 'Bearer tok'],
    ['cdn', 'bytes=0-0', null],
    ['cdn', 'bytes=0-4999', null],
  ]);
});

test('names that would lead out of the caches are refused before any file is touched', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  hub.addFile('org/model', 'bad-etag.bin', content(10), { headers: { etag: '"../../../../../../escaped"' } });
  hub.addFile('org/model', 'bad-commit.bin', content(10), { headers: { 'x-repo-commit': '../../../../escaped' } });
  const cases = [
    ['../x', 'f.bin', "invalid repo id '../x'"],
    ['a/../../b', 'f.bin', "invalid repo id 'a/../../b'"],
    ['/abs', 'f.bin', "invalid repo id '/abs'"],
    ['a\\b', 'f.bin', "invalid repo id 'a\\b'"],
    ['a//b', 'f.bin', "invalid repo id 'a//b'"],
    ['', 'f.bin', "invalid repo id ''"],
    ['org/model', '../../etc/passwd', "invalid file name '../../etc/passwd'"],
    ['org/model', 'sub/../x', "invalid file name 'sub/../x'"],
    ['org/model', 'bad-etag.bin', 'Header etag is invalid'],
    ['org/model', 'bad-commit.bin', 'Header x-repo-commit is invalid'],
  ];
  const outcomes = await download(hub, tree, cases.map(([repo, file]) => ({ repo, file })));
  cases.forEach(([repo, file, text], i) => {
    assert.deepEqual(outcomes[i].error, { kind: 'DownloadError', message: `failed to download model: ${text}` }, `${repo} ${file}`);
  });
  // Only the two hostile answers were asked for, and nothing was written but the parent
  // directories of the cache paths of valid names (made before the Hub is asked).
  assert.deepEqual(hub.requests.map((r) => r.path), ['/org/model/resolve/main/bad-etag.bin', '/org/model/resolve/main/bad-commit.bin']);
  assert.deepEqual(listTree(tree.top), ['a', 'a/b', 'a/b/root', 'a/b/root/org', 'a/b/root/org/model'].map(path.normalize));
});

test('a body that is short or altered leaves no blob, and the next call fetches again', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  const bytes = [content(40000, 8), content(40000, 9), content(40000, 10)];
  const short = hub.addFile('org/model', 'short.bin', bytes[0]);
  short.body = (range, body) => body.subarray(0, body.length - 100);
  const altered = hub.addFile('org/model', 'altered.bin', bytes[1], { lfs: true });
  altered.body = (range, body) => {
    const copy = Buffer.from(body);
    copy[1234] ^= 0xff;
    return copy;
  };
  const longer = hub.addFile('org/model', 'longer.bin', bytes[2]);
  longer.body = (range, body) => Buffer.concat([body, Buffer.from('extra')]);
  const failed = await download(hub, tree, ['short.bin', 'altered.bin', 'longer.bin'].map((file) => ({ repo: 'org/model', file })));
  assert.deepEqual(failed.map((r) => r.error.message), [
    'failed to download model: downloaded size 39900 does not match 40000',
    `failed to download model: downloaded content does not match etag ${sha256Hex(bytes[1])}`,
    'failed to download model: downloaded size 40005 does not match 40000',
  ]);
  const blobs = path.join(stagingOf(tree, 'org/model'), 'blobs');
  assert.deepEqual(listTree(blobs).filter((name) => !name.endsWith('.lock')), [], 'no blob, no partial file');
  assert.deepEqual(listTree(path.join(tree.root, 'org', 'model')), []);

  hub.take();
  for (const file of [short, altered, longer]) delete file.body;
  const fixed = await download(hub, tree, ['short.bin', 'altered.bin', 'longer.bin'].map((file) => ({ repo: 'org/model', file })));
  fixed.forEach((r, i) => assert.deepEqual(fs.readFileSync(r.path), bytes[i]));
  assert.deepEqual(ranges(hub.take()).filter((r) => r !== 'bytes=0-0'), ['bytes=0-39999', 'bytes=0-39999', 'bytes=0-39999']);
});

test('links planted in the staging cache lead no write and no file outside it', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  const outside = path.join(tree.top, 'outside');
  fs.mkdirSync(path.join(outside, 'dir'), { recursive: true });
  // One as long as the files it stands in for, so that a size check alone would take it; one
  // shorter, which a resumed transfer would write to.
  const victim = path.join(outside, 'victim.bin');
  const note = path.join(outside, 'note.txt');
  fs.writeFileSync(victim, 'v'.repeat(1000));
  fs.writeFileSync(note, 'keep me');
  const files = {};
  for (const [name, seed, lfs] of [['part.bin', 1, true], ['lock.bin', 2, false], ['snapshot.bin', 3, true], ['blob.bin', 4, false]]) {
    files[name] = hub.addFile('org/model', name, content(1000, seed), { lfs });
  }
  hub.addFile('org/linked', 'model.bin', content(1000, 5));
  const blobs = path.join(stagingOf(tree, 'org/model'), 'blobs');
  const snapshots = path.join(stagingOf(tree, 'org/model'), 'snapshots', kCommit);
  fs.mkdirSync(blobs, { recursive: true });
  fs.mkdirSync(snapshots, { recursive: true });
  fs.symlinkSync(note, path.join(blobs, `${files['part.bin'].etag}.sync.part`));
  fs.symlinkSync(path.join(outside, 'made-by-lock'), path.join(blobs, `${files['lock.bin'].etag}.lock`));
  fs.symlinkSync(victim, path.join(snapshots, 'snapshot.bin'));
  fs.symlinkSync(victim, path.join(blobs, files['blob.bin'].etag));
  fs.mkdirSync(stagingOf(tree, 'org/linked'), { recursive: true });
  fs.symlinkSync(path.join(outside, 'dir'), path.join(stagingOf(tree, 'org/linked'), 'blobs'));

  const calls = ['part.bin', 'lock.bin', 'snapshot.bin', 'blob.bin'].map((file) => ({ repo: 'org/model', file }));
  calls.push({ repo: 'org/linked', file: 'model.bin' });
  const [part, lock, snapshot, blob, linked] = await download(hub, tree, calls);
  const refused = { kind: 'DownloadError', message: 'failed to download model: I/O error Too many levels of symbolic links (os error 40)' };
  assert.deepEqual(part.error, refused);
  assert.deepEqual(lock.error, refused);
  assert.deepEqual(linked.error, refused);
  // The snapshot and the blob are made again; the file is the Hub's.
  assert.deepEqual(fs.readFileSync(snapshot.path), files['snapshot.bin'].bytes);
  assert.equal(fs.readlinkSync(path.join(snapshots, 'snapshot.bin')), `../../blobs/${files['snapshot.bin'].etag}`);
  assert.deepEqual(fs.readFileSync(blob.path), files['blob.bin'].bytes);
  assert.ok(fs.lstatSync(path.join(blobs, files['blob.bin'].etag)).isFile());

  assert.equal(fs.readFileSync(victim, 'utf8'), 'v'.repeat(1000));
  assert.equal(fs.readFileSync(note, 'utf8'), 'keep me');
  assert.deepEqual(listTree(outside), ['dir', 'note.txt', 'victim.bin']);
});

test('an answer that is not the bytes asked for is neither stored nor held', async (t) => {
  const hub = await startFakeHub(t);
  const tree = tempTree(t);
  // Every range served from the start of the file: the second range's byte would be stored at
  // the wrong offset, in a file of the right size whose tag (a git blob id) cannot tell.
  const bytes = content(10000001, 6);
  const shifted = hub.addFile('org/model', 'shifted.bin', bytes);
  shifted.range = ({ first, last }) => ({ first: 0, last: last - first });
  // A first-byte answer without a range whose body never ends: its head is all that is read.
  const endless = hub.addFile('org/model', 'endless.bin', content(10));
  endless.serve = (req, res) => {
    res.writeHead(200, { 'x-repo-commit': kCommit, etag: `"${endless.etag}"` });
    const piece = Buffer.alloc(1 << 20);
    const more = () => {
      while (!res.destroyed && res.write(piece));
      if (!res.destroyed) res.once('drain', more);
    };
    more();
    return true;
  };
  const failed = await download(hub, tree, [
    { repo: 'org/model', file: 'shifted.bin' },
    { repo: 'org/model', file: 'endless.bin' },
  ]);
  assert.deepEqual(failed.map((r) => r.error), [
    { kind: 'DownloadError', message: 'failed to download model: Header content-range is invalid' },
    { kind: 'DownloadError', message: 'failed to download model: Header content-range is missing' },
  ]);
  assert.deepEqual(listTree(path.join(tree.root, 'org', 'model')), []);

  // What was stored in order is kept: the next call resumes after it.
  hub.take();
  delete shifted.range;
  const [fixed] = await download(hub, tree, [{ repo: 'org/model', file: 'shifted.bin' }]);
  assert.deepEqual(ranges(hub.take()), ['bytes=0-0', 'bytes=10000000-10000000']);
  assert.deepEqual(fs.readFileSync(fixed.path), bytes);
});
