'use strict';
// The six training methods of ModelManager end to end on a tiny random llama served by a fake
// Hub: the events each run reports and their order, the result, the files in the output
// directory, and the failures before and after the model is fetched. Runs go through child
// processes whose HF_ENDPOINT, HOME and VORNEK_CACHE_DIR are the test's; this process serves
// the Hub and checks what was asked of it. The wrong dataset classes are refused here, before a
// run exists.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { root, addonPath, jsonFromChild } = require('./helpers');
const { startFakeHub } = require('./fake_hub');
const models = require('./fixtures/tensor_models');

// Nothing run in this process may reach a real Hub, even by mistake.
process.env.HF_ENDPOINT = 'http://127.0.0.1:9';
process.env.HOME = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-train-home-'));
process.on('exit', () => fs.rmSync(process.env.HOME, { recursive: true, force: true }));

const vornek = require(addonPath);
const { ModelManager, JsonlDataset, RatedJsonlDataset, PreferenceJsonlDataset } = vornek;

const torchLibrary = path.join(root, 'build', 'vornek_torch.so');
const skip = !fs.existsSync(torchLibrary) && 'this build has no libtorch library';
const TOKENIZER = path.join(models.TOKENIZER_DATA, 'bpe_byte_level.json');

function tempDir(ctx, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  ctx.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeJsonl(dir, name, rows) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, rows.map((row) => JSON.stringify(row)).join('\n'));
  return file;
}

// The three dataset files of the runs, three rows each.
function writeDatasets(dir) {
  return {
    sft: writeJsonl(dir, 'sft.jsonl', [
      { prompt: 'Say one', completion: ' two three' }, { prompt: 'Say red', completion: ' blue green' },
      { prompt: 'Say up', completion: ' down left' }]),
    rated: writeJsonl(dir, 'rated.jsonl', [
      { prompt: 'Say one', completion: ' two three', label: true }, { prompt: 'Say red', completion: ' cat dog', label: false },
      { prompt: 'Say up', completion: ' down left', label: true }]),
    preference: writeJsonl(dir, 'preference.jsonl', [
      { prompt: 'Say one', chosen: ' two three', rejected: ' cat dog' }, { prompt: 'Say red', chosen: ' blue green', rejected: ' dog cat' },
      { prompt: 'Say up', chosen: ' down left', rejected: ' sky sea' }]),
  };
}

// What the child's runs share: the datasets loaded, and `settle`, which runs one method and
// answers its result or rejection with every event it reported (bigints as "…n" texts, so that
// their type survives JSON).
const childPrelude = `
  const fs = require('node:fs');
  const plain = (value) => JSON.parse(JSON.stringify(value, (k, x) => (typeof x === 'bigint' ? x + 'n' : x)));
  const datasets = {
    sft: v.JsonlDataset.fromPath(fx.sft, fx.tokenizer, { maxSeqLen: 16 }),
    rated: v.RatedJsonlDataset.fromPath(fx.rated, fx.tokenizer, { maxSeqLen: 16 }),
    preference: v.PreferenceJsonlDataset.fromPath(fx.preference, fx.tokenizer, { maxSeqLen: 16 }),
  };
  const manager = new v.ModelManager();
  const uncaught = [];
  process.on('uncaughtException', (error) => uncaught.push(error.message));
  // progress: 'record' the events, 'none', or 'throw' after recording each.
  async function settle(method, config, dataset, { progress = 'record' } = {}) {
    const events = [];
    const record = (event) => {
      events.push(event);
      if (progress === 'throw') throw new Error('progress ' + event.kind);
    };
    const report = progress === 'none' ? undefined : record;
    try {
      const result = await manager[method](config, datasets[dataset], report);
      return { keys: Object.keys(result), result: plain(result), events: plain(events) };
    } catch (error) {
      return { code: error.code, message: error.message, events: plain(events) };
    }
  }
  const listing = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : null);`;

// Runs `body` (the text of an async function of the addon and the fixture paths `fx`) in a fresh
// node whose environment is exactly `env` (and PATH); answers what it returned.
function inChild(env, fx, body) {
  const script = `
    const { addonPath } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const v = require(addonPath);
    const fx = ${JSON.stringify(fx)};
    ${childPrelude}
    (${body})().then(
      (out) => process.stdout.write(JSON.stringify(out)),
      (error) => { console.error(error); process.exit(1); });`;
  return jsonFromChild(script, env, { cwd: env.HOME });
}

