'use strict';
// ONNX sentence embeddings: `EmbedProvider.embed` of N sentences (default 1,000) in runs of 32,
// against onnxruntime-node's own JavaScript `InferenceSession` on the same model file and the
// same token ids, padded, run batch by batch and pooled in JavaScript as the embedder does.
// Prints sentences per second of each (medians of the rounds after a warm-up) and the ratio
// vornek / onnxruntime-node; both sessions use as many threads as the process may use CPUs.
//
// The model: a random BERT-like encoder written here (hidden 384, 4 layers of single-head
// attention and a 1,536-wide feed-forward block, each with a residual and a layer norm), with
// the WordPiece tokenizer of the test fixture, placed as the table row AllMiniLML6V2 (mean
// pooling) in a temporary model cache. Nothing is downloaded.
//
// Run by hand after a build:
//   node bench/onnx_embed.js [sentences=1000] [rounds=5]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const ort = require('onnxruntime-node');
const { onnx, onnxTokenIds } = require('../test/js/fixtures/local_models');
const { uniformStream } = require('../test/js/seeded_random');
const { addonPath } = require('../test/js/helpers');

const vornek = require(process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : addonPath);
const { EmbedProvider } = vornek;

const sentenceCount = Number(process.argv[2] ?? 1000);
const rounds = Number(process.argv[3] ?? 5);
const batch = 32;
const HIDDEN = 384;
const FEED_FORWARD = 1536;
const LAYERS = 4;
const threads = os.availableParallelism();

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function encoderGraph(random) {
  const tensor = (name, dims, scale) => {
    const data = new Float32Array(dims.reduce((a, b) => a * b, 1));
    for (let i = 0; i < data.length; i++) data[i] = (random() * 2 - 1) * scale;
    return onnx.initializer(name, dims, onnx.FLOAT, data);
  };
  const ones = (name) => onnx.initializer(name, [HIDDEN], onnx.FLOAT, new Float32Array(HIDDEN).fill(1));
  const scale = 1 / Math.sqrt(HIDDEN);
  const initializers = [
    tensor('word', [onnx.WORDS.length, HIDDEN], 1), tensor('mask_table', [2, HIDDEN], 1),
    tensor('type_table', [2, HIDDEN], 1), ones('norm_scale'), tensor('norm_bias', [HIDDEN], 0.1),
    onnx.initializer('attention_scale', [], onnx.FLOAT, new Float32Array([scale])),
  ];
  const nodes = [
    onnx.node('Gather', ['word', 'input_ids'], ['w']),
    onnx.node('Gather', ['mask_table', 'attention_mask'], ['m']),
    onnx.node('Gather', ['type_table', 'token_type_ids'], ['t']),
    onnx.node('Add', ['w', 'm'], ['wm']),
    onnx.node('Add', ['wm', 't'], ['h0']),
  ];
  let h = 'h0';
  for (let l = 0; l < LAYERS; l++) {
    const p = (name) => `l${l}_${name}`;
    for (const name of ['q', 'k', 'v', 'o']) initializers.push(tensor(p(`w${name}`), [HIDDEN, HIDDEN], scale));
    initializers.push(tensor(p('w1'), [HIDDEN, FEED_FORWARD], scale), tensor(p('b1'), [FEED_FORWARD], 0.1),
      tensor(p('w2'), [FEED_FORWARD, HIDDEN], 1 / Math.sqrt(FEED_FORWARD)));
    nodes.push(
      onnx.node('MatMul', [h, p('wq')], [p('q')]),
      onnx.node('MatMul', [h, p('wk')], [p('k')]),
      onnx.node('MatMul', [h, p('wv')], [p('v')]),
      onnx.node('Transpose', [p('k')], [p('kt')], { perm: [0, 2, 1] }),
      onnx.node('MatMul', [p('q'), p('kt')], [p('scores')]),
      onnx.node('Mul', [p('scores'), 'attention_scale'], [p('scaled')]),
      onnx.node('Softmax', [p('scaled')], [p('weights')], { axis: -1 }),
      onnx.node('MatMul', [p('weights'), p('v')], [p('context')]),
      onnx.node('MatMul', [p('context'), p('wo')], [p('attended')]),
      onnx.node('Add', [h, p('attended')], [p('r1')]),
      onnx.node('LayerNormalization', [p('r1'), 'norm_scale', 'norm_bias'], [p('n1')], { axis: -1 }),
      onnx.node('MatMul', [p('n1'), p('w1')], [p('f1')]),
      onnx.node('Add', [p('f1'), p('b1')], [p('f1b')]),
      onnx.node('Relu', [p('f1b')], [p('f1r')]),
      onnx.node('MatMul', [p('f1r'), p('w2')], [p('f2')]),
      onnx.node('Add', [p('n1'), p('f2')], [p('r2')]),
      onnx.node('LayerNormalization', [p('r2'), 'norm_scale', 'norm_bias'], [l === LAYERS - 1 ? 'last_hidden_state' : p('out')], { axis: -1 }),
    );
    h = p('out');
  }
  const tokenInput = (name) => onnx.valueInfo(name, onnx.INT64, ['batch', 'sequence']);
  return onnx.model({
    nodes, initializers,
    inputs: [tokenInput('input_ids'), tokenInput('attention_mask'), tokenInput('token_type_ids')],
    outputs: [onnx.valueInfo('last_hidden_state', onnx.FLOAT, ['batch', 'sequence', HIDDEN])],
  });
}

