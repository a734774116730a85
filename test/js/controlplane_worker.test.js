'use strict';
// ControlPlaneWorker against a fake control plane on 127.0.0.1: the builder and its failures, the
// Hello a configuration makes, how an assignment reaches the handler and how its outcome comes
// back, the context's events and input requests, drains and shutdowns, and the reconnection after
// a lost stream and after the worker's process was killed.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { randomUUID } = require('node:crypto');
const { Worker } = require('node:worker_threads');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const { addonPath, freePort } = require('./helpers');
const { startFakeControlPlane, frames, codec, makeCertificates, serverTlsCredentials } = require('./fake_control_plane');
const { varint } = require('./fake_model_server');

const { AssignmentContext, ControlPlaneWorker, ControlPlaneWorkerConfig, JsAdmissionModeTag } = require(addonPath);

// Every test sets the token it means; none inherits one from the environment.
delete process.env.VORNEK_PEER_TOKEN;

const RUN = '67e55044-10b1-426f-9247-bb680e5fe0c8';
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const PENDING = Symbol('pending');
const settledWithin = (promise, ms) => Promise.race([promise.then(() => 'settled', () => 'settled'), sleep(ms).then(() => PENDING)]);

// The Hello of `new ControlPlaneWorkerConfig(url, "edge")`.
const DEFAULT_HELLO = '00 03 04 65646765 00 00 0001 0103 00000000'.replace(/ /g, '');

// A fake control plane that welcomes every worker session.
async function welcoming(t) {
  const fake = await startFakeControlPlane();
  t.after(() => fake.kill());
  fake.scripts.WorkerSession = (session) => session.welcome();
  return fake;
}

// A worker of `url` running `handler`, shut down when the test ends.
function started(t, url, handler, configure = (config) => config) {
  const worker = ControlPlaneWorker.connect(configure(new ControlPlaneWorkerConfig(url, 'edge')));
  const run = worker.run(handler);
  t.after(async () => {
    worker.shutdown();
    await run.catch(() => {});
  });
  return { worker, run };
}

// A promise and the functions that settle it.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

test('JsAdmissionModeTag holds each mode under its own name, fixed and not enumerable', () => {
  const names = ['Fixed', 'Reactive', 'VramBudget'];
  assert.deepEqual(Object.keys(JsAdmissionModeTag), []);
  assert.deepEqual(Object.getOwnPropertyNames(JsAdmissionModeTag), names);
  for (const name of names) {
    assert.equal(JsAdmissionModeTag[name], name);
    assert.equal(Reflect.set(JsAdmissionModeTag, name, 'x'), false);
    assert.equal(JsAdmissionModeTag[name], name);
  }
  assert.throws(() => new AssignmentContext(), { message: 'Class contains no `constructor`, can not new it!' });
  assert.throws(() => new ControlPlaneWorker(), { message: 'Class contains no `constructor`, can not new it!' });
});

