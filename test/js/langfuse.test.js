'use strict';
// The Langfuse exporter seen from JavaScript: `LangfuseConfig`, `initLangfuse`, and what reaches
// a fake ingestion service on 127.0.0.1 from a fresh process each (logging state and the
// exporter slot are process-wide, and INFO spans need VORNEK_LOG=info).
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { addonPath, testAddonPath, eventually } = require('./helpers');
const { ingestion } = require('./fake_langfuse');

const { LangfuseConfig, initLangfuse } = require(addonPath);

const SECRET = 'sk-lf-very-secret-0123';
const PUBLIC = 'pk-lf-public';
const BASIC = Buffer.from(`${PUBLIC}:${SECRET}`).toString('base64');
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const time = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

// Runs `body` (source text, with `vornek` the test addon, `config(host, batchSize, interval)`
// making a LangfuseConfig with the test keys) in a child process that stays up until stop().
function child(body, env = {}) {
  const script = `
    const { testAddonPath } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const vornek = require(testAddonPath);
    const config = (host, batchSize, interval) =>
      new vornek.LangfuseConfig(${JSON.stringify(PUBLIC)}, ${JSON.stringify(SECRET)}, host, batchSize, interval);
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();
    (async () => { ${body} })().then(() => console.log('body done'), (e) => { console.error(e); process.exit(3); });
  `;
  const proc = spawn(process.execPath, ['-e', script], {
    env: { ...process.env, NO_COLOR: '1', VORNEK_LOG: 'info', ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => { out.stdout += d; });
  proc.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  out.lines = () => out.stderr.split('\n').filter(Boolean);
  out.stop = async () => {
    proc.stdin.end();
    const code = await exited;
    assert.equal(code, 0, out.stderr);
    // Whatever happened, the secret and the header made from it never reach standard error.
    assert.ok(!out.stderr.includes(SECRET) && !out.stderr.includes(BASIC), 'secret on stderr');
    return out;
  };
  return out;
}

const warnLines = (out, message) => out.lines().filter((l) => l.includes(` WARN vornek_telemetry::exporters::langfuse: ${message}`));

test('LangfuseConfig: defaults, conversions, and initLangfuse accepts only instances', () => {
  for (const config of [new LangfuseConfig('pk', 'sk'), new LangfuseConfig('pk', 'sk', null, null, null),
    new LangfuseConfig('pk', 'sk', undefined, undefined, undefined)]) {
    assert.equal(config.host, null);
    assert.equal(config.batchSize, 100);
    assert.equal(config.flushIntervalMs, 5000);
    assert.equal(config.publicKey, 'pk');
    assert.equal(config.secretKey, 'sk');
  }
  const full = new LangfuseConfig('pk', 'sk', 'http://h/', 0, 4294967295);
  assert.deepEqual([full.host, full.batchSize, full.flushIntervalMs], ['http://h/', 0, 4294967295]);
  assert.throws(() => new LangfuseConfig('pk', 'sk', null, '5'), { code: 'NumberExpected' });
  assert.throws(() => new LangfuseConfig('pk', 'sk', null, null, true), { code: 'NumberExpected' });
  assert.throws(() => new LangfuseConfig('pk'), { code: 'StringExpected' });
  assert.throws(() => new LangfuseConfig('pk', 'sk', 5), { code: 'StringExpected' });
  assert.throws(() => LangfuseConfig('pk', 'sk'), { message: "Class constructor LangfuseConfig cannot be invoked without 'new'" });
  // Getters only: the values are fixed.
  assert.throws(() => { 'use strict'; full.batchSize = 3; }, TypeError);
  const message = 'Failed to recover `JsLangfuseConfig` type from napi value';
  const plain = { publicKey: 'pk', secretKey: 'sk', host: null, batchSize: 100, flushIntervalMs: 5000 };
  for (const value of [plain, Object.create(LangfuseConfig.prototype), 'pk', 7]) assert.throws(() => initLangfuse(value), { message });
  assert.equal(initLangfuse.name, 'initLangfuse');
});

test('a workflow run becomes a trace and its steps spans, posted with Basic authorization', async () => {
  const service = await ingestion();
  try {
    // A host ending in "/" keeps its slash: "//api".
    const out = child(`
      vornek.initLangfuse(config(${JSON.stringify(service.host + '/')}, 100, 100));
      const wf = new vornek.Workflow('lf-flow');
      wf.addStep('first', ['vornek::StartEvent'], async () => ({ type: 'next' }));
      wf.addStep('second', ['next'], async () => { throw new Error('step broke'); });
      await wf.run({}).catch(() => {});
    `);
    await eventually(() => service.events().length >= 3, 10000);
    await out.stop();
    assert.equal(service.events().length, 3);
    for (const request of service.requests) {
      assert.equal(request.method, 'POST');
      assert.equal(request.url, '//api/public/ingestion');
      assert.equal(request.headers.authorization, `Basic ${BASIC}`);
      assert.equal(request.headers['content-type'], 'application/json');
      assert.deepEqual(Object.keys(JSON.parse(request.text)), ['batch']);
    }
    const events = service.events();
    for (const event of events) {
      assert.deepEqual(Object.keys(event), ['body', 'id', 'timestamp', 'type']);
      assert.match(event.id, uuid);
      assert.match(event.timestamp, time);
    }
    const trace = events.find((e) => e.type === 'trace-create');
    const runId = trace.body.metadata.run_id;
    assert.equal(typeof runId, 'string');
    assert.equal(trace.body.id, runId);
    assert.equal(trace.body.name, 'lf-flow');
    assert.equal(trace.body.timestamp, trace.timestamp);
    assert.deepEqual(Object.keys(trace.body), ['id', 'metadata', 'name', 'timestamp']);
    const steps = Object.fromEntries(events.filter((e) => e.type === 'span-create').map((e) => [e.body.name, e.body]));
    assert.deepEqual(Object.keys(steps).sort(), ['first', 'second']);
    for (const [name, level] of [['first', 'DEFAULT'], ['second', 'ERROR']]) {
      const body = steps[name];
      assert.equal(body.traceId, runId);
      assert.equal(body.parentObservationId, runId);
      assert.equal(body.level, level);
      assert.match(body.startTime, time);
      assert.match(body.endTime, time);
      assert.match(body.id, uuid);
      assert.ok(!('_langfuse_id' in body.metadata));
      assert.equal(body.metadata.step_name, name);
    }
    assert.ok(!('_langfuse_id' in trace.body.metadata));
  } finally {
    await service.close();
  }
});

test('250 events at batch size 100: two full batches at once, the rest at the tick', async () => {
  const service = await ingestion();
  try {
    const out = child(`
      vornek.initLangfuse(config(${JSON.stringify(service.host)}, 100, 2000));
      const started = Date.now();
      vornek.emitModelSpans(250);
      console.log('burst ms', Date.now() - started);
    `);
    await eventually(() => service.events().length >= 250, 15000);
    await out.stop();
    assert.deepEqual(service.requests.map((r) => r.events.length), [100, 100, 50]);
    const [, second, last] = service.requests;
    // The full batches went when full; the last waited for the timer.
    assert.ok(last.at - second.at >= 1000, `tick came after ${last.at - second.at} ms`);
    const generation = last.events[0].body;
    assert.equal(generation.name, 'test/m');
    assert.deepEqual(generation.usage, { input: 1, output: 2, total: 3 });
    assert.equal(generation.traceId, 'unknown');
  } finally {
    await service.close();
  }
});

test('batch size 0 sends every event alone; 207 is a success logged at DEBUG', async () => {
  const service = await ingestion(() => ({ status: 207, body: '{"errors":[{"id":"x"}]}' }));
  try {
    const out = child(`
      vornek.initLangfuse(config(${JSON.stringify(service.host)}, 0, 60000));
      vornek.emitModelSpans(4);
    `, { VORNEK_LOG: 'info,vornek_telemetry::exporters::langfuse=debug' });
    await eventually(() => out.lines().filter((l) => l.includes('flushed batch')).length >= 4, 10000);
    await out.stop();
    assert.deepEqual(service.requests.map((r) => r.events.length), [1, 1, 1, 1]);
    const flushed = out.lines().filter((l) => l.includes('flushed batch'));
    for (const line of flushed) {
      assert.match(line, / DEBUG vornek_telemetry::exporters::langfuse: langfuse: flushed batch count=1$/);
    }
  } finally {
    await service.close();
  }
});

test('a failed status is logged at WARN with its reason and at most 64 KiB of the body', async () => {
  const long = 'x'.repeat(100 * 1024) + 'END';
  const service = await ingestion((request, index) => (index === 0
    ? { status: 401, body: '{"message":"Invalid credentials"}' }
    : { status: 599, body: long }));
  try {
    const out = child(`
      vornek.initLangfuse(config(${JSON.stringify(service.host)}, 1, 60000));
      vornek.emitModelSpans(1);
      await new Promise((resolve) => setTimeout(resolve, 300));
      vornek.emitModelSpans(1);
    `);
    const failed = () => warnLines(out, 'langfuse: ingestion request returned non-success status');
    await eventually(() => failed().length >= 2, 10000);
    await out.stop();
    assert.equal(service.requests.length, 2);  // never repeated
    const [unauthorized, unknown] = failed();
    assert.match(unauthorized, / status="401 Unauthorized" body="\{\\"message\\":\\"Invalid credentials\\"\}"$/);
    const body = /body="(x*)"$/.exec(unknown);
    assert.ok(body, unknown.slice(0, 200));
    assert.equal(body[1].length, 64 * 1024);
    assert.match(unknown, / status="599 <unknown status code>" /);
  } finally {
    await service.close();
  }
});

test('an unreachable service: one WARN per batch, nothing repeated', async () => {
  // A port that was free a moment ago and has no listener now.
  const probe = http.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const host = `http://127.0.0.1:${probe.address().port}`;
  await new Promise((resolve) => probe.close(resolve));
  const out = child(`
    vornek.initLangfuse(config(${JSON.stringify(host)}, 2, 100));
    vornek.emitModelSpans(6);
  `);
  const failed = () => warnLines(out, 'langfuse: failed to send ingestion request');
  await eventually(() => failed().length >= 3, 10000);
  await new Promise((resolve) => setTimeout(resolve, 500));  // five more ticks with nothing to send
  await out.stop();
  assert.equal(failed().length, 3);
  assert.match(failed()[0], / error="request failed: /);
});

test('a second initLangfuse replaces the first, which still delivers what it held', async () => {
  const first = await ingestion();
  const second = await ingestion();
  try {
    const out = child(`
      vornek.initLangfuse(config(${JSON.stringify(first.host)}, 1000, 600000));
      vornek.emitModelSpans(5);
      vornek.initLangfuse(config(${JSON.stringify(second.host)}, 1000, 100));
      vornek.emitModelSpans(3);
    `);
    await eventually(() => first.events().length >= 5 && second.events().length >= 3, 10000);
    await out.stop();
    assert.equal(first.events().length, 5);
    assert.equal(second.events().length, 3);
  } finally {
    await first.close();
    await second.close();
  }
});

// The spans' records outlive the exporter that made them, as they did before each exporter had
// a journal of its own: the run and the step open when the second exporter takes over go out
// through it, whole, and the step made afterwards joins the run's trace.
test('a run open when a second initLangfuse takes over goes out through the second, its steps in its trace', async () => {
  const first = await ingestion();
  const second = await ingestion();
  try {
    const out = child(`
      vornek.initLangfuse(config(${JSON.stringify(first.host)}, 1000, 100));
      const wf = new vornek.Workflow('lf-swap');
      wf.addStep('before', ['vornek::StartEvent'], async () => {
        vornek.initLangfuse(config(${JSON.stringify(second.host)}, 1000, 100));
        return { type: 'next' };
      });
      wf.addStep('after', ['next'], async () => ({ type: 'vornek::StopEvent', result: 1 }));
      await wf.run({});
    `);
    await eventually(() => second.events().length >= 3, 10000);
    await out.stop();
    assert.deepEqual(first.events(), []);
    const events = second.events();
    assert.equal(events.length, 3);
    const trace = events.find((e) => e.type === 'trace-create');
    assert.equal(trace.body.name, 'lf-swap');
    const steps = events.filter((e) => e.type === 'span-create').map((e) => e.body);
    assert.deepEqual(steps.map((s) => s.name).sort(), ['after', 'before']);
    for (const step of steps) {
      assert.equal(step.traceId, trace.body.id, step.name);
      assert.equal(step.parentObservationId, trace.body.id, step.name);
    }
  } finally {
    await first.close();
    await second.close();
  }
});

test('a service that stalls: the queue stays bounded, drops are reported, delivery resumes when it answers', async () => {
  // The first batch is answered only once the child has emitted every span, so that the whole
  // emission meets a flush task held in one exchange, however long the emission takes.
  let emitted;
  const allEmitted = new Promise((resolve) => { emitted = resolve; });
  const service = await ingestion(async (request, index) => {
    if (index === 0) await allEmitted;
    return { status: 200, body: '{}' };
  });
  try {
    const out = child(`
      const before = process.memoryUsage().rss;
      vornek.initLangfuseWithTimeout(config(${JSON.stringify(service.host)}, 100, 200), 600000);
      // In calls of 1,000, timed one by one: an emitter that waited for room in the full queue
      // would wait for the stalled exchange in one call, however fast the machine makes spans.
      let longestMs = 0;
      for (let i = 0; i < 100; i += 1) {
        const started = Date.now();
        vornek.emitModelSpans(1000);
        longestMs = Math.max(longestMs, Date.now() - started);
      }
      console.log(JSON.stringify({ longestMs, grownMb: (process.memoryUsage().rss - before) / 1048576 }));
    `);
    await eventually(() => out.stdout.includes('body done'), 60000);
    const report = JSON.parse(out.stdout.split('\n')[0]);
    await eventually(() => service.requests.length > 0, 10000);
    emitted();
    const dropped = () => warnLines(out, 'langfuse: events dropped because the queue is full')
      .reduce((sum, line) => sum + Number(/ dropped=(\d+)$/.exec(line)[1]), 0);
    await eventually(() => service.events().length + dropped() >= 100000, 30000);
    await out.stop();
    assert.ok(report.longestMs < 2500, `an emit waited for the stalled export: ${report.longestMs} ms`);
    // 10,000 queued events cost a few tens of MiB; 100,000 would cost ten times as much.
    assert.ok(report.grownMb < 100, `grew by ${report.grownMb} MiB`);
    const stalledBatch = service.requests[0].events.length;
    const delivered = service.events().length - stalledBatch;
    assert.ok(stalledBatch > 0 && stalledBatch <= 100, `stalled batch of ${stalledBatch}`);
    assert.equal(delivered + stalledBatch + dropped(), 100000);
    // What waited behind the stalled batch is at most the queue's capacity.
    assert.ok(delivered > 0 && delivered <= 10000, `delivered ${delivered}`);
  } finally {
    await service.close();
  }
});

test('a service that never answers: the request times out, is logged once, and delivery goes on', async () => {
  const service = await ingestion((request, index) => (index === 0 ? null : { status: 200, body: '{}' }));
  try {
    // The time-out is 30 s in the module; the test addon shortens it.
    const out = child(`
      vornek.initLangfuseWithTimeout(config(${JSON.stringify(service.host)}, 100, 200), 1000);
      vornek.emitModelSpans(300);
    `);
    await eventually(() => service.events().length >= 300, 30000);
    await out.stop();
    const stalledBatch = service.requests[0].events.length;
    assert.ok(stalledBatch > 0 && stalledBatch <= 100, `stalled batch of ${stalledBatch}`);
    assert.equal(service.events().length, 300);
    const timedOut = warnLines(out, 'langfuse: failed to send ingestion request');
    assert.equal(timedOut.length, 1);
    assert.match(timedOut[0], / error="timed out after 1000ms"$/);
    // The next batch waited for the time-out rather than going at once. The service stamps each
    // request when its body has arrived, which for the first one includes setting up the
    // connection: the gap it sees can fall short of the time-out by that much.
    assert.ok(service.requests.slice(1).every((r) => r.at - service.requests[0].at >= 500));
  } finally {
    await service.close();
  }
});