function sentences(random) {
  const words = onnx.WORDS.slice(4);
  return Array.from({ length: sentenceCount }, () => {
    const length = 4 + Math.floor(random() * 28);
    return Array.from({ length }, () => words[Math.floor(random() * words.length)]).join(' ');
  });
}

// onnxruntime-node's path: pad each batch of ids, run, mean-pool over the mask, normalise.
async function embedWithOrt(session, ids) {
  const out = [];
  for (let start = 0; start < ids.length; start += batch) {
    const chunk = ids.slice(start, start + batch);
    const n = chunk.length;
    const length = Math.min(512, Math.max(...chunk.map((x) => x.length)));
    const idData = new BigInt64Array(n * length);
    const maskData = new BigInt64Array(n * length);
    chunk.forEach((row, i) => row.slice(0, length).forEach((id, j) => {
      idData[i * length + j] = BigInt(id);
      maskData[i * length + j] = 1n;
    }));
    const dims = [n, length];
    const result = await session.run({
      input_ids: new ort.Tensor('int64', idData, dims),
      attention_mask: new ort.Tensor('int64', maskData, dims),
      token_type_ids: new ort.Tensor('int64', new BigInt64Array(n * length), dims),
    });
    const hidden = result.last_hidden_state.data;
    for (let i = 0; i < n; i++) {
      const v = new Float32Array(HIDDEN);
      let count = 0;
      for (let t = 0; t < length; t++) {
        if (maskData[i * length + t] === 0n) continue;
        const base = (i * length + t) * HIDDEN;
        for (let h = 0; h < HIDDEN; h++) v[h] += hidden[base + h];
        count++;
      }
      let norm = 0;
      for (let h = 0; h < HIDDEN; h++) { v[h] /= Math.max(count, 1e-12); norm += v[h] * v[h]; }
      norm = Math.max(Math.sqrt(norm), 1e-12);
      out.push(Array.from(v, (x) => x / norm));
    }
  }
  return out;
}

async function timed(fn) {
  const start = process.hrtime.bigint();
  const result = await fn();
  return { seconds: Number(process.hrtime.bigint() - start) / 1e9, result };
}

async function main() {
  const random = uniformStream(11);
  const cacheDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-onnx-bench-'));
  try {
    const { modelPath } = onnx.place(cacheDir, 'AllMiniLML6V2', encoderGraph(random));
    const texts = sentences(random);
    const ids = texts.map(onnxTokenIds);

    const provider = EmbedProvider.create({ modelName: 'AllMiniLML6V2', cacheDir, maxBatchSize: batch });
    const session = await ort.InferenceSession.create(modelPath, {
      intraOpNumThreads: threads, graphOptimizationLevel: 'all',
    });

    // Warm-up, and the check that both paths compute the same vectors from the same ids.
    const ours = await provider.embed(texts);
    const theirs = await embedWithOrt(session, ids);
    let worst = 0;
    ours.forEach((v, i) => v.forEach((x, h) => { worst = Math.max(worst, Math.abs(x - theirs[i][h])); }));
    if (worst > 1e-4) throw new Error(`the two paths differ by ${worst}`);

    const vornekRates = [];
    const ortRates = [];
    for (let r = 0; r < rounds; r++) {
      vornekRates.push(texts.length / (await timed(() => provider.embed(texts))).seconds);
      ortRates.push(texts.length / (await timed(() => embedWithOrt(session, ids))).seconds);
    }
    const a = median(vornekRates);
    const b = median(ortRates);
    const tokens = ids.reduce((sum, x) => sum + x.length, 0);
    console.log(`${texts.length} sentences (${tokens} tokens), batch ${batch}, ${threads} threads, ` +
      `hidden ${HIDDEN}, ${LAYERS} layers; largest difference ${worst.toExponential(2)}`);
    console.log(`EmbedProvider.embed:          ${a.toFixed(0)} sentences/s`);
    console.log(`onnxruntime-node (JS session): ${b.toFixed(0)} sentences/s`);
    console.log(`ratio vornek / onnxruntime-node: ${(a / b).toFixed(2)}`);
  } finally {
    fs.rmSync(cacheDir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