test('a configuration reaches the control plane as its Hello and its bearer header', async (t) => {
  const fake = await welcoming(t);
  let sessions = 0;
  // The Hello (as hex) and the authorization of a worker configured by `configure`.
  const helloOf = async (configure) => {
    const worker = ControlPlaneWorker.connect(configure(new ControlPlaneWorkerConfig(fake.url, 'edge')));
    const run = worker.run(async () => null);
    const session = await fake.session(sessions++);
    const hello = await session.frame('Hello');
    worker.shutdown();
    await run;
    return { hello: hex(hello.bytes), authorization: session.authorization };
  };
  const text = (s) => hex(codec.text(s));
  // Everything before the admission mode, and everything after it, of a bare configuration.
  const head = '00 03 04 65646765 00 00'.replace(/ /g, '');
  const tail = '0103 00000000'.replace(/ /g, '');
  const rows = [
    ['defaults', (c) => c, DEFAULT_HELLO],
    ['Fixed 0', (c) => c.withAdmission({ type: 'Fixed', maxInFlight: 0 }), `${head}0000${tail}`],
    ['Fixed 4', (c) => c.withAdmission({ type: 'Fixed', maxInFlight: 4 }), `${head}0004${tail}`],
    ['Reactive ignores maxInFlight', (c) => c.withAdmission({ type: 'Reactive', maxInFlight: 4 }), `${head}02${tail}`],
    ['VramBudget 24576n', (c) => c.withAdmission({ type: 'VramBudget', totalMb: 24576n }), `${head}01${hex(varint(24576))}${tail}`],
    ['VramBudget 0n', (c) => c.withAdmission({ type: 'VramBudget', totalMb: 0n }), `${head}0100${tail}`],
    ['VramBudget 2^64 + 7 keeps the low word', (c) => c.withAdmission({ type: 'VramBudget', totalMb: 2n ** 64n + 7n }),
      `${head}0107${tail}`],
    ['the last admission wins', (c) => c.withAdmission({ type: 'Reactive' }).withAdmission({ type: 'Fixed', maxInFlight: 2 }),
      `${head}0002${tail}`],
  ];
  for (const [name, configure, expected] of rows) {
    assert.equal((await helloOf(configure)).hello, expected, name);
  }

  // Tags sorted by key with the last value, capabilities in call order with duplicates kept, the
  // magnitude of a negative budget, the token in the metadata.
  const configured = await helloOf((c) => {
    const chain = [
      c.withTag('zone', 'eu'), c.withTag('arch', 'x86'), c.withTag('zone', 'us'),
      c.withCapability({ kind: 'llm', version: 2 }), c.withCapability({ kind: 'llm', version: 2 }),
      c.withCapability({ kind: 'tts', version: 300 }), c.withAdmission({ type: 'VramBudget', totalMb: -5n }),
      c.withHeartbeatIntervalMs(1500), c.withBearerToken('tok-1'),
    ];
    for (const returned of chain) assert.equal(returned, c);
    return c;
  });
  assert.equal(configured.hello, [
    '00 03 04 65646765',
    `03 ${text('llm')} 02 ${text('llm')} 02 ${text('tts')} ${hex(varint(300))}`,
    `02 ${text('arch')} ${text('x86')} ${text('zone')} ${text('us')}`,
    '01 05', tail,
  ].join('').replace(/ /g, ''));
  assert.deepEqual(configured.authorization, ['Bearer tok-1']);
  assert.equal((await helloOf((c) => c)).authorization, undefined);
  process.env.VORNEK_PEER_TOKEN = 'from-env';
  t.after(() => delete process.env.VORNEK_PEER_TOKEN);
  assert.deepEqual((await helloOf((c) => c)).authorization, ['Bearer from-env']);
  assert.deepEqual((await helloOf((c) => c.withBearerToken('explicit'))).authorization, ['Bearer explicit']);
});

test('a builder call that fails throws and leaves the builder as it was', () => {
  const config = new ControlPlaneWorkerConfig('http://127.0.0.1:1', 'edge');
  const rows = [
    [() => config.withCapability({ kind: 'llm' }), { code: 'InvalidArg', message: 'Missing field `version`' }],
    [() => config.withCapability({ version: 1 }), { code: 'InvalidArg', message: 'Missing field `kind`' }],
    [() => config.withCapability({ kind: 7, version: 1 }), { message: / on JsWorkerCapability\.kind$/ }],
    [() => config.withCapability({ kind: 'llm', version: 'one' }), { message: / on JsWorkerCapability\.version$/ }],
    [() => config.withAdmission({}), { code: 'InvalidArg', message: 'Missing field `type`' }],
    [() => config.withAdmission({ type: 'fixed', maxInFlight: 1 }), { code: 'InvalidArg',
      message: 'value `fixed` does not match any variant of enum `JsAdmissionModeTag` on JsAdmissionMode.type' }],
    [() => config.withAdmission({ type: 3 }),
      { message: /^Failed to convert napi value into enum `JsAdmissionModeTag`\. .* on JsAdmissionMode\.type$/ }],
    [() => config.withAdmission({ type: 'Fixed', maxInFlight: 'x' }), { message: / on JsAdmissionMode\.maxInFlight$/ }],
    [() => config.withAdmission({ type: 'Reactive', totalMb: 'x' }), { message: / on JsAdmissionMode\.totalMb$/ }],
    [() => config.withAdmission({ type: 'VramBudget', totalMb: 24576 }), { message: / on JsAdmissionMode\.totalMb$/ }],
    [() => config.withAdmission({ type: 'Fixed' }),
      { code: 'GenericFailure', message: "AdmissionMode { type: 'Fixed' } requires `maxInFlight`" }],
    [() => config.withAdmission({ type: 'VramBudget' }),
      { code: 'GenericFailure', message: "AdmissionMode { type: 'VramBudget' } requires `totalMb`" }],
    [() => config.withHeartbeatIntervalMs(0), { code: 'InvalidArg', message: 'heartbeat interval must be at least 1 ms' }],
    [() => config.withTag('k', 1), { code: 'StringExpected' }],
    [() => config.withBearerToken(undefined), { code: 'StringExpected' }],
    [() => ControlPlaneWorker.connect({}), { message: 'Failed to recover `JsControlPlaneWorkerConfig` type from napi value' }],
  ];
  for (const [call, expected] of rows) {
    assert.throws(call, expected);
    assert.equal(config.withTag('still', 'open'), config);
  }
  assert.throws(() => ControlPlaneWorkerConfig('http://127.0.0.1:1', 'edge'), { message: /cannot be invoked without 'new'/ });
});