// A fake Hub serving the tiny llama as "tiny/llama" (and its weights alone as "tiny/weights"),
// the datasets and a fresh home and output root for the child.
async function setUp(ctx) {
  const hub = await startFakeHub(ctx);
  const dir = tempDir(ctx, 'vornek-train-runs-');
  const repo = path.join(dir, 'repo');
  models.writeModelDir(repo, 'llama', { seed: 3 });
  for (const name of fs.readdirSync(repo)) {
    const bytes = fs.readFileSync(path.join(repo, name));
    hub.addFile('tiny/llama', name, bytes, { lfs: name.endsWith('.safetensors') });
    if (name.endsWith('.safetensors')) hub.addFile('tiny/weights', name, bytes, { lfs: true });
  }
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const env = { HF_ENDPOINT: hub.endpoint, HOME: home, VORNEK_CACHE_DIR: path.join(home, 'cache') };
  const fx = { ...writeDatasets(dir), tokenizer: TOKENIZER, out: path.join(dir, 'out') };
  return { hub, env, fx };
}

const REPO = 'tiny/llama';
// A run's settings that keep it short and in f32.
const SHORT = { baseModelRepo: REPO, mixedPrecision: 'none', gradientAccumulationSteps: 1, batchSize: 2 };

test('each training method refuses the dataset classes of the others before a promise exists', (ctx) => {
  const dir = tempDir(ctx, 'vornek-train-classes-');
  const fx = writeDatasets(dir);
  const given = {
    JsonlDataset: JsonlDataset.fromPath(fx.sft, TOKENIZER),
    RatedJsonlDataset: RatedJsonlDataset.fromPath(fx.rated, TOKENIZER),
    PreferenceJsonlDataset: PreferenceJsonlDataset.fromPath(fx.preference, TOKENIZER),
    'a plain object': {},
    undefined,
  };
  const core = { baseModelRepo: REPO, outputDir: path.join(dir, 'out') };
  const methods = [
    ['trainLora', core, 'JsonlDataset'],
    ['fineTune', { core }, 'JsonlDataset'],
    ['trainDpo', { core }, 'PreferenceJsonlDataset'],
    ['trainKto', { core }, 'RatedJsonlDataset'],
    ['trainOrpo', { core }, 'PreferenceJsonlDataset'],
    ['trainSimpo', { core }, 'PreferenceJsonlDataset'],
  ];
  const manager = new ModelManager();
  for (const [method, config, wanted] of methods) {
    for (const [name, dataset] of Object.entries(given)) {
      if (name === wanted) continue;
      // undefined cannot even be referenced for the run, which is the first thing tried.
      const message = dataset === undefined ? 'failed to create napi ref' : `Failed to recover \`Js${wanted}\` type from napi value`;
      assert.throws(() => manager[method](config, dataset), { message }, `${method} given ${name}`);
    }
    // The options are read before the dataset is looked at.
    assert.throws(() => manager[method]({}, {}), { code: 'InvalidArg', message: method === 'trainLora' ? 'Missing field `baseModelRepo`' : 'Missing field `core`' });
  }
  assert.ok(!fs.existsSync(core.outputDir));
});

test('runs refused by their options or device, or before any download, ask nothing of the Hub', { skip }, async (ctx) => {
  const { hub, env, fx } = await setUp(ctx);
  const out = await inChild(env, fx, `async () => {
    const outputDir = fx.out;
    const runs = {
      rule: await settle('trainLora', { baseModelRepo: '${REPO}', outputDir, maxSteps: 0, device: 'gpu' }, 'sft'),
      gpu: await settle('trainLora', { baseModelRepo: '${REPO}', outputDir, device: 'gpu' }, 'sft'),
      cuda: await settle('trainDpo', { core: { baseModelRepo: '${REPO}', outputDir, device: 'cuda' } }, 'preference'),
      checkpointing: await settle('fineTune', { core: { baseModelRepo: '${REPO}', outputDir }, gradientCheckpointing: true }, 'sft'),
      beta: await settle('trainSimpo', { core: { baseModelRepo: '${REPO}', outputDir: '' }, beta: 0 }, 'preference'),
    };
    return { runs, written: listing(outputDir) };
  }`);
  assert.deepEqual(hub.take(), []);
  assert.equal(out.written, null);
  const { rule, gpu, cuda, checkpointing, beta } = out.runs;
  for (const run of Object.values(out.runs)) {
    assert.equal(run.code, 'GenericFailure');
    assert.deepEqual(run.events, []);
  }
  assert.equal(rule.message, 'TrainConfig.maxSteps must be > 0');
  assert.equal(gpu.message, "invalid input: unknown training device 'gpu' (want one of: cpu, cuda[:N], metal[:N])");
  assert.match(cuda.message, /^invalid input: cuda:0 unavailable: ./);
  assert.equal(checkpointing.message, 'invalid input: training: gradient checkpointing is not implemented in the '
    + 'tensor library version in use; train without it or wait for a future release');
  assert.equal(beta.message, 'SimpoConfig.beta must be > 0');
});

