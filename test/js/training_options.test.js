'use strict';
// The option objects of the six training methods, as a method treats its `config` before it
// fetches anything: read on the call (failures thrown at once, the field named per level), then
// defaults and rules in order when the run starts (the first failing rule rejects), then the
// device. The test addon's trainingConfig(method, config) does exactly that and resolves with the
// native configuration (native field names, f32 values widened, the seed as text).
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, testAddonPath } = require('./helpers');

const { JsBackendHint, JsSchedulerKind, JsMixedPrecision } = require(addonPath);
const { trainingConfig } = require(testAddonPath);

const f32 = Math.fround;
const REQUIRED = { baseModelRepo: 'org/base', outputDir: '/tmp/out' };
// Every method's smallest complete configuration.
const MINIMAL = {
  trainLora: REQUIRED,
  fineTune: { core: REQUIRED },
  trainDpo: { core: REQUIRED },
  trainKto: { core: REQUIRED },
  trainOrpo: { core: REQUIRED },
  trainSimpo: { core: REQUIRED },
};

const LORA_DEFAULTS = { rank: 16, alpha: 32, dropout: 0, target_modules: ['q_proj', 'k_proj', 'v_proj', 'o_proj'] };
const RUN_DEFAULTS = {
  base_model_repo: 'org/base',
  output_dir: '/tmp/out',
  optim: { learning_rate: 0.0002, beta1: 0.9, beta2: 0.999, epsilon: 1e-8, weight_decay: 0, gradient_clip: 1 },
  scheduler: { kind: 'Cosine', warmup_steps: 0 },
  max_steps: 1000,
  eval_steps: null,
  save_steps: null,
  seed: '42',
  mixed_precision: 'Bf16',
  device: null,
};
const CORE_DEFAULTS = { ...RUN_DEFAULTS, batch_size: 1, gradient_accumulation_steps: 8, max_seq_len: 1024 };
const TUNED_CORE = { ...CORE_DEFAULTS, lora: LORA_DEFAULTS };

// `config` with `patch` laid over the part that `where` names ('core' or the top level).
function withPatch(method, patch, where = method === 'trainLora' ? 'top' : 'core') {
  const base = MINIMAL[method];
  return where === 'core' ? { ...base, core: { ...base.core, ...patch } } : { ...base, ...patch };
}

async function rejectsWith(method, config, message) {
  await assert.rejects(trainingConfig(method, config), (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, 'GenericFailure');
    return true;
  });
}

test('the enumerations hold their members fixed and hidden, in order', () => {
  const rows = [
    [JsBackendHint, [['mistralrs', 'mistralrs'], ['candle', 'candle'], ['llamacpp', 'llamacpp']]],
    [JsSchedulerKind, [['Constant', 'constant'], ['Linear', 'linear'], ['Cosine', 'cosine']]],
    [JsMixedPrecision, [['None', 'none'], ['Bf16', 'bf16']]],
  ];
  for (const [object, members] of rows) {
    assert.deepEqual(Object.keys(object), []);
    assert.deepEqual(Object.getOwnPropertyNames(object), members.map(([key]) => key));
    for (const [key, value] of members) {
      assert.equal(object[key], value);
      assert.equal(Reflect.set(object, key, 'x'), false);
      assert.equal(Reflect.deleteProperty(object, key), false);
      assert.equal(object[key], value);
    }
  }
});