test('connect consumes the builder, also when it fails; so does a withMtls that fails', (t) => {
  const consumed = { code: 'GenericFailure', message: 'ControlPlaneWorkerConfig already consumed (passed to ControlPlaneWorker.connect)' };
  const everyCall = (config) => [
    () => config.withTag('k', 'v'), () => config.withCapability({ kind: 'k', version: 1 }),
    () => config.withAdmission({ type: 'Reactive' }), () => config.withHeartbeatIntervalMs(10),
    () => config.withBearerToken('t'), () => config.withMtls('a', 'b', 'c'), () => ControlPlaneWorker.connect(config),
  ];

  const used = new ControlPlaneWorkerConfig('http://127.0.0.1:1', 'edge');
  assert.ok(ControlPlaneWorker.connect(used) instanceof ControlPlaneWorker);
  for (const call of everyCall(used)) assert.throws(call, consumed);

  const badEndpoint = new ControlPlaneWorkerConfig('not a uri', 'edge');
  assert.throws(() => ControlPlaneWorker.connect(badEndpoint), {
    code: 'GenericFailure', message: '[ControlPlaneTransportError] gRPC transport error: invalid endpoint URI: invalid URI' });
  for (const call of everyCall(badEndpoint)) assert.throws(call, consumed);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-worker-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'cert.pem'), 'not read that far');
  fs.writeFileSync(path.join(dir, 'key.pem'), 'not read that far');
  const missing = path.join(dir, 'ca.pem');
  const noCa = new ControlPlaneWorkerConfig('http://127.0.0.1:1', 'edge');
  assert.throws(() => noCa.withMtls(path.join(dir, 'cert.pem'), path.join(dir, 'key.pem'), missing), {
    code: 'GenericFailure',
    message: `[ControlPlaneTlsError] TLS configuration error: TLS configuration error: failed to read CA cert ${missing}: No such file or directory (os error 2)`,
  });
  for (const call of everyCall(noCa)) assert.throws(call, consumed);
});

test('withMtls: the worker presents its certificate and trusts only the CA it was given', async (t) => {
  const { dir, file } = makeCertificates();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fake = await startFakeControlPlane({ credentials: serverTlsCredentials(file) });
  t.after(() => fake.kill());
  fake.scripts.WorkerSession = (session) => session.welcome();
  const url = `https://127.0.0.1:${fake.port}`;

  started(t, url, async () => 'over tls', (c) => c.withMtls(file('client.pem'), file('client.key'), file('ca.pem')));
  const session = await fake.session(0);
  assert.equal(hex((await session.frame('Hello')).bytes), DEFAULT_HELLO);
  session.send(frames.assignment({ runId: RUN }));
  assert.equal((await session.frame('AssignmentResult')).outputJson, '"over tls"');

  // Another CA: the handshake fails, the worker retries, nothing reaches the control plane.
  const { run } = started(t, url, async () => null,
    (c) => c.withMtls(file('client.pem'), file('client.key'), file('other-ca.pem')));
  assert.equal(await settledWithin(run, 300), PENDING);
  assert.equal(fake.sessions.length, 1);
});

