'use strict';
// The training run of a profile-guided build (scripts/build-release): drives an instrumented
// addon through the paths a program crosses most between JavaScript and the engine, so that the
// compiler lays those paths out together and inlines along them. Every other path is compiled as
// in a plain Release build. Needs no network beyond 127.0.0.1 and no npm package but the addon.
//
// Usage: node scripts/profile_training.js <path to the instrumented vornek.node>
// The counters are written when the process exits.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const vornek = require(path.resolve(process.argv[2]));
const scale = Number(process.env.VORNEK_TRAINING_SCALE ?? 1);

async function inParallel(count, width, body) {
  let next = 0;
  const worker = async () => { while (next < count) await body(next++); };
  await Promise.all(Array.from({ length: width }, worker));
}

function chainWorkflow(length) {
  const types = Array.from({ length: length - 1 }, (_, i) => `Step${i + 1}`);
  const accepts = ['vornek::StartEvent', ...types];
  const workflow = new vornek.Workflow(`training-${length}`);
  accepts.forEach((accepted, i) => {
    const last = i === length - 1;
    workflow.addStep(`s${i}`, [accepted], async (event, ctx) => {
      const n = (event.n ?? 0) + 1;
      if (i === 0) await ctx.set('seen', n);
      return last ? { type: 'vornek::StopEvent', result: n } : { type: types[i], n };
    });
  });
  return workflow;
}

async function workflows() {
  for (const length of [3, 10]) {
    const workflow = chainWorkflow(length);
    for (const width of [1, 32]) {
      await inParallel(3000 * scale, width, async () => {
        const result = await workflow.run({ n: 0 });
        if (result.data !== length) throw new Error(`a ${length}-step run answered ${result.data}`);
      });
    }
  }
}

async function customProviders() {
  class Images extends vornek.CustomProvider {
    async generateImage(request) {
      return {
        images: [{ media: { url: `https://img.test/${request.prompt}`, media_type: { type: 'png' }, metadata: null },
          width: 64, height: 64 }],
        timing: { total_ms: 1 },
        metadata: null,
      };
    }
  }
  const provider = new Images({ providerId: 'training' });
  const bridged = vornek.CustomProvider.prototype.generateImage;
  for (const width of [1, 100]) {
    await inParallel(20000 * scale, width, (i) => bridged.call(provider, { prompt: `p${i}` }));
  }
}

async function modelManager() {
  const ids = Array.from({ length: 100 }, (_, i) => `model-${i}`);
  const manager = new vornek.ModelManager({ poolBudgets: { cpu: 32n * 1000n } });
  for (const id of ids) await manager.registerLocalModel(id, async () => {}, async () => {}, null, 1000n);
  for (let i = 0; i < 10000 * scale; i++) {
    await manager.load(ids[(i * 37) % ids.length]);
    await manager.unload(ids[(i * 53) % ids.length]);
  }
}

async function checkpoints(dir) {
  const state = {};
  for (let i = 0; i < 20; i++) state[`key${i}`] = { n: i, text: `value ${i}`, list: [i, i + 1] };
  const pendingEvents = [{ eventType: 'step.a', data: { x: 1 } }];
  const { RedbCheckpointStore, WorkflowCheckpoint } = vornek;
  const records = Array.from({ length: 2000 * scale },
    () => WorkflowCheckpoint.create({ workflowName: 'training', state, pendingEvents }));
  for (const [store, count] of [[RedbCheckpointStore.inMemory(), records.length],
    [RedbCheckpointStore.create(path.join(dir, 'checkpoints.db')), Math.ceil(records.length / 10)]]) {
    for (let i = 0; i < count; i++) await store.save(records[i]);
    await inParallel(count, 32, (i) => store.save(records[i]));
    for (let i = 0; i < count; i++) await store.load(records[i].runId);
    await store.list();
  }
  for (const record of records.slice(0, 500)) WorkflowCheckpoint.fromJson(record.toJson());
}

// An embeddings server on loopback that answers each text with a vector derived from its number.
async function embeddingsServer(dimensions) {
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => {
      const { input } = JSON.parse(Buffer.concat(parts));
      const data = input.map((text, index) => {
        const seed = Number(text.split(' ')[1]) || 1;
        return { object: 'embedding', index, embedding: Array.from({ length: dimensions }, (_, d) => Math.sin(seed * (d + 1))) };
      });
      const body = Buffer.from(JSON.stringify({ object: 'list', model: 'training', data }));
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
      res.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

async function memory() {
  const server = await embeddingsServer(128);
  try {
    const url = `http://127.0.0.1:${server.address().port}`;
    const model = vornek.EmbeddingModel.cohere({ apiKey: 'training', baseUrl: url, model: 'training' });
    const store = new vornek.Memory(model, new vornek.InMemoryBackend());
    for (let b = 0; b < 20 * scale; b++) {
      await store.addMany(Array.from({ length: 500 }, (_, i) => ({ id: `${b}-${i}`, text: `e ${b * 500 + i}` })));
    }
    for (let q = 0; q < 100; q++) await store.search(`q ${q}`, 10);
  } finally {
    server.close();
  }
}

// Traced runs with each exporter, in a process of its own (the exporter slot is process-wide),
// sending to a loopback port with no listener: the spans are mapped and queued, each export fails
// at once. Each process adds its counters to the others' at exit.
async function tracedRuns(mode, collector) {
  if (mode === 'otlp') vornek.initOtlp({ endpoint: collector, serviceName: 'training', protocol: 'Grpc' });
  if (mode === 'langfuse') vornek.initLangfuse(new vornek.LangfuseConfig('pk', 'sk', collector, 100, 1000));
  const workflow = chainWorkflow(3);
  for (let i = 0; i < 3000 * scale; i++) await workflow.run({ n: 0 });
}

async function tracing() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const collector = `http://127.0.0.1:${server.address().port}`;
  await new Promise((resolve) => server.close(resolve));
  for (const mode of ['otlp', 'langfuse']) {
    // At this level every run logs a line: only the end of the log is shown, on a failure.
    const child = spawnSync(process.execPath, [__filename, process.argv[2], '--traced', mode, collector],
      { env: { ...process.env, VORNEK_LOG: 'info' }, stdio: ['ignore', 'inherit', 'pipe'], maxBuffer: 1 << 28 });
    if (child.status !== 0) {
      throw new Error(`the traced runs with ${mode} failed (${child.error ?? `exit ${child.status}`}): ` +
        String(child.stderr ?? '').slice(-2000));
    }
  }
}

async function train() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-training-'));
  try {
    for (const [name, part] of [['workflows', workflows], ['custom providers', customProviders],
      ['model manager', modelManager], ['checkpoints', () => checkpoints(dir)], ['memory', memory],
      ['tracing', tracing]]) {
      const start = Date.now();
      await part();
      console.log(`training: ${name} in ${((Date.now() - start) / 1000).toFixed(1)} s`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

(process.argv[3] === '--traced' ? tracedRuns(process.argv[4], process.argv[5]) : train()).then(() => {
  process.exit(0);  // the exporters' and pools' threads need not wind down: the counters are written at exit
}).catch((error) => {
  console.error(error);
  process.exit(1);
});