test('the two required fields alone make a complete configuration for every method', async () => {
  assert.deepEqual(await trainingConfig('trainLora', REQUIRED),
    { ...RUN_DEFAULTS, lora: LORA_DEFAULTS, batch_size: 4, gradient_accumulation_steps: 1, max_seq_len: 2048 });
  const fineTune = await trainingConfig('fineTune', { core: REQUIRED });
  assert.equal(fineTune.gradient_checkpointing, false);
  const { lora, ...core } = fineTune.core;
  assert.deepEqual(core, CORE_DEFAULTS);
  const reference = { reference_model_repo: null, reference_model_revision: null };
  assert.deepEqual(await trainingConfig('trainDpo', { core: REQUIRED }),
    { core: TUNED_CORE, ...reference, beta: f32(0.1), label_smoothing: 0 });
  assert.deepEqual(await trainingConfig('trainKto', { core: REQUIRED }),
    { core: TUNED_CORE, ...reference, beta: f32(0.1), lambda_d: 1, lambda_u: 1 });
  assert.deepEqual(await trainingConfig('trainOrpo', { core: REQUIRED }), { core: TUNED_CORE, lambda: f32(0.1) });
  assert.deepEqual(await trainingConfig('trainSimpo', { core: REQUIRED }), { core: TUNED_CORE, beta: 2, gamma: 1 });
});

test('given values reach the native configuration, narrowed where it holds 32-bit floats', async () => {
  const given = {
    baseModelRepo: ' org/base ',
    outputDir: '/tmp/out',
    lora: { rank: 8, alpha: 0.1, dropout: 0.999, targetModules: ['q_proj'] },
    optim: { learningRate: 0.5, beta1: 0, beta2: 0.5, epsilon: 1e-3, weightDecay: -0, gradientClip: 0.1 },
    scheduler: { kind: JsSchedulerKind.Linear, warmupSteps: 10 },
    maxSteps: 3,
    batchSize: 2,
    gradientAccumulationSteps: 5,
    maxSeqLen: 7,
    evalSteps: 9,
    saveSteps: 0,
    seed: -7n,
    mixedPrecision: JsMixedPrecision.None,
    device: ' CPU ',
  };
  assert.deepEqual(await trainingConfig('trainLora', given), {
    base_model_repo: ' org/base ',
    output_dir: '/tmp/out',
    lora: { rank: 8, alpha: f32(0.1), dropout: f32(0.999), target_modules: ['q_proj'] },
    optim: { learning_rate: 0.5, beta1: 0, beta2: 0.5, epsilon: 1e-3, weight_decay: -0, gradient_clip: f32(0.1) },
    scheduler: { kind: 'Linear', warmup_steps: 10 },
    max_steps: 3,
    batch_size: 2,
    gradient_accumulation_steps: 5,
    max_seq_len: 7,
    eval_steps: 9,
    save_steps: 0,
    seed: '7',
    mixed_precision: 'None',
    device: ' CPU ',
  });
  for (const [seed, text] of [[2n ** 64n + 3n, '3'], [0n, '0'], [2n ** 64n - 1n, '18446744073709551615']]) {
    assert.equal((await trainingConfig('trainLora', { ...REQUIRED, seed })).seed, text);
  }
  assert.deepEqual((await trainingConfig('trainLora', { ...REQUIRED, scheduler: { warmupSteps: 10 } })).scheduler,
    { kind: 'Cosine', warmup_steps: 10 });
  assert.deepEqual((await trainingConfig('trainLora', { ...REQUIRED, lora: {} })).lora, LORA_DEFAULTS);

  const dpo = await trainingConfig('trainDpo', {
    core: { ...REQUIRED, baseModelRevision: 'v1', batchSize: 3, optim: { learningRate: 0.25 } },
    lora: { rank: 2 },
    beta: 0.3,
    labelSmoothing: 0.5,
    referenceModelRepo: '',
    referenceModelRevision: 'refs/pr/1',
  });
  assert.deepEqual([dpo.core.batch_size, dpo.core.optim.learning_rate, dpo.core.lora.rank], [3, 0.25, 2]);
  assert.deepEqual([dpo.beta, dpo.label_smoothing, dpo.reference_model_repo, dpo.reference_model_revision],
    [f32(0.3), 0.5, '', 'refs/pr/1']);
  const kto = await trainingConfig('trainKto', { core: REQUIRED, beta: 1.5, lambdaD: 0, lambdaU: 0.3 });
  assert.deepEqual([kto.beta, kto.lambda_d, kto.lambda_u], [1.5, 0, f32(0.3)]);
  assert.equal((await trainingConfig('fineTune', { core: REQUIRED, gradientCheckpointing: true })).gradient_checkpointing,
    true);
  assert.equal((await trainingConfig('trainOrpo', { core: REQUIRED, lambda: undefined })).lambda, f32(0.1));
});