test('trainLora reports its events in order, checkpoints when due and resolves with its result', { skip }, async (ctx) => {
  const { hub, env, fx } = await setUp(ctx);
  const out = await inChild(env, fx, `async () => {
    const one = fx.out + '/one';
    const five = fx.out + '/five';
    const runs = {
      one: await settle('trainLora', { ...${JSON.stringify(SHORT)}, outputDir: one, maxSteps: 1, saveSteps: 1, batchSize: 1 }, 'sft'),
      five: await settle('trainLora', { ...${JSON.stringify(SHORT)}, outputDir: five, maxSteps: 5, saveSteps: 2,
        gradientAccumulationSteps: 2, device: ' CPU ', lora: { rank: 4, alpha: 8 } }, 'sft', { progress: 'none' }),
      throwing: await settle('trainLora', { ...${JSON.stringify(SHORT)}, outputDir: fx.out + '/throwing', maxSteps: 2 }, 'sft', { progress: 'throw' }),
      missing: await settle('trainLora', { ...${JSON.stringify(SHORT)}, baseModelRepo: 'tiny/absent', outputDir: fx.out + '/absent' }, 'sft'),
    };
    const adapter = JSON.parse(fs.readFileSync(five + '/adapter_config.json', 'utf8'));
    const metadata = JSON.parse(fs.readFileSync(one + '/step_1/metadata.json', 'utf8'));
    return { runs, adapter, metadata, uncaught, one: listing(one), five: listing(five), step: listing(one + '/step_1') };
  }`);
  const { one, five, throwing, missing } = out.runs;
  assert.equal(one.message, undefined, one.message);
  const [started, step, saved, finished, ...rest] = one.events;
  assert.deepEqual(rest, []);
  assert.deepEqual(started, { kind: 'started', totalSteps: '1n' });
  assert.deepEqual(Object.keys(step), ['kind', 'step', 'loss', 'learningRate', 'elapsedMs']);
  assert.equal(step.step, '0n');
  assert.ok(step.loss > 0 && step.elapsedMs >= 0, JSON.stringify(step));
  assert.deepEqual(saved, { kind: 'checkpointSaved', step: '1n', checkpointPath: path.join(fx.out, 'one', 'step_1') });
  assert.deepEqual(finished, { kind: 'finished', totalSteps: '1n', adapterDir: `${fx.out}/one`, finalLoss: step.loss });
  assert.deepEqual(one.keys, ['adapterDir', 'finalLoss', 'totalSteps']);
  assert.deepEqual(one.result, { adapterDir: `${fx.out}/one`, finalLoss: step.loss, totalSteps: '1n' });
  // The loss is the step's f32, widened.
  assert.equal(Math.fround(one.result.finalLoss), one.result.finalLoss);
  assert.deepEqual(out.one, ['adapter_config.json', 'adapter_model.safetensors', 'step_1']);
  assert.deepEqual(out.step, ['metadata.json', 'varmap.safetensors']);
  assert.equal(out.metadata.global_step, 1);

  // Checkpoints after steps 2 and 4 only: the export at the end is not one.
  assert.equal(five.message, undefined, five.message);
  assert.deepEqual(five.events, []);
  assert.equal(five.result.totalSteps, '5n');
  assert.deepEqual(out.five, ['adapter_config.json', 'adapter_model.safetensors', 'step_2', 'step_4']);
  assert.equal(out.adapter.r, 4);
  assert.equal(out.adapter.base_model_name_or_path, REPO);
  assert.deepEqual(out.adapter.target_modules, ['q_proj', 'k_proj', 'v_proj', 'o_proj']);

  // A function that throws goes on being called; its exceptions reach the uncaught handler.
  assert.equal(throwing.message, undefined, throwing.message);
  assert.equal(throwing.result.totalSteps, '2n');
  const thrownKinds = ['started', 'stepCompleted', 'stepCompleted', 'finished'];
  assert.deepEqual(throwing.events.map((e) => e.kind), thrownKinds);
  assert.deepEqual(out.uncaught, thrownKinds.map((kind) => `progress ${kind}`));

  assert.equal(missing.code, 'GenericFailure');
  assert.match(missing.message, /^request failed: internal: training error: model load failed: config\.json download failed: /);
  assert.deepEqual(missing.events, []);
  // Only the fake Hub was asked, and the absent repository among what it was asked.
  assert.ok(hub.requests.some((r) => r.path.includes('tiny/absent')));
});