test('the heartbeat interval paces the heartbeats', async (t) => {
  const fake = await welcoming(t);
  started(t, fake.url, async () => null, (c) => c.withHeartbeatIntervalMs(50));
  const session = await fake.session(0);
  await session.frame('Hello');
  await sleep(600);
  // About twelve; a worker with the default interval would have sent none yet.
  assert.ok(session.framesOf('Heartbeat').length >= 5, `${session.framesOf('Heartbeat').length} heartbeats`);
});

test('the handler gets the assignment object and a context for its run', async (t) => {
  const fake = await welcoming(t);
  const seen = [];
  started(t, fake.url, async (assignment, context) => {
    seen.push({ assignment, context, keys: Object.keys(assignment) });
    return JSON.parse(assignment.inputJson.toString());
  });
  const session = await fake.session(0);
  const other = randomUUID();
  session.send(frames.assignment({ runId: RUN, workflowName: 'draft', input: '{"b":1,"a":"é"}', attempt: 3 }));
  session.send(frames.assignment({ runId: other, workflowName: 'tts', workflowVersion: 7, deadlineMs: 60000n,
    input: Buffer.from(' [1, 2] ') }));
  const first = await session.frame('AssignmentResult', (r) => r.runId === RUN);
  const second = await session.frame('AssignmentResult', (r) => r.runId === other);

  assert.deepEqual(seen[0].keys, ['runId', 'workflowName', 'inputJson', 'attempt']);
  const { assignment, context } = seen[0];
  assert.equal(assignment.runId, RUN);
  assert.equal(assignment.workflowName, 'draft');
  assert.ok(Buffer.isBuffer(assignment.inputJson));
  assert.equal(assignment.inputJson.toString(), '{"b":1,"a":"é"}');
  assert.equal(assignment.attempt, 3);
  assert.ok(context instanceof AssignmentContext);
  assert.equal(context.runId, RUN);
  assert.deepEqual({ outcome: first.outcome, output: first.outputJson, error: first.error },
    { outcome: 'Completed', output: '{"a":"é","b":1}', error: undefined });

  assert.deepEqual(seen[1].keys, ['runId', 'workflowName', 'inputJson', 'attempt', 'workflowVersion', 'deadlineMs']);
  assert.equal(seen[1].assignment.workflowVersion, 7);
  assert.equal(seen[1].assignment.deadlineMs, 60000n);
  assert.equal(seen[1].assignment.inputJson.toString(), ' [1, 2] ');
  assert.equal(seen[1].context.runId, other);
  assert.equal(second.outputJson, '[1,2]');
});

test('what the handler does decides the result; a failing one leaves the worker running', async (t) => {
  const fake = await welcoming(t);
  const kinds = {
    object: async () => ({ b: [true], a: 'x' }),
    null: async () => null,
    undefined: async () => undefined,
    syncThrow: () => {
      throw new Error('thrown at once');
    },
    plainValue: () => 42,
    rejects: async () => {
      throw new Error('thrown later');
    },
    rejectsText: () => Promise.reject('plain reason'),
  };
  started(t, fake.url, function (assignment, context) {
    'use strict';
    if (assignment.workflowName === 'thisUndefined') return Promise.resolve(this === undefined);
    const kind = kinds[assignment.workflowName];
    return kind(assignment, context);
  });
  const session = await fake.session(0);
  const rows = [
    ['object', 'Completed', '{"a":"x","b":[true]}', undefined],
    ['null', 'Completed', 'null', undefined],
    ['thisUndefined', 'Completed', 'true', undefined],
    ['undefined', 'Failed', '', /^assignment handler rejected: /],
    ['syncThrow', 'Failed', '', /^assignment handler dispatch failed: .*thrown at once/],
    ['plainValue', 'Failed', '', /^assignment handler dispatch failed: /],
    ['rejects', 'Failed', '', /^assignment handler rejected: .*thrown later/],
    ['rejectsText', 'Failed', '', /^assignment handler rejected: .*plain reason/],
  ];
  for (const [kind, outcome, output, error] of rows) {
    const runId = randomUUID();
    session.send(frames.assignment({ runId, workflowName: kind }));
    const result = await session.frame('AssignmentResult', (r) => r.runId === runId);
    assert.equal(result.outcome, outcome, kind);
    assert.equal(result.outputJson, output, kind);
    if (error) assert.match(result.error, error, kind);
    else assert.equal(result.error, undefined, kind);
  }
});