test('a field that does not read throws at once, named at every level', () => {
  const field = (suffix) => new RegExp(` on ${suffix.replace(/\./g, '\\.')}$`);
  const rows = [
    ['trainLora', { outputDir: 'o' }, 'Missing field `baseModelRepo`', 'InvalidArg'],
    ['trainLora', { baseModelRepo: 'r', maxSteps: null }, 'Missing field `outputDir`', 'InvalidArg'],
    ['trainLora', { outputDir: 'o', maxSteps: null }, 'Missing field `baseModelRepo`', 'InvalidArg'],
    ['trainLora', { ...REQUIRED, maxSteps: null }, field('JsTrainConfig.maxSteps'), 'NumberExpected'],
    ['trainLora', { ...REQUIRED, batchSize: '4' }, field('JsTrainConfig.batchSize'), 'NumberExpected'],
    ['trainLora', { ...REQUIRED, seed: 7 }, field('JsTrainConfig.seed'), 'BigintExpected'],
    ['trainLora', { ...REQUIRED, device: 0 }, field('JsTrainConfig.device'), 'StringExpected'],
    ['trainLora', { ...REQUIRED, scheduler: { kind: 'Cosine' } },
      'value `Cosine` does not match any variant of enum `JsSchedulerKind` on JsSchedulerConfig.kind on '
      + 'JsTrainConfig.scheduler', 'InvalidArg'],
    ['trainLora', { ...REQUIRED, scheduler: { kind: 2 } },
      /^Failed to convert napi value into enum `JsSchedulerKind`\. .* on JsSchedulerConfig\.kind on JsTrainConfig\.scheduler$/,
      'StringExpected'],
    ['trainLora', { ...REQUIRED, mixedPrecision: 'BF16' },
      'value `BF16` does not match any variant of enum `JsMixedPrecision` on JsTrainConfig.mixedPrecision', 'InvalidArg'],
    ['trainLora', { ...REQUIRED, mixedPrecision: null },
      /^Failed to convert napi value into enum `JsMixedPrecision`\. .* on JsTrainConfig\.mixedPrecision$/, 'StringExpected'],
    ['trainLora', { ...REQUIRED, lora: { targetModules: ['q_proj', 1] } },
      field('JsLoraConfig.targetModules on JsTrainConfig.lora'), 'StringExpected'],
    ['trainLora', { ...REQUIRED, optim: { gradientClip: null } }, field('JsOptimConfig.gradientClip on JsTrainConfig.optim'),
      'NumberExpected'],
    ['trainLora', { ...REQUIRED, scheduler: { warmupSteps: '1' } },
      field('JsSchedulerConfig.warmupSteps on JsTrainConfig.scheduler'), 'NumberExpected'],
    ['fineTune', {}, 'Missing field `core`', 'InvalidArg'],
    ['fineTune', { core: { baseModelRepo: 'r' } }, 'Missing field `outputDir` on JsFullFineTuneConfig.core', 'InvalidArg'],
    ['fineTune', { core: { ...REQUIRED, maxSteps: '1' } }, field('JsTrainCoreConfig.maxSteps on JsFullFineTuneConfig.core'),
      'NumberExpected'],
    ['fineTune', { core: { ...REQUIRED, baseModelRevision: null } },
      field('JsTrainCoreConfig.baseModelRevision on JsFullFineTuneConfig.core'), 'StringExpected'],
    ['fineTune', { core: { ...REQUIRED, optim: { beta1: null } } },
      field('JsOptimConfig.beta1 on JsTrainCoreConfig.optim on JsFullFineTuneConfig.core'), 'NumberExpected'],
    ['fineTune', { core: REQUIRED, gradientCheckpointing: 'yes' }, field('JsFullFineTuneConfig.gradientCheckpointing'),
      'BooleanExpected'],
    ['trainDpo', { lora: null }, 'Missing field `core`', 'InvalidArg'],
    ['trainDpo', { core: REQUIRED, lora: { rank: -0.5, alpha: null } }, field('JsLoraConfig.alpha on JsDpoConfig.lora'),
      'NumberExpected'],
    ['trainDpo', { core: REQUIRED, labelSmoothing: null }, field('JsDpoConfig.labelSmoothing'), 'NumberExpected'],
    ['trainDpo', { core: REQUIRED, referenceModelRepo: 5 }, field('JsDpoConfig.referenceModelRepo'), 'StringExpected'],
    ['trainDpo', { core: REQUIRED, referenceModelRevision: null }, field('JsDpoConfig.referenceModelRevision'),
      'StringExpected'],
    ['trainKto', { core: { outputDir: 'o' } }, 'Missing field `baseModelRepo` on JsKtoConfig.core', 'InvalidArg'],
    ['trainKto', { core: REQUIRED, beta: '0.1' }, field('JsKtoConfig.beta'), 'NumberExpected'],
    ['trainKto', { core: REQUIRED, lambdaD: null }, field('JsKtoConfig.lambdaD'), 'NumberExpected'],
    ['trainKto', { core: REQUIRED, lambdaU: true }, field('JsKtoConfig.lambdaU'), 'NumberExpected'],
    ['trainKto', { core: REQUIRED, referenceModelRevision: 1 }, field('JsKtoConfig.referenceModelRevision'),
      'StringExpected'],
    ['trainOrpo', { core: REQUIRED, lambda: null }, field('JsOrpoConfig.lambda'), 'NumberExpected'],
    ['trainOrpo', { core: { ...REQUIRED, seed: 1 } }, field('JsTrainCoreConfig.seed on JsOrpoConfig.core'),
      'BigintExpected'],
    ['trainSimpo', { core: REQUIRED, beta: '2' }, field('JsSimpoConfig.beta'), 'NumberExpected'],
    ['trainSimpo', { core: REQUIRED, gamma: null }, field('JsSimpoConfig.gamma'), 'NumberExpected'],
    ['trainSimpo', { core: { ...REQUIRED, scheduler: { kind: 'warm' } } },
      'value `warm` does not match any variant of enum `JsSchedulerKind` on JsSchedulerConfig.kind on '
      + 'JsTrainCoreConfig.scheduler on JsSimpoConfig.core', 'InvalidArg'],
  ];
  for (const [method, config, message, code] of rows) {
    assert.throws(() => trainingConfig(method, config), (error) => {
      if (message instanceof RegExp) assert.match(error.message, message);
      else assert.equal(error.message, message);
      assert.equal(error.code, code, `${method} ${error.message}`);
      return true;
    }, `${method} ${JSON.stringify(config, (k, v) => (typeof v === 'bigint' ? `${v}n` : v))}`);
  }
});