test('fineTune and the preference methods report the frame\'s events and write their files', { skip }, async (ctx) => {
  const { env, fx } = await setUp(ctx);
  const out = await inChild(env, fx, `async () => {
    const core = (name) => ({ ...${JSON.stringify(SHORT)}, outputDir: fx.out + '/' + name, maxSteps: 2, saveSteps: 2 });
    const runs = {
      fineTune: await settle('fineTune', { core: { ...core('fineTune'), saveSteps: 1 } }, 'sft'),
      reference: await settle('trainDpo', { core: core('reference'), referenceModelRepo: 'tiny/weights' }, 'preference'),
    };
    // The four preference runs at once, three of them over one dataset instance.
    const [trainDpo, trainKto, trainOrpo, trainSimpo] = await Promise.all([
      settle('trainDpo', { core: core('trainDpo'), lora: { rank: 2 } }, 'preference'),
      settle('trainKto', { core: core('trainKto'), lora: { rank: 2 } }, 'rated'),
      settle('trainOrpo', { core: core('trainOrpo'), lora: { rank: 2 } }, 'preference'),
      settle('trainSimpo', { core: core('trainSimpo'), lora: { rank: 2 } }, 'preference'),
    ]);
    Object.assign(runs, { trainDpo, trainKto, trainOrpo, trainSimpo });
    const written = {};
    for (const name of Object.keys(runs)) written[name] = listing(fx.out + '/' + name);
    return { runs, written };
  }`);
  const { fineTune, reference, ...preference } = out.runs;
  const kinds = (run) => run.events.map((e) => e.kind);
  const lastLoss = (run) => run.events.filter((e) => e.kind === 'stepCompleted').at(-1).loss;

  assert.equal(fineTune.message, undefined, fineTune.message);
  assert.deepEqual(kinds(fineTune), ['started', 'stepCompleted', 'checkpointSaved', 'stepCompleted', 'checkpointSaved', 'finished']);
  assert.deepEqual(fineTune.result, { adapterDir: `${fx.out}/fineTune`, finalLoss: lastLoss(fineTune), totalSteps: '2n' });
  assert.deepEqual(out.written.fineTune, ['model.safetensors', 'step_1', 'step_2']);

  for (const [method, run] of Object.entries(preference)) {
    assert.equal(run.message, undefined, `${method}: ${run.message}`);
    assert.deepEqual(kinds(run), ['started', 'stepCompleted', 'stepCompleted', 'checkpointSaved', 'finished'], method);
    assert.deepEqual(run.events.filter((e) => e.kind === 'stepCompleted').map((e) => e.step), ['0n', '1n'], method);
    assert.deepEqual(run.result, { adapterDir: `${fx.out}/${method}`, finalLoss: lastLoss(run), totalSteps: '2n' }, method);
    assert.deepEqual(out.written[method], ['adapter_config.json', 'adapter_model.safetensors', 'step_2'], method);
  }

  // The reference model is fetched after the policy: the policy loaded, the reference had no
  // config.json.
  assert.equal(reference.code, 'GenericFailure');
  assert.match(reference.message, /^request failed: internal: training error: model load failed: reference config\.json download failed: /);
  assert.deepEqual(reference.events, []);
});

// The revisions each repository was asked for, from the Hub's request paths.
function revisionsAsked(requests) {
  const asked = {};
  for (const request of requests.filter((r) => r.server === 'hub')) {
    const url = new URL(request.path, 'http://hub').pathname;
    const [, repo, revision] = /^\/api\/models\/(.+)\/revision\/([^/]+)$/.exec(url)
      ?? /^\/(.+?)\/resolve\/([^/]+)\//.exec(url);
    (asked[decodeURIComponent(repo)] ??= new Set()).add(decodeURIComponent(revision));
  }
  return Object.fromEntries(Object.entries(asked).map(([repo, set]) => [repo, [...set].sort()]));
}

