'use strict';
// The MusicGen and AudioGen classes over their real back-ends, against a fake Hub that knows no
// repository: a request the back-end refuses never reaches the Hub, one it accepts fails at the
// fetch with the Hub's error, and every fetch is asked again by the next call. The calls run in
// a child process whose environment points the Hub client at the fake Hub and its cache at a
// scratch directory.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { jsonFromChild } = require('./helpers');
const { startFakeHub } = require('./fake_hub');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-music-hub-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const members = ['generateMusic', 'generateSfx', 'streamGenerateMusic', 'streamGenerateSfx'];

// Runs each of `calls` ({factory: 'AudioGenBackend.create' and the like, options, member, prompt,
// duration}) on a new object in a child process, one after another: what each rejected with
// (class and message), or 'resolved', and how many chunks reached onChunk.
function runCalls(hub, calls) {
  const script = `
    const { testAddonPath } = require(${JSON.stringify(require.resolve('./helpers'))});
    const v = require(testAddonPath);
    const calls = ${JSON.stringify(calls)};
    const revive = (x) => (x === 'NaN' ? NaN : x);
    (async () => {
      const out = [];
      for (const c of calls) {
        const [cls, factory] = c.factory.split('.');
        const options = c.options && Object.fromEntries(Object.entries(c.options).map(([k, x]) => [k, revive(x)]));
        const object = v[cls][factory](options);
        let chunks = 0;
        const args = [c.prompt, revive(c.duration)];
        if (c.member.startsWith('stream')) args.push(() => { chunks += 1; });
        const outcome = await object[c.member](...args).then(() => ({ cls: 'resolved' }), (e) => ({ cls: e.name, message: e.message }));
        out.push({ ...outcome, chunks });
      }
      console.log(JSON.stringify(out));
    })();`;
  return jsonFromChild(script, { HOME: scratch, HF_ENDPOINT: hub.endpoint });
}

const engines = [
  { name: 'AudioGen', factories: ['AudioGenBackend.create', 'MusicModel.audioGen'], repo: 'facebook/audiogen-medium' },
  { name: 'MusicGen', factories: ['MusicgenBackend.create', 'MusicModel.musicgen'], repo: 'facebook/musicgen-small' },
];

test('a request the back-end refuses rejects with MusicInvalidInputError and asks the Hub nothing', async (t) => {
  const hub = await startFakeHub(t);
  const rows = (engine) => [
    [undefined, '   ', 5, 'invalid input: prompt is empty'],
    [undefined, '', 5, 'invalid input: prompt is empty'],
    [undefined, ' ', 0, 'invalid input: prompt is empty'],
    [undefined, 'p', 0, 'invalid input: duration_seconds must be positive and finite, got 0'],
    [undefined, 'p', -1, 'invalid input: duration_seconds must be positive and finite, got -1'],
    [undefined, 'p', 'NaN', 'invalid input: duration_seconds must be positive and finite, got NaN'],
    [undefined, 'p', 1e39, 'invalid input: duration_seconds must be positive and finite, got inf'],
    [{ maxDurationSeconds: 120 }, 'p', 61, `invalid input: max 60s for ${engine.name} (got 61s)`],
    [{ maxDurationSeconds: 'NaN' }, 'p', 60.5, `invalid input: max 60s for ${engine.name} (got 60.5s)`],
    [undefined, 'p', 30.5, 'invalid input: requested duration 30.5s exceeds configured cap 30s'],
    [{ maxDurationSeconds: 0 }, 'p', 1, 'invalid input: requested duration 1s exceeds configured cap 0s'],
    [{ maxDurationSeconds: 12.34 }, 'p', 12.5, 'invalid input: requested duration 12.5s exceeds configured cap 12.34s'],
  ];
  const calls = [];
  const expected = [];
  for (const engine of engines) {
    for (const factory of engine.factories) {
      for (const member of members) {
        for (const [options, prompt, duration, message] of rows(engine)) {
          calls.push({ factory, options, member, prompt, duration });
          expected.push({ cls: 'MusicInvalidInputError', message, chunks: 0 });
        }
      }
    }
  }
  const out = await runCalls(hub, calls);
  out.forEach((outcome, i) => assert.deepEqual(outcome, expected[i], JSON.stringify(calls[i])));
  assert.deepEqual(hub.requests, []);
});

