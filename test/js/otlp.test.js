'use strict';
// Trace export over OTLP/gRPC: the options' conversion and refusals, and what a collector on
// 127.0.0.1 receives from a child process that runs a workflow.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const http2 = require('node:http2');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const grpc = require('@grpc/grpc-js');
const otlp = require('@opentelemetry/otlp-transformer/build/src/generated/root.js');
const { addonPath, testAddonPath, freePort } = require('./helpers');

const { initOtlp, OtlpProtocol } = require(addonPath);

const ExportRequest = otlp.opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest;
const exportPath = '/opentelemetry.proto.collector.trace.v1.TraceService/Export';
const refusal = 'Vornek was built without the `otlp-http` feature; rebuild with --features otlp-http or set protocol = grpc';
const headersWarning = "OtlpConfig.headers is set but Vornek's gRPC exporter does not forward headers; use OtlpProtocol::HttpProto for header-based auth";

// A collector: Export requests arrive as raw buffers and are decoded by the published
// definitions' generated code. `requests` holds {spans, resource, scopes, metadata}.
async function startCollector() {
  const server = new grpc.Server();
  const requests = [];
  const raw = (buffer) => buffer;
  server.addService({
    Export: {
      path: exportPath, requestStream: false, responseStream: false,
      requestSerialize: raw, requestDeserialize: raw, responseSerialize: raw, responseDeserialize: raw,
    },
  }, {
    Export(call, callback) {
      const decoded = ExportRequest.toObject(ExportRequest.decode(call.request), { longs: String, bytes: String });
      requests.push({ decoded, metadata: call.metadata.getMap() });
      callback(null, Buffer.alloc(0));
    },
  });
  const port = await new Promise((resolve, reject) => {
    server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (error, bound) =>
      (error ? reject(error) : resolve(bound)));
  });
  const spans = () => requests.flatMap(({ decoded }) => (decoded.resourceSpans || [])
    .flatMap((rs) => (rs.scopeSpans || []).flatMap((ss) => ss.spans || [])));
  return {
    endpoint: `http://127.0.0.1:${port}`, requests, spans,
    close: () => new Promise((resolve) => server.tryShutdown(() => resolve())),
  };
}

