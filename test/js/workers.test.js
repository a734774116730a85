'use strict';
// Several JavaScript environments: each releases its own references on its own thread, and an
// environment that goes away takes nothing down with it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { testAddonPath } = require('./helpers');

const scenario = path.join(__dirname, 'fixtures', 'worker_lifetimes.js');

function runWorker(source) {
  const worker = new Worker(source, { eval: true, workerData: testAddonPath });
  const messages = [];
  return new Promise((resolve, reject) => {
    worker.on('message', (m) => messages.push(m));
    worker.once('error', reject);
    worker.once('exit', (code) => resolve({ code, messages }));
  });
}

test('a Buffer from a worker dropped on a runtime thread is released on the worker thread', async () => {
  const { code, messages } = await runWorker(`
    const { parentPort, workerData } = require('node:worker_threads');
    require('node:v8').setFlagsFromString('--expose-gc');
    const collect = globalThis.gc || require('node:vm').runInNewContext('gc');
    const t = require(workerData);
    let collected = false;
    const registry = new FinalizationRegistry(() => { collected = true; });
    (async () => {
      await (async () => {
        const buffer = Buffer.alloc(64, 7);
        registry.register(buffer, 'buffer');
        await t.dropOffThread(buffer, 'buffer');
      })();
      for (let i = 0; i < 200 && !collected; i++) {
        collect();
        await new Promise((r) => setTimeout(r, 5));
      }
      parentPort.postMessage({ collected, threw: t.convert('string', 'still fine') });
    })();`);
  assert.equal(code, 0);
  assert.deepEqual(messages, [{ collected: true, threw: 'still fine' }]);
});

test('errors thrown in a worker are instances of its own classes', async () => {
  const { messages } = await runWorker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const t = require(workerData);
    try { t.throwError({ status: 9, reason: 'w', className: 'AuthError' }); }
    catch (e) { parentPort.postMessage({ own: e instanceof t.AuthError && e instanceof t.VornekError, name: e.name }); }`);
  assert.deepEqual(messages, [{ own: true, name: 'AuthError' }]);
  const t = require(testAddonPath);
  assert.throws(() => t.throwError({ status: 9, reason: 'main', className: 'AuthError' }), t.AuthError);
});

test('a Buffer taken in a worker reaches the main environment as a copy', async () => {
  const t = require(testAddonPath);
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const t = require(workerData);
    t.stashBuffer(Buffer.from('from the worker'));
    parentPort.postMessage('stashed');
    setInterval(() => {}, 1000);`, { eval: true, workerData: testAddonPath });
  await new Promise((resolve) => worker.once('message', resolve));
  const copy = await t.unstashBuffer();
  assert.equal(copy.toString(), 'from the worker');

  worker.postMessage('noop');
  const again = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const t = require(workerData);
    t.stashBuffer(Buffer.from('gone'));
    parentPort.postMessage('stashed');`, { eval: true, workerData: testAddonPath });
  await new Promise((resolve) => again.once('message', resolve));
  await again.terminate();
  await assert.rejects(t.unstashBuffer(), { message: 'Failed to get Buffer value from reference' });
  await worker.terminate();
});

test('a worker torn down with work in flight leaves the main environment working', () => {
  // Run in a child process so that a crash is seen as a failed exit, not a dead test runner.
  const result = spawnSync(process.execPath, [scenario], {
    env: { ...process.env, VORNEK_TEST_ADDON: testAddonPath },
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /main environment still works/);
});

test('terminating workers ends the runs they started, silently, and the main thread runs on', () => {
  const result = spawnSync(process.execPath,
    [path.join(__dirname, 'fixtures', 'terminate_busy_workers.js'), testAddonPath], {
      env: { ...process.env, NO_COLOR: '1', VORNEK_LOG: 'warn' },
      encoding: 'utf8',
      timeout: 30000,
    });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'B');
  assert.doesNotMatch(result.stderr, /ERROR|WARN/);
});