test('an offer is taken, a cancel ends the run as cancelled, a deadline as failed', async (t) => {
  const fake = await welcoming(t);
  started(t, fake.url, async (assignment) => {
    if (assignment.workflowName === 'quick') return 'done';
    return new Promise(() => {});
  });
  const session = await fake.session(0);
  const offered = randomUUID();
  session.send(frames.offer({ runId: offered, workflowName: 'quick' }));
  assert.equal((await session.frame('OfferDecision')).decline, undefined);
  assert.equal((await session.frame('AssignmentResult', (r) => r.runId === offered)).outputJson, '"done"');

  const cancelled = randomUUID();
  session.send(frames.assignment({ runId: cancelled, workflowName: 'forever' }));
  await sleep(50);
  session.send(frames.cancel(cancelled));
  const result = await session.frame('AssignmentResult', (r) => r.runId === cancelled);
  assert.equal(result.outcome, 'Cancelled');
  assert.equal(result.bytes[0], 2);

  const late = randomUUID();
  session.send(frames.assignment({ runId: late, workflowName: 'forever', deadlineMs: 100n }));
  const failed = await session.frame('AssignmentResult', (r) => r.runId === late);
  assert.deepEqual([failed.outcome, failed.error], ['Failed', 'deadline exceeded']);

  // Deadlines too far off for the clock (the largest u64 among them) leave the run alone.
  for (const deadlineMs of [2n ** 64n - 1n, 10n ** 13n]) {
    const far = randomUUID();
    session.send(frames.assignment({ runId: far, workflowName: 'quick', deadlineMs }));
    const result = await session.frame('AssignmentResult', (r) => r.runId === far);
    assert.deepEqual([result.outcome, result.outputJson], ['Completed', '"done"'], String(deadlineMs));
  }
});

test('emitEvent sends one run event with the payload as JSON; a payload without JSON form throws', async (t) => {
  const fake = await welcoming(t);
  const thrown = [];
  started(t, fake.url, async (assignment, context) => {
    for (const call of [() => context.emitEvent('x', undefined), () => context.emitEvent(1, null),
      () => context.emitEvent('x', () => {})]) {
      try {
        call();
      } catch (error) {
        thrown.push(error);
      }
    }
    assert.equal(await context.emitEvent('progress', null), undefined);
    await context.emitEvent('detail', { b: 2, a: [1, 'é'] });
    return 'ok';
  });
  const session = await fake.session(0);
  const before = Date.now();
  session.send(frames.assignment({ runId: RUN }));
  await session.frame('AssignmentResult');
  assert.equal(thrown.length, 3);
  const events = session.framesOf('RunEvent');
  assert.deepEqual(events.map((e) => [e.runId, e.eventType, e.data]),
    [[RUN, 'progress', 'null'], [RUN, 'detail', '{"a":[1,"é"],"b":2}']]);
  assert.ok(events[0].timestampMs >= BigInt(before) - 5n && events[0].timestampMs <= BigInt(Date.now()));
});