test('the core rules reject in order, the first failing one alone', async () => {
  const rows = [
    [{ baseModelRepo: '   ' }, 'baseModelRepo must be non-empty'],
    [{ baseModelRepo: '\u3000\n', outputDir: '' }, 'baseModelRepo must be non-empty'],
    [{ outputDir: ' \t' }, 'outputDir must be non-empty'],
    [{ maxSteps: 0, batchSize: 0 }, 'maxSteps must be > 0'],
    [{ batchSize: 0, maxSeqLen: 0 }, 'batchSize must be > 0'],
    [{ gradientAccumulationSteps: 0 }, 'gradientAccumulationSteps must be > 0'],
    [{ maxSeqLen: 0, optim: { learningRate: 0 } }, 'maxSeqLen must be > 0'],
  ];
  for (const [patch, rule] of rows) {
    await rejectsWith('trainLora', withPatch('trainLora', patch), `TrainConfig.${rule}`);
    for (const method of ['fineTune', 'trainDpo', 'trainKto', 'trainOrpo', 'trainSimpo']) {
      await rejectsWith(method, withPatch(method, patch), `TrainCoreConfig.${rule}`);
    }
  }
});

test('the LoRA and optimiser rules, with their bounds', async () => {
  const lora = [
    [{ rank: 0 }, 'LoraConfig.rank must be > 0'],
    [{ rank: 0, alpha: 0 }, 'LoraConfig.rank must be > 0'],
    ...[0, -0, -1, Infinity, NaN].map((alpha) => [{ alpha }, 'LoraConfig.alpha must be > 0']),
    ...[1, NaN, -0.1, Infinity].map((dropout) => [{ dropout }, 'LoraConfig.dropout must be in [0.0, 1.0)']),
    [{ targetModules: [] }, 'LoraConfig.targetModules must be non-empty'],
  ];
  const optim = [
    ...[0, -1, Infinity, NaN].map((learningRate) => [{ learningRate }, 'OptimConfig.learningRate must be > 0']),
    ...[{ beta1: 1 }, { beta2: 1 }, { beta1: NaN }, { beta2: -0.1 }]
      .map((betas) => [betas, 'OptimConfig.beta1 / beta2 must be in [0.0, 1.0)']),
    [{ beta1: 1, epsilon: 0 }, 'OptimConfig.beta1 / beta2 must be in [0.0, 1.0)'],
    ...[0, Infinity].map((epsilon) => [{ epsilon }, 'OptimConfig.epsilon must be > 0']),
    ...[-1e-12, NaN, Infinity].map((weightDecay) => [{ weightDecay }, 'OptimConfig.weightDecay must be >= 0']),
    ...[0, -1, NaN].map((gradientClip) => [{ gradientClip }, 'OptimConfig.gradientClip, when set, must be > 0']),
  ];
  for (const [patch, message] of lora) {
    await rejectsWith('trainLora', { ...REQUIRED, lora: patch }, message);
    await rejectsWith('trainOrpo', { core: REQUIRED, lora: patch }, message);
  }
  for (const [patch, message] of optim) {
    await rejectsWith('trainLora', { ...REQUIRED, optim: patch }, message);
    await rejectsWith('fineTune', withPatch('fineTune', { optim: patch }), message);
  }
  // trainLora checks its LoRA configuration before the optimiser; the nested methods check the
  // core (its optimiser included) before theirs.
  const bothBad = { lora: { targetModules: [] }, optim: { epsilon: 0 } };
  await rejectsWith('trainLora', { ...REQUIRED, ...bothBad }, 'LoraConfig.targetModules must be non-empty');
  await rejectsWith('trainDpo', { core: { ...REQUIRED, optim: bothBad.optim }, lora: bothBad.lora },
    'OptimConfig.epsilon must be > 0');
  // The edges that pass.
  for (const patch of [{ dropout: 0.999, alpha: Number.MIN_VALUE }, { dropout: -0 }]) {
    await trainingConfig('trainLora', { ...REQUIRED, lora: patch });
  }
  await trainingConfig('trainLora', { ...REQUIRED, optim: { weightDecay: -0, beta1: -0, learningRate: Number.MIN_VALUE } });
});

