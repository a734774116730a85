'use strict';
// ModelManager.loadFromHf against the fake Hub: the manager reads the repository's listing
// (HF_ENDPOINT and the token as a user sets them, in a child process), chooses the back-end and
// then refuses it, since no in-process back-end of that loader is built in.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startFakeHub } = require('./fake_hub');
const { addonPath, jsonFromChild } = require('./helpers');

const { ModelManager } = require(addonPath);

// Runs `body` (an async function of the addon, as text) in a fresh node with `env` and answers
// what it returned, through JSON; the fake Hub in this process keeps serving meanwhile.
function inChild(env, body) {
  const script = `
    const v = require(${JSON.stringify(addonPath)});
    const settle = (promise) => promise.then((value) => ({ value }), (e) => ({ code: e.code, message: e.message }));
    (${body})(v).then((out) => process.stdout.write(JSON.stringify(out)), (e) => { console.error(e); process.exit(1); });`;
  return jsonFromChild(script, env);
}

function notEnabled(kind) {
  return `unsupported: load_from_hf chose the ${kind} backend but the \`${kind}-provider\` feature is not enabled on vornek-manager`;
}

test('loadFromHf asks the Hub with the token, chooses the back-end and refuses the one not built in', async (ctx) => {
  const hub = await startFakeHub(ctx);
  hub.addFile('org/st', 'config.json', Buffer.from('{}'));
  hub.addFile('org/st', 'model.safetensors', Buffer.alloc(10));
  hub.addFile('org/gg', 'Model.GGUF', Buffer.alloc(10));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-hf-'));
  ctx.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const out = await inChild({ HF_ENDPOINT: hub.endpoint, HOME: home }, `async (v) => {
    const m = new v.ModelManager();
    return [
      await settle(m.loadFromHf('a', 'org/st', { hfToken: 'hf_x', revision: 'refs/pr/1' })),
      await settle(m.loadFromHf('b', 'org/gg')),
      await settle(m.loadFromHf('c', 'org/st', { backendHint: 'candle' })),
      await settle(m.loadFromHf('d', 'org/none')),
      await settle(m.loadFromHf('e', 'org/..')),
    ];
  }`);
  assert.deepEqual(out.slice(0, 3).map((r) => r.message), [notEnabled('mistralrs'), notEnabled('llamacpp'), notEnabled('candle')]);
  assert.ok(out.every((r) => r.code === 'GenericFailure'));
  assert.match(out[3].message, /^invalid input: hf-hub returned 404 Not Found for repo 'org\/none': /);
  assert.equal(out[4].message, "invalid input: invalid repo id 'org/..'");
  const asked = hub.requests.filter((r) => r.path.startsWith('/api/models/'));
  assert.deepEqual(asked.map((r) => [r.path, r.auth ?? null]), [
    ['/api/models/org/st/revision/refs%2Fpr%2F1', 'Bearer hf_x'],
    ['/api/models/org/gg/revision/main', null],
    ['/api/models/org/st/revision/main', null],
    ['/api/models/org/none/revision/main', null],
  ]);
});

test('loadFromHf reads its arguments before any promise', () => {
  const manager = new ModelManager();
  assert.throws(() => manager.loadFromHf('a', 'org/m', { backendHint: 'tensor' }), {
    message: 'value `tensor` does not match any variant of enum `JsBackendHint` on JsHfLoadOptions.backendHint',
  });
  assert.throws(() => manager.loadFromHf('a', 7), { code: 'StringExpected' });
});