test('requestInput asks through an input.request event and resolves with the answer', async (t) => {
  const fake = await welcoming(t);
  const answers = [];
  const failures = [];
  started(t, fake.url, async (assignment, context) => {
    for (const call of [() => context.requestInput('p', null, 50), () => context.requestInput('p', undefined),
      () => context.requestInput(5, null)]) {
      try {
        call();
      } catch (error) {
        failures.push(error.message);
      }
    }
    // Two at once, answered in the other order.
    const [a, b] = await Promise.all([context.requestInput('Name?', { b: 1, a: 2 }),
      context.requestInput('Age?', null, null)]);
    answers.push(a, b, await context.requestInput('Again?', [], undefined));
    const started = Date.now();
    await assert.rejects(context.requestInput('Nobody?', null, 50n),
      { code: 'GenericFailure', message: /^\[ControlPlaneTransportError\] .*timed out awaiting input$/ });
    answers.push(Date.now() - started);
    return 'asked';
  });
  const session = await fake.session(0);
  session.send(frames.assignment({ runId: RUN }));
  const request = async (prompt) => JSON.parse((await session.frame('RunEvent',
    (e) => e.eventType === 'input.request' && JSON.parse(e.data).prompt === prompt)).data);
  const name = await request('Name?');
  const age = await request('Age?');
  assert.deepEqual(Object.keys(name), ['metadata', 'prompt', 'request_id']);
  assert.deepEqual(name.metadata, { a: 2, b: 1 });
  assert.deepEqual(age.metadata, null);
  assert.match(name.request_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.notEqual(name.request_id, age.request_id);
  session.send(frames.inputResponse({ runId: RUN, requestId: age.request_id, responseJson: ' 42 ' }));
  session.send(frames.inputResponse({ runId: RUN, requestId: name.request_id, responseJson: '{"name":"Ada"}' }));
  const again = await request('Again?');
  session.send(frames.inputResponse({ runId: RUN, requestId: again.request_id, responseJson: 'not json' }));

  const result = await session.frame('AssignmentResult');
  assert.equal(result.outputJson, '"asked"');
  assert.deepEqual(answers.slice(0, 3), [{ name: 'Ada' }, 42, null]);
  assert.ok(answers[3] >= 45 && answers[3] < 1000, `timed out after ${answers[3]} ms`);
  assert.equal(failures.length, 3);
  // The refused calls sent nothing: four requests in all.
  assert.equal(session.framesOf('RunEvent').length, 4);
});

test('a drain ends run once the assignments in flight are done; an immediate one cancels them', async (t) => {
  const fake = await welcoming(t);
  for (const immediate of [false, true]) {
    const gate = deferred();
    const { run } = started(t, `${fake.url}`, async () => gate.promise);
    const session = await fake.session(immediate ? 1 : 0);
    session.send(frames.assignment({ runId: RUN }));
    await sleep(50);
    session.send(frames.drain(immediate));
    if (!immediate) {
      assert.equal(await settledWithin(run, 200), PENDING);
      gate.resolve({ finished: true });
    }
    assert.equal(await run, undefined);
    // The fake shares this thread: the result may be read only after run has resolved.
    const result = await session.frame('AssignmentResult');
    assert.equal(result.outcome, immediate ? 'Cancelled' : 'Completed');
    await session.gone();
    assert.equal(session.framesOf('AssignmentResult').length, 1);
    gate.resolve(null);
  }
  assert.equal(fake.sessions.length, 2);
});

test('shutdown before run, in a back-off and in the loop; run only once', async (t) => {
  const fake = await startFakeControlPlane();
  t.after(() => fake.kill());
  const already = { code: 'GenericFailure', message: 'ControlPlaneWorker.run has already been called' };

  // Before run: no session, and the worker is spent.
  const early = ControlPlaneWorker.connect(new ControlPlaneWorkerConfig(fake.url, 'edge'));
  assert.equal(early.shutdown(), undefined);
  assert.equal(early.shutdown(), undefined);
  assert.equal(await early.run(async () => null), undefined);
  await assert.rejects(early.run(async () => null), already);
  assert.equal(fake.sessions.length, 0);

  // A handler that is no function throws, and the worker can still run; a second run rejects.
  fake.scripts.WorkerSession = (session) => session.fail({ code: grpc.status.UNAVAILABLE, details: 'not now' });
  const backingOff = ControlPlaneWorker.connect(new ControlPlaneWorkerConfig(fake.url, 'edge'));
  assert.throws(() => backingOff.run(42), { code: 'InvalidArg', message: 'Create threadsafe function in ThreadsafeFunction::create failed' });
  const run = backingOff.run(async () => null);
  await assert.rejects(backingOff.run(async () => null), already);
  // Refused at once, the worker waits 500 ms before its next attempt; shutdown ends the wait.
  await fake.session(0);
  await sleep(100);
  const stopping = Date.now();
  backingOff.shutdown();
  assert.equal(await run, undefined);
  assert.ok(Date.now() - stopping < 300, `resolved after ${Date.now() - stopping} ms`);
  assert.equal(fake.sessions.length, 1);

  // While the control plane has not welcomed the worker yet, and never will.
  fake.scripts.WorkerSession = () => {};
  const unwelcomed = ControlPlaneWorker.connect(new ControlPlaneWorkerConfig(fake.url, 'edge'));
  const waiting = unwelcomed.run(async () => null);
  await (await fake.session(1)).frame('Hello');
  unwelcomed.shutdown();
  assert.equal(await waiting, undefined);
  await fake.sessions[1].gone();

  // In the loop: the session ends, the running assignment is cancelled.
  fake.scripts.WorkerSession = (session) => session.welcome();
  const contexts = [];
  const asking = [];
  const worker = ControlPlaneWorker.connect(new ControlPlaneWorkerConfig(fake.url, 'edge'));
  const running = worker.run(async (assignment, context) => {
    contexts.push(context);
    asking.push(context.requestInput('still there?', null));
    return asking[0];
  });
  const session = await fake.session(2);
  session.send(frames.assignment({ runId: RUN }));
  await session.frame('RunEvent');
  assert.equal(worker.shutdown(), undefined);
  assert.equal(await running, undefined);
  await session.gone();
  await assert.rejects(asking[0], { message: /^\[ControlPlaneTransportError\] .*cancelled awaiting input$/ });
  await assert.rejects(contexts[0].emitEvent('after', null),
    { code: 'GenericFailure', message: /^\[ControlPlaneTransportError\] .*internal channel closed$/ });
  assert.equal(worker.shutdown(), undefined);
  await assert.rejects(worker.run(async () => null), already);
});

test('a worker thread terminated while its worker runs an assignment ends the session with it', async (t) => {
  const fake = await welcoming(t);
  const thread = new Worker(`
    const { workerData } = require('node:worker_threads');
    const vornek = require(${JSON.stringify(addonPath)});
    const worker = vornek.ControlPlaneWorker.connect(new vornek.ControlPlaneWorkerConfig(workerData, 'thread'));
    worker.run(async (assignment, context) => {
      await context.emitEvent('started', null);
      return new Promise(() => {});
    });
  `, { eval: true, workerData: fake.url });
  t.after(() => thread.terminate());
  const session = await fake.session(0, 10000);
  session.send(frames.assignment({ runId: RUN }));
  await session.frame('RunEvent');
  await thread.terminate();
  // The control plane must not keep a session that nobody serves.
  await session.gone();
  assert.equal(session.framesOf('AssignmentResult').length, 0);
});

// The stderr of a child process that runs `script` with the addon as `vornek` and argv[1] = `arg`.
function childScript(script) {
  return `const vornek = require(${JSON.stringify(addonPath)});\n${script}`;
}

test('a dead endpoint: connect succeeds, run logs each retry with its back-off and stays pending', async () => {
  const port = await freePort();
  const script = childScript(`
    const worker = vornek.ControlPlaneWorker.connect(new vornek.ControlPlaneWorkerConfig(process.argv[1], 'edge'));
    let settled = false;
    worker.run(async () => null).then(() => { settled = true; console.log('resolved'); });
    // Between the second retry (after 0.5 s) and the third (after 1.5 s).
    setTimeout(() => { console.log(settled ? 'settled early' : 'pending'); worker.shutdown(); }, 1000);
  `);
  const child = spawnSync(process.execPath, ['-e', script, `http://127.0.0.1:${port}`],
    { env: { ...process.env, VORNEK_LOG: 'warn', NO_COLOR: '1' }, encoding: 'utf8', timeout: 20000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'pending\nresolved\n');
  const retries = child.stderr.split('\n').filter((line) => line.includes('worker connection error; retrying'));
  assert.equal(retries.length, 2, child.stderr);
  for (const [i, line] of retries.entries()) {
    assert.match(line, /WARN/);
    assert.match(line, /vornek_controlplane::worker/);
    assert.match(line, new RegExp(`attempt=${i + 1} .*backoff_ms=${[500, 1000][i]}`));
  }
});

test('a stream ended mid-assignment: a new session after the back-off, the old context closed', async (t) => {
  const fake = await welcoming(t);
  const contexts = [];
  const gate = deferred();
  const { run } = started(t, fake.url, async (assignment, context) => {
    contexts.push(context);
    if (assignment.attempt === 1) return gate.promise;
    return { attempt: assignment.attempt };
  });
  const first = await fake.session(0);
  first.send(frames.assignment({ runId: RUN, attempt: 1 }));
  while (contexts.length === 0) await sleep(5);
  const endedAt = Date.now();
  first.end();
  const second = await fake.session(1, 3000);
  await second.frame('Hello');
  const waited = Date.now() - endedAt;
  assert.ok(waited >= 450 && waited < 1500, `reconnected after ${waited} ms`);
  await assert.rejects(contexts[0].emitEvent('late', null), { message: /^\[ControlPlaneTransportError\] .*internal channel closed$/ });
  gate.resolve('too late');

  second.send(frames.assignment({ runId: RUN, attempt: 2 }));
  const result = await second.frame('AssignmentResult');
  assert.deepEqual([result.runId, result.outcome, result.outputJson], [RUN, 'Completed', '{"attempt":2}']);
  assert.equal(await settledWithin(run, 100), PENDING);
  assert.equal(second.framesOf('AssignmentResult').length, 1);
  assert.equal(first.framesOf('AssignmentResult').length, 0);
  assert.equal(second.framesOf('RunEvent').length, 0);
});

test('a worker process killed mid-assignment and started again runs attempt 2 once', async (t) => {
  const fake = await welcoming(t);
  const script = childScript(`
    const worker = vornek.ControlPlaneWorker.connect(new vornek.ControlPlaneWorkerConfig(process.argv[1], 'edge'));
    // Nothing else keeps this process alive: the pending run must.
    worker.run(async (assignment, context) => {
      await context.emitEvent('started', { attempt: assignment.attempt });
      if (assignment.attempt === 1) await new Promise(() => {});
      return { attempt: assignment.attempt, input: assignment.inputJson.toString() };
    }).then(() => console.log('run resolved'), (error) => console.log('run rejected', error.message));
  `);
  const children = [];
  t.after(() => children.forEach((child) => child.kill('SIGKILL')));
  const startWorker = () => {
    const child = spawn(process.execPath, ['-e', script, fake.url], { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(child);
    child.stdout.setEncoding('utf8');
    child.output = '';
    child.stdout.on('data', (s) => { child.output += s; });
    child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    return child;
  };
  const input = '{"text":"héllo","n":[1, 2]}';

  const doomed = startWorker();
  const first = await fake.session(0, 15000);
  first.send(frames.assignment({ runId: RUN, input, attempt: 1 }));
  await first.frame('RunEvent', (e) => e.eventType === 'started', 10000);
  process.kill(doomed.pid, 'SIGKILL');
  assert.deepEqual(await doomed.exited, { code: null, signal: 'SIGKILL' });
  await first.gone();

  const restarted = startWorker();
  const second = await fake.session(1, 15000);
  second.send(frames.assignment({ runId: RUN, input, attempt: 2 }));
  const result = await second.frame('AssignmentResult', () => true, 10000);
  assert.equal(result.outcome, 'Completed');
  assert.deepEqual(JSON.parse(result.outputJson), { attempt: 2, input });
  second.send(frames.drain(false));
  assert.deepEqual(await restarted.exited, { code: 0, signal: null });
  assert.equal(restarted.output, 'run resolved\n');
  assert.equal(first.framesOf('AssignmentResult').length, 0);
  assert.equal(second.framesOf('AssignmentResult').length, 1);
});