test('the preference methods check their own parameters first, then the core, then LoRA', async () => {
  const badCore = { core: { ...REQUIRED, outputDir: '' } };
  const badLora = { lora: { targetModules: [] } };
  const rows = [
    ...[0, -0, Infinity, NaN, -1].map((beta) => ['trainDpo', { beta }, 'DpoConfig.beta must be > 0']),
    ...[0.5000001, -0.01, NaN, Infinity].map((labelSmoothing) =>
      ['trainDpo', { labelSmoothing }, 'DpoConfig.labelSmoothing must be in [0.0, 0.5]']),
    ['trainDpo', { beta: 0, labelSmoothing: 2 }, 'DpoConfig.beta must be > 0'],
    ['trainDpo', { labelSmoothing: 2, ...badCore }, 'DpoConfig.labelSmoothing must be in [0.0, 0.5]'],
    ['trainDpo', { ...badCore, ...badLora }, 'TrainCoreConfig.outputDir must be non-empty'],
    ['trainDpo', badLora, 'LoraConfig.targetModules must be non-empty'],
    ...[0, NaN].map((beta) => ['trainKto', { beta }, 'KtoConfig.beta must be > 0']),
    ...[-1, Infinity, NaN].map((lambdaD) => ['trainKto', { lambdaD }, 'KtoConfig.lambdaD must be >= 0']),
    ['trainKto', { lambdaD: -1, lambdaU: -1 }, 'KtoConfig.lambdaD must be >= 0'],
    ['trainKto', { lambdaU: -1, ...badCore }, 'KtoConfig.lambdaU must be >= 0'],
    ['trainKto', { beta: 0, lambdaU: -1 }, 'KtoConfig.beta must be > 0'],
    ['trainKto', badLora, 'LoraConfig.targetModules must be non-empty'],
    ...[-0.001, Infinity, -Infinity, NaN].map((lambda) => ['trainOrpo', { lambda }, 'OrpoConfig.lambda must be >= 0']),
    ['trainOrpo', { lambda: -1, ...badCore }, 'OrpoConfig.lambda must be >= 0'],
    ['trainOrpo', badLora, 'LoraConfig.targetModules must be non-empty'],
    ...[0, -0, -2, Infinity].map((beta) => ['trainSimpo', { beta }, 'SimpoConfig.beta must be > 0']),
    ...[-1, NaN].map((gamma) => ['trainSimpo', { gamma }, 'SimpoConfig.gamma must be >= 0']),
    ['trainSimpo', { beta: 0, gamma: -1 }, 'SimpoConfig.beta must be > 0'],
    ['trainSimpo', { gamma: -1, ...badCore }, 'SimpoConfig.gamma must be >= 0'],
    ['trainSimpo', badLora, 'LoraConfig.targetModules must be non-empty'],
  ];
  for (const [method, patch, message] of rows) {
    await rejectsWith(method, { ...MINIMAL[method], ...patch }, message);
  }
  const passing = [
    ['trainDpo', { labelSmoothing: 0.5 }], ['trainDpo', { labelSmoothing: -0 }], ['trainDpo', { beta: Number.MIN_VALUE }],
    ['trainKto', { lambdaD: 0, lambdaU: -0 }], ['trainOrpo', { lambda: 0 }], ['trainOrpo', { lambda: -0 }],
    ['trainSimpo', { gamma: 0 }],
  ];
  for (const [method, patch] of passing) await trainingConfig(method, { ...MINIMAL[method], ...patch });
});

test('the device is parsed after validation, by the training device rule', async () => {
  const unknown = "invalid input: unknown training device 'gpu' (want one of: cpu, cuda[:N], metal[:N])";
  await rejectsWith('trainLora', { ...REQUIRED, device: 'gpu' }, unknown);
  await rejectsWith('trainLora', { ...REQUIRED, device: 'gpu', maxSteps: 0 }, 'TrainConfig.maxSteps must be > 0');
  await rejectsWith('trainSimpo', { core: { ...REQUIRED, device: ' GPU ' } }, unknown);
  await rejectsWith('trainDpo', { core: { ...REQUIRED, device: 'gpu' }, beta: 0 }, 'DpoConfig.beta must be > 0');
  await rejectsWith('fineTune', { core: { ...REQUIRED, device: 'cuda' } },
    'invalid input: cuda:0 unavailable: this build has no CUDA support');
  await rejectsWith('trainKto', { core: { ...REQUIRED, device: 'metal:2' } },
    'invalid input: metal:2 unavailable: this build has no Metal support');
  assert.equal((await trainingConfig('trainOrpo', { core: { ...REQUIRED, device: ' CPU ' } })).core.device, ' CPU ');
});
