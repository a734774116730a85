'use strict';
// Loading the module: its export list, its entry points, and loading in several environments.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { addonPath, testAddonPath, eventually } = require('./helpers');

const vornek = require(addonPath);

test('version() is the module version', () => {
  assert.equal(vornek.version(), '0.6.70');
  assert.equal(vornek.version.name, 'version');
});

test('the addon links no Node-API symbol and exports only its entry points', () => {
  const undefinedSymbols = execFileSync('nm', ['-D', '--undefined-only', addonPath], { encoding: 'utf8' });
  assert.deepEqual(undefinedSymbols.split('\n').filter((line) => /napi_|uv_/.test(line)), []);
  const defined = execFileSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' })
    .split('\n').filter(Boolean).map((line) => line.split(' ').pop()).sort();
  assert.deepEqual(defined, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('a script that only loads the module exits by itself', () => {
  const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(addonPath)}).version()`], {
    timeout: 20000,
  });
  assert.equal(result.error, undefined);
  assert.equal(result.status, 0, String(result.stderr));
});

test('the module loads in the main thread and in four workers at once', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData);
    parentPort.postMessage({ version: m.version(), classes: Object.keys(m).length });`;
  const workers = Array.from({ length: 4 }, () => new Worker(source, { eval: true, workerData: addonPath }));
  const results = await Promise.all(workers.map((w) => new Promise((resolve, reject) => {
    w.once('message', resolve);
    w.once('error', reject);
  })));
  for (const r of results) assert.equal(r.version, '0.6.70');
  await Promise.all(workers.map((w) => w.terminate()));
  assert.equal(vornek.version(), '0.6.70');
});

test('a task holding the runtime when the last environment ends is harmless', () => {
  const result = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', 'runtime_in_worker.js')], {
    env: { ...process.env, VORNEK_TEST_ADDON: testAddonPath },
    encoding: 'utf8',
    timeout: 20000,
  });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'main environment still works');
});

test('each environment is counted until it is torn down', async () => {
  const t = require(testAddonPath);
  const before = t.liveEnvironmentCount();
  // The worker listens on its port so that it stays alive until it is terminated: a worker whose
  // script has ended exits by itself, which would tear its environment down before the count.
  const w = new Worker(`
    require(${JSON.stringify(testAddonPath)});
    const { parentPort } = require('node:worker_threads');
    parentPort.on('message', () => {});
    parentPort.postMessage(0);`, { eval: true });
  await new Promise((resolve) => w.once('message', resolve));
  assert.equal(t.liveEnvironmentCount(), before + 1);
  await w.terminate();
  await eventually(() => t.liveEnvironmentCount() === before);
});