test('a request within the limits goes on to fetch the model, which fails with MusicHfHubError', async (t) => {
  const hub = await startFakeHub(t);
  const rows = [
    [{ maxDurationSeconds: 120 }, 60],
    [{ maxDurationSeconds: 'NaN' }, 45],
    [undefined, 30],
  ];
  for (const engine of engines) {
    const calls = [];
    for (const factory of engine.factories) {
      for (const [options, duration] of rows) calls.push({ factory, options, member: 'generateMusic', prompt: 'p', duration });
      calls.push({ factory, member: 'streamGenerateSfx', prompt: 'p', duration: 1 });
    }
    const before = hub.requests.length;
    const out = await runCalls(hub, calls);
    for (const [i, outcome] of out.entries()) {
      assert.equal(outcome.cls, 'MusicHfHubError', JSON.stringify(calls[i]));
      assert.ok(outcome.message.startsWith(`hf-hub fetch failed for ${engine.repo}: `), outcome.message);
      assert.equal(outcome.chunks, 0);
    }
    const asked = hub.requests.slice(before).filter((r) => r.path === `/${engine.repo}/resolve/main/model.safetensors`);
    assert.equal(asked.length, calls.length, engine.name);
  }
});

test('a failed fetch names the repository and revision asked for, and the next call asks again', async (t) => {
  const hub = await startFakeHub(t);
  const call = { factory: 'AudioGenBackend.create', options: { repoId: 'x/y', revision: 'r1' }, member: 'generateMusic', prompt: 'p', duration: 1 };
  const script = `
    const { testAddonPath } = require(${JSON.stringify(require.resolve('./helpers'))});
    const v = require(testAddonPath);
    (async () => {
      const object = v.AudioGenBackend.create(${JSON.stringify(call.options)});
      const out = [];
      for (let i = 0; i < 2; i++) out.push(await object.generateMusic('p', 1).catch((e) => ({ cls: e.name, message: e.message })));
      console.log(JSON.stringify(out));
    })();`;
  const out = await jsonFromChild(script, { HOME: scratch, HF_ENDPOINT: hub.endpoint });
  for (const outcome of out) {
    assert.equal(outcome.cls, 'MusicHfHubError');
    assert.ok(outcome.message.startsWith('hf-hub fetch failed for x/y: '), outcome.message);
  }
  assert.equal(hub.requests.filter((r) => r.path === '/x/y/resolve/r1/model.safetensors').length, 2);
});

test('a repository id or revision that could leave the cache is refused before any request', async (t) => {
  const hub = await startFakeHub(t);
  const cases = [
    [{ repoId: '../escape' }, '../escape'],
    [{ repoId: 'a/b/c' }, 'a/b/c'],
    [{ repoId: 'a/..' }, 'a/..'],
    [{ repoId: 'x/y', revision: '..' }, 'x/y'],
    [{ repoId: 'x/y', revision: '../../outside' }, 'x/y'],
  ];
  const calls = cases.map(([options]) => ({ factory: 'AudioGenBackend.create', options, member: 'generateSfx', prompt: 'p', duration: 1 }));
  const out = await runCalls(hub, calls);
  out.forEach((outcome, i) => {
    assert.equal(outcome.cls, 'MusicHfHubError', JSON.stringify(cases[i]));
    assert.ok(outcome.message.startsWith(`hf-hub fetch failed for ${cases[i][1]}: `), outcome.message);
  });
  assert.deepEqual(hub.requests, []);
});