// Runs `body` (JavaScript text) in a child process with the test addon as `vornek`, and with
// `twoSteps()`: a run of a workflow whose second step fails. Resolves with its exit status and
// standard error once it has ended.
function child(body, env = {}) {
  const script = `
    require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const vornek = require(${JSON.stringify(testAddonPath)});
    const START = 'vornek::StartEvent';
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    async function twoSteps(name = 'traced') {
      const wf = new vornek.Workflow(name);
      wf.addStep('first', [START], async () => ({ type: 'next' }));
      wf.addStep('second', ['next'], async () => { throw new Error('second step fails'); });
      await wf.run({}).then(() => { throw new Error('the run should fail'); }, () => {});
    }
    (async () => { ${body} })().then(() => process.exit(0), (e) => { console.error(e); process.exit(3); });
  `;
  const childEnv = {
    ...process.env, NO_COLOR: '1', VORNEK_LOG: 'info', OTEL_BSP_SCHEDULE_DELAY: '100',
    OTEL_SERVICE_NAME: 'other', ...env,
  };
  for (const [key, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[key];
  return new Promise((resolve) => {
    const proc = spawn(process.execPath, ['-e', script], { env: childEnv });
    let stderr = '';
    let stdout = '';
    proc.stderr.on('data', (chunk) => { stderr += chunk; });
    proc.stdout.on('data', (chunk) => { stdout += chunk; });
    proc.on('close', (status) => resolve({ status, stderr, stdout }));
  });
}

const attributes = (list) => Object.fromEntries((list || []).map(({ key, value }) => {
  const [kind] = Object.keys(value);
  return [key, value[kind]];
}));

test('initOtlp reads its options in order and fails with the exact texts', () => {
  const endpoint = 'http://127.0.0.1:1';
  const cases = [
    [{}, 'Missing field `endpoint`'],
    [{ endpoint }, 'Missing field `serviceName`'],
    [{ endpoint, serviceName: 's' }, refusal],
    [{ endpoint, serviceName: 's', headers: { a: 'b' } }, refusal],
    [{ endpoint, serviceName: 's', protocol: OtlpProtocol.HttpProto }, refusal],
    [{ endpoint, serviceName: 's', protocol: 'grpc' },
      'value `grpc` does not match any variant of enum `JsOtlpProtocol` on JsOtlpConfig.protocol'],
    [{ endpoint, serviceName: 's', protocol: 1 }, /^Failed to convert napi value into enum `JsOtlpProtocol`\. .* on JsOtlpConfig\.protocol$/],
    [{ endpoint, serviceName: 's', protocol: 'Grpc', serviceVersion: 1 }, /. on JsOtlpConfig\.serviceVersion$/],
    [{ endpoint, serviceName: 's', protocol: 'Grpc', serviceVersion: null }, /. on JsOtlpConfig\.serviceVersion$/],
    [{ endpoint, serviceName: 's', protocol: 'Grpc', headers: { a: 1 } }, /. on JsOtlpConfig\.headers$/],
    [{ endpoint: 7, serviceName: 's' }, /. on JsOtlpConfig\.endpoint$/],
    [{ endpoint: null, serviceName: 's' }, /. on JsOtlpConfig\.endpoint$/],
    [{ endpoint, serviceName: null }, /. on JsOtlpConfig\.serviceName$/],
    [{ endpoint: 'not a uri', serviceName: 's', protocol: 'Grpc' }, /^invalid URI not a uri\. Reason \S/],
    [{ endpoint: 'ftp://h:1', serviceName: 's', protocol: 'Grpc' }, /^invalid URI ftp:\/\/h:1\. Reason \S/],
  ];
  for (const [options, message] of cases) {
    assert.throws(() => initOtlp(options), { message }, JSON.stringify(options));
  }
  // No options object, or null headers: the property read fails inside JavaScript, whose own
  // error is the one thrown.
  assert.throws(() => initOtlp());
  assert.throws(() => initOtlp({ endpoint, serviceName: 's', protocol: 'Grpc', headers: null }));
  assert.throws(() => initOtlp({ endpoint, serviceName: 's' }), { code: 'GenericFailure' });
  assert.throws(() => initOtlp({}), { code: 'InvalidArg' });
});

test('OtlpProtocol is an enumeration object without enumerable keys', () => {
  assert.equal(OtlpProtocol.Grpc, 'Grpc');
  assert.equal(OtlpProtocol.HttpProto, 'HttpProto');
  assert.deepEqual(Object.keys(OtlpProtocol), []);
  assert.deepEqual(Object.getOwnPropertyNames(OtlpProtocol), ['Grpc', 'HttpProto']);
  const d = Object.getOwnPropertyDescriptor(OtlpProtocol, 'Grpc');
  assert.equal(d.writable || d.enumerable || d.configurable, false);
});

test('the compression variables refuse every value; unset, the call succeeds', async () => {
  const call = `try { vornek.initOtlp({ endpoint: 'http://127.0.0.1:1', serviceName: 's', protocol: 'Grpc' }); console.log('ok'); }
                catch (e) { console.log(e.message); }`;
  const cases = [
    [{ OTEL_EXPORTER_OTLP_COMPRESSION: 'gzip' }, /^feature '.+' is required to use the compression algorithm 'gzip'$/],
    [{ OTEL_EXPORTER_OTLP_TRACES_COMPRESSION: 'zstd' }, /^feature '.+' is required to use the compression algorithm 'zstd'$/],
    [{ OTEL_EXPORTER_OTLP_COMPRESSION: '' }, /^unsupported compression algorithm ''$/],
    [{ OTEL_EXPORTER_OTLP_COMPRESSION: 'deflate' }, /^unsupported compression algorithm 'deflate'$/],
    [{ OTEL_EXPORTER_OTLP_COMPRESSION: undefined, OTEL_EXPORTER_OTLP_TRACES_COMPRESSION: undefined }, /^ok$/],
  ];
  const results = await Promise.all(cases.map(([env]) => child(call, env)));
  results.forEach(({ status, stdout, stderr }, i) => {
    assert.equal(status, 0, stderr);
    assert.match(stdout.trim(), cases[i][1], JSON.stringify(cases[i][0]));
  });
});

test('a run exports its spans, attributes, events and status to the collector', async () => {
  const collector = await startCollector();
  try {
    const { status, stderr } = await child(`
      vornek.initOtlp({ endpoint: ${JSON.stringify(collector.endpoint)}, serviceName: 'svc', protocol: vornek.OtlpProtocol.Grpc,
                        serviceVersion: '1.0', headers: { 'x-from-options': 'secret-option-value' } });
      await twoSteps();
      vornek.logEvents();
      await sleep(1000);
    `, { OTEL_EXPORTER_OTLP_HEADERS: 'x-collector-key=key%20value,bad key=hidden-value' });
    assert.equal(status, 0, stderr);
    // One warning about the options' headers, one about the skipped entry, no value anywhere.
    assert.equal(stderr.split('\n').filter((l) => l.includes(headersWarning)).length, 1, stderr);
    assert.match(stderr, /WARN vornek_telemetry::exporters::otlp: otlp: header entry skipped: invalid key or control character key="?bad key"?/);
    assert.doesNotMatch(stderr, /secret-option-value|hidden-value|key value/);

    assert.ok(collector.requests.length > 0);
    for (const { decoded, metadata } of collector.requests) {
      for (const rs of decoded.resourceSpans) {
        assert.deepEqual(rs.resource.attributes, [{ key: 'service.name', value: { stringValue: 'svc' } }]);
        for (const ss of rs.scopeSpans) assert.deepEqual(ss.scope, { name: 'vornek' });
      }
      assert.equal(metadata['x-collector-key'], 'key value');
      assert.equal(metadata['x-from-options'], undefined);
      assert.equal(metadata['bad key'], undefined);
    }
    const spans = collector.spans();
    const run = spans.find((s) => s.name === 'workflow.run');
    assert.ok(run, JSON.stringify(spans.map((s) => s.name)));
    const steps = spans.filter((s) => s.name === 'workflow.step');
    assert.equal(steps.length, 2);
    for (const step of steps) {
      assert.equal(step.traceId, run.traceId);
      assert.equal(step.parentSpanId, run.spanId);
    }
    assert.equal(run.parentSpanId, undefined);
    const runAttributes = attributes(run.attributes);
    assert.equal(runAttributes.workflow_name, 'traced');
    assert.equal(runAttributes.target, 'vornek_core::event_loop');
    for (const key of ['code.line.number', 'thread.id', 'busy_ns', 'idle_ns']) {
      assert.match(String(runAttributes[key]), /^\d+$/, key);
    }
    assert.equal(typeof runAttributes['thread.name'], 'string');
    assert.equal(runAttributes['code.module.name'], undefined);
    assert.equal(runAttributes.level, undefined);
    const byStep = Object.fromEntries(steps.map((s) => [attributes(s.attributes).step_name, s]));
    assert.equal(byStep.second.status.code, otlp.opentelemetry.proto.trace.v1.Status.StatusCode.STATUS_CODE_ERROR);
    assert.notEqual(byStep.first.status?.code, otlp.opentelemetry.proto.trace.v1.Status.StatusCode.STATUS_CODE_ERROR);

    // The events of the test span: those the filter admits, with level and target.
    const logged = spans.find((s) => s.name === 'test.span');
    assert.deepEqual(logged.events.map((e) => e.name), ['error event', 'warn event', 'info event']);
    const first = attributes(logged.events[0].attributes);
    assert.equal(first.level, 'ERROR');
    assert.equal(first.target, 'vornek::test');
    assert.equal(first.k, 'v');
    assert.equal(attributes(logged.events[2].attributes).level, 'INFO');
    assert.equal(logged.status.code, otlp.opentelemetry.proto.trace.v1.Status.StatusCode.STATUS_CODE_ERROR);
  } finally {
    await collector.close();
  }
});

test('requests go out uncompressed, with no grpc-encoding header', async () => {
  // A bare HTTP/2 server sees every header and the message frame's compression flag.
  const seen = [];
  const server = http2.createServer();
  server.on('stream', (stream, headers) => {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => {
      seen.push({ headers, body: Buffer.concat(chunks) });
      stream.respond({ ':status': 200, 'content-type': 'application/grpc' }, { waitForTrailers: true });
      stream.on('wantTrailers', () => stream.sendTrailers({ 'grpc-status': '0' }));
      stream.end(Buffer.from([0, 0, 0, 0, 0]));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const { status, stderr } = await child(`
      vornek.initOtlp({ endpoint: 'http://127.0.0.1:${server.address().port}', serviceName: 'svc', protocol: 'Grpc' });
      await twoSteps();
      await sleep(800);
    `);
    assert.equal(status, 0, stderr);
    assert.ok(seen.length > 0);
    for (const { headers, body } of seen) {
      assert.equal(headers[':path'], exportPath);
      assert.equal(headers['grpc-encoding'], undefined);
      assert.equal(body[0], 0, 'the message is not compressed');
      const request = ExportRequest.decode(body.subarray(5));
      assert.ok(request.resourceSpans.length > 0);
    }
  } finally {
    server.close();
  }
});

test('without VORNEK_LOG nothing is exported: the INFO spans are filtered out', async () => {
  const collector = await startCollector();
  try {
    const { status, stderr } = await child(`
      vornek.initOtlp({ endpoint: ${JSON.stringify(collector.endpoint)}, serviceName: 'svc', protocol: 'Grpc' });
      await twoSteps();
      await sleep(600);
    `, { VORNEK_LOG: undefined });
    assert.equal(status, 0, stderr);
    assert.deepEqual(collector.spans(), []);
  } finally {
    await collector.close();
  }
});

test('a failed initOtlp installs nothing; a second initOtlp moves the spans to its collector', async () => {
  const [first, second] = [await startCollector(), await startCollector()];
  try {
    const { status, stderr } = await child(`
      try { vornek.initOtlp({ endpoint: ${JSON.stringify(first.endpoint)}, serviceName: 'svc', headers: { a: 'b' } }); } catch {}
      await twoSteps('refused');
      vornek.initOtlp({ endpoint: ${JSON.stringify(first.endpoint)}, serviceName: 'svc', protocol: 'Grpc' });
      await twoSteps('to-first');
      await sleep(500);
      vornek.initOtlp({ endpoint: ${JSON.stringify(second.endpoint)}, serviceName: 'svc', protocol: 'Grpc' });
      await twoSteps('to-second');
      await sleep(600);
    `);
    assert.equal(status, 0, stderr);
    assert.doesNotMatch(stderr, /does not forward headers/);
    const runs = (collector) => collector.spans().filter((s) => s.name === 'workflow.run')
      .map((s) => attributes(s.attributes).workflow_name);
    assert.deepEqual(runs(first), ['to-first']);
    assert.deepEqual(runs(second), ['to-second']);
  } finally {
    await Promise.all([first.close(), second.close()]);
  }
});

// A Langfuse ingestion service that takes every batch: `names()` are the names of the traces it
// was sent.
async function startIngestion() {
  const batches = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      batches.push(JSON.parse(Buffer.concat(chunks).toString('utf8')).batch);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    host: `http://127.0.0.1:${server.address().port}`,
    names: () => batches.flat().filter((e) => e.type === 'trace-create').map((e) => e.body.name),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

test('the exporter started last is the only one: OTLP then Langfuse, and the reverse', async () => {
  const rows = [
    { label: 'OTLP then Langfuse', order: ['otlp', 'langfuse'], toCollector: [], toLangfuse: ['after-both'] },
    { label: 'Langfuse then OTLP', order: ['langfuse', 'otlp'], toCollector: ['after-both'], toLangfuse: [] },
  ];
  for (const row of rows) {
    const [collector, langfuse] = [await startCollector(), await startIngestion()];
    try {
      const starts = {
        otlp: `vornek.initOtlp({ endpoint: ${JSON.stringify(collector.endpoint)}, serviceName: 'svc', protocol: 'Grpc' });`,
        langfuse: `vornek.initLangfuse(new vornek.LangfuseConfig('pk', 'sk', ${JSON.stringify(langfuse.host)}, 100, 100));`,
      };
      const { status, stderr } = await child(`
        ${row.order.map((name) => starts[name]).join('\n')}
        await twoSteps('after-both');
        await sleep(800);
      `);
      assert.equal(status, 0, `${row.label}: ${stderr}`);
      const runs = collector.spans().filter((s) => s.name === 'workflow.run')
        .map((s) => attributes(s.attributes).workflow_name);
      assert.deepEqual(runs, row.toCollector, row.label);
      assert.deepEqual(langfuse.names(), row.toLangfuse, row.label);
    } finally {
      await Promise.all([collector.close(), langfuse.close()]);
    }
  }
});

test('a collector that never answers slows neither initOtlp nor runs', async () => {
  // Accepts connections and never says a word: every export waits for its time-out.
  const sockets = [];
  const silent = net.createServer((socket) => sockets.push(socket));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  try {
    // The process's first exporter also starts what every later one shares (gRPC's threads, the
    // runtime's workers): some thirty threads, whose start alone outgrew the bound on a loaded
    // machine. A first exporter to a port with no listener pays for that; the one timed is the
    // silent collector's.
    const { status, stdout, stderr } = await child(`
      vornek.initOtlp({ endpoint: 'http://127.0.0.1:${await freePort()}', serviceName: 'svc', protocol: 'Grpc' });
      let t = process.hrtime.bigint();
      vornek.initOtlp({ endpoint: 'http://127.0.0.1:${silent.address().port}', serviceName: 'svc', protocol: 'Grpc' });
      const init = Number(process.hrtime.bigint() - t) / 1e6;
      await sleep(300);
      t = process.hrtime.bigint();
      for (let i = 0; i < 20; i++) await twoSteps();
      const runs = Number(process.hrtime.bigint() - t) / 1e6;
      console.log(JSON.stringify({ init, runs }));
    `, { OTEL_EXPORTER_OTLP_TIMEOUT: '3000' });
    assert.equal(status, 0, stderr);
    const { init, runs } = JSON.parse(stdout.trim().split('\n').pop());
    assert.ok(init < 100, `initOtlp took ${init} ms`);
    assert.ok(runs < 2000, `20 runs took ${runs} ms`);
  } finally {
    for (const socket of sockets) socket.destroy();
    silent.close();
  }
});

test('loaded through index.js, gRPC and its libraries bind to the system libraries, not to node', async () => {
  const { spawnSync } = require('node:child_process');
  const run = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(__dirname, '..', '..'))})`], {
    env: { ...process.env, LD_DEBUG: 'bindings' }, encoding: 'utf8', maxBuffer: 512 * 1024 * 1024,
  });
  assert.equal(run.status, 0, run.stderr.slice(-2000));
  const grpcLibraries = /\/lib(grpc[^/]*|gpr|upb|address_sorting|cares|z|ssl|crypto|protobuf)\.so[.\d]*$/;
  const found = [...run.stderr.matchAll(/binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \S+ symbol `([^']+)'/g)]
    .map((m) => ({ from: m[1], to: m[2], symbol: m[3] }));
  assert.ok(found.some(({ from }) => /\/libgrpc\.so/.test(from)), 'gRPC is loaded with the addon');
  assert.deepEqual(found.filter(({ from, to }) => grpcLibraries.test(from) && !/\.so[.\d]*$/.test(to)), []);
  for (const lib of ['cares', 'z', 'ssl']) {
    assert.ok(found.some(({ from, to }) => /\/libgrpc\.so/.test(from) && new RegExp(`/lib${lib}\\.so`).test(to)),
      `libgrpc binds to the system's lib${lib}`);
  }
});