test('the base and reference models are fetched at the revisions asked, and at "main" without one', { skip }, async (ctx) => {
  const { hub, env, fx } = await setUp(ctx);
  // One repository per role and run, so that each one's requests tell which run asked them.
  const repos = ['r/fine', 'r/dpo', 'r/dpo-ref', 'r/kto', 'r/kto-ref', 'r/self'];
  const repoDir = path.join(path.dirname(fx.out), 'repo');
  for (const repo of repos) {
    for (const name of fs.readdirSync(repoDir)) {
      hub.addFile(repo, name, fs.readFileSync(path.join(repoDir, name)), { lfs: name.endsWith('.safetensors') });
    }
  }
  hub.take();
  const out = await inChild(env, fx, `async () => {
    const core = (name, more) => ({ ...${JSON.stringify(SHORT)}, baseModelRepo: name, outputDir: fx.out + '/' + name, maxSteps: 1, ...more });
    return {
      fineTune: await settle('fineTune', { core: core('r/fine', { baseModelRevision: 'v2' }) }, 'sft', { progress: 'none' }),
      dpo: await settle('trainDpo', { core: core('r/dpo', { baseModelRevision: 'v3' }), referenceModelRepo: 'r/dpo-ref',
        referenceModelRevision: 'refs/pr/4' }, 'preference', { progress: 'none' }),
      kto: await settle('trainKto', { core: core('r/kto'), referenceModelRepo: 'r/kto-ref' }, 'rated', { progress: 'none' }),
      // A reference without a repository of its own starts where the policy does.
      self: await settle('trainDpo', { core: core('r/self', { baseModelRevision: 'v5' }) }, 'preference', { progress: 'none' }),
    };
  }`);
  for (const [method, run] of Object.entries(out)) assert.equal(run.message, undefined, `${method}: ${run.message}`);
  assert.deepEqual(revisionsAsked(hub.take()), {
    'r/fine': ['v2'],
    'r/dpo': ['v3'],
    'r/dpo-ref': ['refs/pr/4'],
    'r/kto': ['main'],
    'r/kto-ref': ['main'],
    'r/self': ['v5'],
  });
});

test('a run started in a worker that ends stops there and leaves only its checkpoints', { skip }, async (ctx) => {
  const { env, fx } = await setUp(ctx);
  const out = path.join(fx.out, 'ended');
  const config = { ...SHORT, outputDir: out, maxSteps: 200, saveSteps: 1 };
  // The worker starts the run and forwards each event's kind; the main thread, which holds the
  // addon too (so the task runtime outlives the worker), ends the worker on the first checkpoint
  // and lists the output directory twice afterwards.
  const script = `
    const fs = require('node:fs');
    const helpers = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    require(helpers.addonPath);
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(\`
      const { parentPort, workerData: w } = require('node:worker_threads');
      const v = require(require(w.helpers).addonPath);
      const dataset = v.JsonlDataset.fromPath(w.sft, w.tokenizer, { maxSeqLen: 16 });
      new v.ModelManager().trainLora(w.config, dataset, (event) => parentPort.postMessage(event.kind));\`,
      { eval: true, workerData: ${JSON.stringify({ helpers: path.join(__dirname, 'helpers.js'), sft: fx.sft, tokenizer: fx.tokenizer, config })} });
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const kinds = [];
    worker.on('message', async (kind) => {
      kinds.push(kind);
      if (kind !== 'checkpointSaved' || kinds.indexOf(kind) !== kinds.length - 1) return;
      await worker.terminate();
      // The step or checkpoint in flight, if any, ends on its own; nothing follows it.
      await pause(1000);
      const settled = fs.readdirSync(${JSON.stringify(out)}).sort();
      await pause(500);
      console.log(JSON.stringify({ kinds, settled, later: fs.readdirSync(${JSON.stringify(out)}).sort() }));
    });`;
  const child = spawn(process.execPath, ['-e', script], {
    env: { PATH: process.env.PATH, ...env }, cwd: env.HOME, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (data) => (stdout += data));
  child.stderr.on('data', (data) => (stderr += data));
  const code = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(code, 0, stderr);
  const { kinds, settled, later } = JSON.parse(stdout);
  assert.deepEqual(kinds.slice(0, 3), ['started', 'stepCompleted', 'checkpointSaved']);
  assert.deepEqual(later, settled);
  assert.ok(settled.length >= 1 && settled.every((name) => /^step_\d+$/.test(name)), settled.join());
});
