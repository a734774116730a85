'use strict';
// ControlPlaneClient against a fake control plane on 127.0.0.1: what each call sends, how answers
// and failures read in JavaScript, the bearer header, the one-call-at-a-time rule of a client,
// and the run-event iterators.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const { addonPath, eventually, freePort } = require('./helpers');
const { startFakeControlPlane, codec, makeCertificates, serverTlsCredentials } = require('./fake_control_plane');

const { ControlPlaneClient, JsRunStatus } = require(addonPath);

// Every test sets the token it means; none inherits one from the environment.
delete process.env.VORNEK_PEER_TOKEN;

const RUN = '67e55044-10b1-426f-9247-bb680e5fe0c8';
const OTHER_RUN = '00112233-4455-6677-8899-aabbccddeeff';
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const textHex = (s) => hex(codec.text(s));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A fake answering every call as simply as its caller accepts, and a client connected to it.
async function connected(t, options) {
  const fake = await startFakeControlPlane();
  t.after(() => fake.kill());
  for (const method of ['SubmitWorkflow', 'CancelWorkflow', 'DescribeWorkflow']) {
    fake.scripts[method] = async () => codec.runInfo({ runId: RUN });
  }
  fake.scripts.ListWorkers = async () => codec.workers([]);
  fake.scripts.DrainWorker = async () => '';
  fake.scripts.RespondToInput = async () => '';
  fake.scripts.SubscribeAll = async (payload, stream) => stream.end();
  fake.scripts.SubscribeRunEvents = async (payload, stream) => stream.end();
  const client = await ControlPlaneClient.connect(fake.url, options);
  return { fake, client };
}

// A stream script that sends `events` (RunEventWire fields), then ends or fails with `status`.
const streaming = (events, status) => async (payload, stream) => {
  for (const event of events) stream.send(codec.runEvent(event));
  if (status) stream.fail(status);
  else stream.end();
};

const END = { value: undefined, done: true };

test('JsRunStatus holds each status under its own name, fixed and not enumerable', () => {
  const names = ['Pending', 'Running', 'Completed', 'Failed', 'Cancelled'];
  assert.deepEqual(Object.keys(JsRunStatus), []);
  assert.deepEqual(Object.getOwnPropertyNames(JsRunStatus), names);
  for (const name of names) {
    assert.equal(JsRunStatus[name], name);
    assert.equal(Reflect.set(JsRunStatus, name, 'x'), false);
    assert.equal(JsRunStatus[name], name);
  }
});

test('each call sends its record, byte for byte', async (t) => {
  const { fake, client } = await connected(t);
  const runIdRequest = `03 10${RUN.replace(/-/g, '')}`;
  const rows = [
    ['submit {w, null}', 'SubmitWorkflow', () => client.submitWorkflow({ workflowName: 'w', input: null }),
      `03 0177 00 ${textHex('null')} 00 00 00 00 00 00`],
    ['submit with every option', 'SubmitWorkflow', () => client.submitWorkflow({
      workflowName: 'wf', input: { b: 1, a: [true, 'x'] }, workflowVersion: 7, requiredTags: ['gpu', '', 'gpu'],
      idempotencyKey: '', deadlineMs: -5n, waitForWorker: true,
    }), `03 ${textHex('wf')} 0107 ${textHex('{"a":[true,"x"],"b":1}')} 03 ${textHex('gpu')} 00 ${textHex('gpu')}
      0100 0105 01 00 00`],
    ['submit, deadline 2^64 + 7', 'SubmitWorkflow',
      () => client.submitWorkflow({ workflowName: 'w', input: 1, deadlineMs: 2n ** 64n + 7n }),
      `03 0177 00 ${textHex('1')} 00 00 0107 00 00 00`],
    ['submit, deadline 0n and no tags', 'SubmitWorkflow',
      () => client.submitWorkflow({ workflowName: 'w', input: 1, deadlineMs: 0n, requiredTags: [] }),
      `03 0177 00 ${textHex('1')} 00 00 0100 00 00 00`],
    ['cancel, hyphenated', 'CancelWorkflow', () => client.cancelWorkflow(RUN), runIdRequest],
    ['describe, 32 digits', 'DescribeWorkflow', () => client.describeWorkflow(RUN.replace(/-/g, '').toUpperCase()),
      runIdRequest],
    ['describe, braced', 'DescribeWorkflow', () => client.describeWorkflow(`{${RUN}}`), runIdRequest],
    ['describe, urn', 'DescribeWorkflow', () => client.describeWorkflow(`urn:uuid:${RUN}`), runIdRequest],
    ['drain at once', 'DrainWorker', () => client.drainWorker('node-a', true), `03 ${textHex('node-a')} 01`],
    ['drain when idle', 'DrainWorker', () => client.drainWorker('', false), '03 00 00'],
    ['respond', 'RespondToInput', () => client.respondToInput(RUN, 'req-1', { x: [1, 2] }),
      `${runIdRequest} ${textHex('req-1')} ${textHex('{"x":[1,2]}')}`],
    ['respond with null', 'RespondToInput', () => client.respondToInput(RUN, '', null),
      `${runIdRequest} 00 ${textHex('null')}`],
    ['listWorkers', 'ListWorkers', () => client.listWorkers(), '03'],
    ['subscribeAll()', 'SubscribeAll', () => client.subscribeAll().next(), '03 00'],
    ['subscribeAll(null)', 'SubscribeAll', () => client.subscribeAll(null).next(), '03 00'],
    ['subscribeAll({})', 'SubscribeAll', () => client.subscribeAll({}).next(), '03 00'],
    ['subscribeAll with tags', 'SubscribeAll', () => client.subscribeAll({ requiredTags: ['gpu', 'eu'] }).next(),
      `03 02 ${textHex('gpu')} ${textHex('eu')}`],
    ['subscribeRunEvents', 'SubscribeRunEvents', () => client.subscribeRunEvents(RUN).next(), runIdRequest],
  ];
  for (const [name, method, call, expected] of rows) {
    const before = fake.calls.length;
    await call();
    assert.equal(fake.calls.length, before + 1, name);
    const sent = fake.calls[before];
    assert.equal(sent.method, method, name);
    assert.equal(hex(sent.payload), expected.replace(/\s/g, ''), name);
  }
});

test('a run reads with the keys its answer holds, in their order', async (t) => {
  const { fake, client } = await connected(t);
  const answer = (fields) => {
    fake.scripts.DescribeWorkflow = async () => codec.runInfo({ runId: RUN, ...fields });
    return client.describeWorkflow(RUN);
  };

  const full = await answer({
    status: 'Completed', startedAtMs: 2n ** 64n - 1n, completedAtMs: 5, assignedTo: 'edge-1',
    lastEventAtMs: 2n ** 53n + 1n, output: '{"b":1,"a":{"d":null,"c":2}}', error: 'boom', trailing: 'ignored',
  });
  assert.deepEqual(Object.keys(full),
    ['runId', 'status', 'startedAtMs', 'completedAtMs', 'assignedTo', 'lastEventAtMs', 'output', 'error']);
  assert.deepEqual(full, {
    runId: RUN, status: 'Completed', startedAtMs: 2n ** 64n - 1n, completedAtMs: 5n, assignedTo: 'edge-1',
    lastEventAtMs: 2n ** 53n + 1n, output: { a: { c: 2, d: null }, b: 1 }, error: 'boom',
  });
  assert.deepEqual(Object.keys(full.output), ['a', 'b']);

  const bare = await answer({ status: 'Pending', envelope: 9 });
  assert.deepEqual(bare, { runId: RUN, status: 'Pending', startedAtMs: 0n });
  for (const [output, value] of [['null', null], [' 42 ', 42], ['"text"', 'text']]) {
    assert.deepEqual((await answer({ output })).output, value, output);
  }
  for (const [index, status] of ['Pending', 'Running', 'Completed', 'Failed', 'Cancelled'].entries()) {
    assert.equal((await answer({ status: index })).status, status);
  }
  // The run id as the control plane sent it, whatever form the caller used.
  assert.equal((await client.describeWorkflow(`{${RUN.toUpperCase()}}`)).runId, RUN);

  await assert.rejects(answer({ status: 5 }), { code: 'GenericFailure', message: /^compact decode failed: / });
  await assert.rejects(answer({ output: '{' }), { code: 'GenericFailure', message: /^serialization error: / });
  fake.scripts.DescribeWorkflow = async () => '';
  await assert.rejects(client.describeWorkflow(RUN), { message: /^compact decode failed: / });
  // The answers of drain and respond are not read.
  fake.scripts.DrainWorker = async () => 'ff';
  fake.scripts.RespondToInput = async () => 'ff';
  assert.equal(await client.drainWorker('n', true), undefined);
  assert.equal(await client.respondToInput(RUN, 'r', 1), undefined);
});

test('listWorkers gives each worker its five keys, in the order of the answer', async (t) => {
  const { fake, client } = await connected(t);
  assert.deepEqual(await client.listWorkers(), []);
  fake.scripts.ListWorkers = async () => codec.workers([
    {
      nodeId: 'gpu-1', capabilities: [{ kind: 'llm', version: 2 }, { kind: 'embed', version: 0 }],
      tags: { region: 'eu', class: 'a100' }, admission: { vramBudget: 80000 }, inFlight: 3,
      load: { headroom: 0.5, reservedSet: ['r1'], vramReservedMb: 100, reservedTotal: 1 }, connectedAtMs: 2n ** 53n + 3n,
    },
    { nodeId: 'cpu-1', admission: 'reactive' },
  ]);
  const workers = await client.listWorkers();
  assert.deepEqual(workers, [
    {
      nodeId: 'gpu-1', capabilities: [{ kind: 'llm', version: 2 }, { kind: 'embed', version: 0 }],
      tags: { class: 'a100', region: 'eu' }, inFlight: 3, connectedAtMs: 2n ** 53n + 3n,
    },
    { nodeId: 'cpu-1', capabilities: [], tags: {}, inFlight: 0, connectedAtMs: 0n },
  ]);
  assert.deepEqual(Object.keys(workers[0]), ['nodeId', 'capabilities', 'tags', 'inFlight', 'connectedAtMs']);
  assert.deepEqual(Object.keys(workers[0].capabilities[0]), ['kind', 'version']);
});

test('a failed call reads as its kind says: the typed calls plainly, the others tagged', async (t) => {
  const { fake, client } = await connected(t);
  const notFound = { code: grpc.status.NOT_FOUND, details: 'no such run' };
  for (const method of ['SubmitWorkflow', 'CancelWorkflow', 'DescribeWorkflow', 'ListWorkers', 'DrainWorker',
    'RespondToInput']) {
    fake.scripts[method] = async () => notFound;
  }
  fake.scripts.SubscribeAll = fake.scripts.SubscribeRunEvents = async (payload, stream) => stream.fail(notFound);
  const typed = { code: 'GenericFailure', message: 'control-plane RPC failed (code=NotFound): no such run' };
  const tagged = { code: 'GenericFailure', message: /^\[ControlPlaneTransportError\] gRPC transport error: .*no such run/ };
  const rows = [
    ['submitWorkflow', () => client.submitWorkflow({ workflowName: 'w', input: 1 }), typed],
    ['cancelWorkflow', () => client.cancelWorkflow(RUN), typed],
    ['describeWorkflow', () => client.describeWorkflow(RUN), typed],
    ['listWorkers', () => client.listWorkers(), typed],
    ['subscribeRunEvents', () => client.subscribeRunEvents(RUN).next(), typed],
    ['drainWorker', () => client.drainWorker('n', false), tagged],
    ['respondToInput', () => client.respondToInput(RUN, 'r', 1), tagged],
    ['subscribeAll', () => client.subscribeAll().next(), tagged],
  ];
  for (const [name, call, expected] of rows) {
    const error = await call().then(() => assert.fail(`${name} resolved`), (e) => e);
    assert.equal(Object.getPrototypeOf(error), Error.prototype, name);
    assert.equal(error.code, expected.code, name);
    if (typeof expected.message === 'string') assert.equal(error.message, expected.message, name);
    else assert.match(error.message, expected.message, name);
  }
  // Nothing of a failed call stays behind: the client goes on.
  fake.scripts.DescribeWorkflow = async () => codec.runInfo({ runId: RUN });
  assert.equal((await client.describeWorkflow(RUN)).runId, RUN);
});

test('a run id that does not parse is refused before anything is sent', async (t) => {
  const { fake, client } = await connected(t);
  const invalid = { code: 'GenericFailure', message: /^invalid run id `not-a-uuid`: ./ };
  assert.throws(() => client.subscribeRunEvents('not-a-uuid'), invalid);
  await assert.rejects(client.cancelWorkflow('not-a-uuid'), invalid);
  await assert.rejects(client.describeWorkflow('not-a-uuid'), invalid);
  await assert.rejects(client.respondToInput('not-a-uuid', 'r', 1), invalid);
  await assert.rejects(client.describeWorkflow(`${RUN}0`), { message: new RegExp(`^invalid run id \`${RUN}0\`: `) });
  assert.deepEqual(fake.calls, []);
});

test('arguments that do not convert throw before a promise exists', async (t) => {
  const { fake, client } = await connected(t);
  const url = fake.url;
  const rows = [
    ['endpoint not a string', () => ControlPlaneClient.connect(42),
      { code: 'StringExpected', message: 'Failed to convert JavaScript value `Number 42 ` into rust type `String`' }],
    ['mtls without ca', () => ControlPlaneClient.connect(url, { mtls: { cert: 'c', key: 'k' } }),
      { code: 'InvalidArg', message: 'Missing field `ca` on JsClientConnectOptions.mtls' }],
    ['mtls cert null', () => ControlPlaneClient.connect(url, { mtls: { cert: null, key: 'k', ca: 'a' } }),
      { code: 'StringExpected', message: /^Failed to convert .* on JsMtlsOptions\.cert on JsClientConnectOptions\.mtls$/ }],
    ['mtls null', () => ControlPlaneClient.connect(url, { mtls: null }),
      { message: 'Failed to get property with field `cert` on JsMtlsOptions.cert on JsClientConnectOptions.mtls' }],
    ['bearerToken null', () => ControlPlaneClient.connect(url, { bearerToken: null }),
      { code: 'StringExpected', message: / on JsClientConnectOptions\.bearerToken$/ }],
    ['submit without options', () => client.submitWorkflow(),
      { message: 'Failed to get property with field `workflowName` on JsSubmitWorkflowOptions.workflowName' }],
    ['submit without input', () => client.submitWorkflow({ workflowName: 'w' }),
      { code: 'InvalidArg', message: 'Missing field `input`' }],
    ['submit without name', () => client.submitWorkflow({ input: 1 }),
      { code: 'InvalidArg', message: 'Missing field `workflowName`' }],
    ['workflowVersion null', () => client.submitWorkflow({ workflowName: 'w', input: 1, workflowVersion: null }),
      { code: 'NumberExpected', message: / on JsSubmitWorkflowOptions\.workflowVersion$/ }],
    ['deadlineMs a number', () => client.submitWorkflow({ workflowName: 'w', input: 1, deadlineMs: 5 }),
      { code: 'BigintExpected', message: / on JsSubmitWorkflowOptions\.deadlineMs$/ }],
    ['requiredTags a string', () => client.submitWorkflow({ workflowName: 'w', input: 1, requiredTags: 'gpu' }),
      { code: 'ArrayExpected', message: 'Failed to get Array length on JsSubmitWorkflowOptions.requiredTags' }],
    ['waitForWorker a string', () => client.submitWorkflow({ workflowName: 'w', input: 1, waitForWorker: 'yes' }),
      { code: 'BooleanExpected', message: / on JsSubmitWorkflowOptions\.waitForWorker$/ }],
    ['input undefined in an array', () => client.submitWorkflow({ workflowName: 'w', input: [undefined] }),
      { code: 'InvalidArg', message: / on JsSubmitWorkflowOptions\.input$/ }],
    ['describe a number', () => client.describeWorkflow(5), { code: 'StringExpected' }],
    ['drain without immediate', () => client.drainWorker('n'), { code: 'BooleanExpected' }],
    ['drain a number', () => client.drainWorker(5, true), { code: 'StringExpected' }],
    ['respond with undefined', () => client.respondToInput(RUN, 'r', undefined),
      { code: 'InvalidArg', message: 'undefined cannot be represented as a JsonValue' }],
    ['requiredTags null', () => client.subscribeAll({ requiredTags: null }),
      { code: 'ArrayExpected', message: 'Failed to get Array length on JsSubscribeAllOptions.requiredTags' }],
    // Methods carry their class's signature: the engine refuses other receivers before the call.
    ['another receiver', () => ControlPlaneClient.prototype.describeWorkflow.call({}, RUN),
      { name: 'TypeError', message: 'Illegal invocation' }],
  ];
  for (const [name, call, expected] of rows) assert.throws(call, expected, name);
  assert.deepEqual(fake.calls, []);
});

test('connect rejects where no client can be had', async (t) => {
  // A port that takes connections and drops them: nothing there speaks gRPC.
  const dropping = net.createServer((socket) => socket.destroy());
  await new Promise((resolve) => dropping.listen(0, '127.0.0.1', resolve));
  t.after(() => dropping.close());
  const dead = await freePort();
  const rows = [
    ['not a uri', () => ControlPlaneClient.connect('not a uri'),
      '[ControlPlaneTransportError] gRPC transport error: invalid endpoint URI: invalid URI'],
    ['nothing listening', () => ControlPlaneClient.connect(`http://127.0.0.1:${dead}`),
      '[ControlPlaneTransportError] gRPC transport error: connect: transport error'],
    ['nobody answering', () => ControlPlaneClient.connect(`http://127.0.0.1:${dropping.address().port}`),
      '[ControlPlaneTransportError] gRPC transport error: connect: transport error'],
    ['https without TLS files', () => ControlPlaneClient.connect(`https://127.0.0.1:${dropping.address().port}`),
      '[ControlPlaneTransportError] gRPC transport error: connect: transport error'],
  ];
  for (const [name, call, message] of rows) {
    await assert.rejects(call(), { code: 'GenericFailure', message }, name);
  }
  const missing = path.join(os.tmpdir(), `vornek-missing-${process.pid}.pem`);
  await assert.rejects(ControlPlaneClient.connect('http://127.0.0.1:1', { mtls: { cert: missing, key: missing, ca: missing } }),
    { message: `[ControlPlaneTlsError] TLS configuration error: TLS configuration error: failed to read client cert ${missing}: No such file or directory (os error 2)` });
});

test('mutual TLS: the client presents its certificate and trusts only the CA it was given', async (t) => {
  const { dir, file } = makeCertificates();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fake = await startFakeControlPlane({ credentials: serverTlsCredentials(file) });
  t.after(() => fake.kill());
  fake.scripts.ListWorkers = async () => codec.workers([{ nodeId: 'tls' }]);
  const mtls = (ca) => ({ mtls: { cert: file('client.pem'), key: file('client.key'), ca: file(ca) } });

  for (const scheme of ['https', 'http']) {
    const client = await ControlPlaneClient.connect(`${scheme}://127.0.0.1:${fake.port}`, mtls('ca.pem'));
    assert.equal((await client.listWorkers())[0].nodeId, 'tls', scheme);
  }
  await assert.rejects(ControlPlaneClient.connect(`https://127.0.0.1:${fake.port}`, mtls('other-ca.pem')),
    { message: '[ControlPlaneTransportError] gRPC transport error: connect: transport error' });
  await assert.rejects(ControlPlaneClient.connect(`https://127.0.0.1:${fake.port}`,
    { mtls: { cert: file('client.pem'), key: file('missing.key'), ca: file('ca.pem') } }),
  { message: new RegExp(`^\\[ControlPlaneTlsError\\] TLS configuration error: TLS configuration error: failed to read client key ${file('missing.key').replace(/[.]/g, '\\.')}: `) });
});

test('the bearer header: the token given, else VORNEK_PEER_TOKEN as it is at each call', async (t) => {
  t.after(() => delete process.env.VORNEK_PEER_TOKEN);
  const { fake, client } = await connected(t);
  const lastAuthorization = () => fake.calls.at(-1).authorization;

  await client.listWorkers();
  assert.equal(lastAuthorization(), undefined);
  process.env.VORNEK_PEER_TOKEN = '';
  await client.listWorkers();
  assert.equal(lastAuthorization(), undefined);
  process.env.VORNEK_PEER_TOKEN = 'from-env';
  await client.describeWorkflow(RUN);
  assert.deepEqual(lastAuthorization(), ['Bearer from-env']);
  process.env.VORNEK_PEER_TOKEN = 'changed';
  await client.drainWorker('n', true);
  assert.deepEqual(lastAuthorization(), ['Bearer changed']);
  await client.subscribeAll().next();
  assert.deepEqual(lastAuthorization(), ['Bearer changed']);

  // A token given to connect wins, an empty one too: the environment is not read for it. (The
  // "Bearer " of the empty one never shows at the fake: Node's HTTP/2 drops a header value that
  // ends in a blank, as RFC 9113 has it. What shows is that the environment's token is not sent.)
  const explicit = await ControlPlaneClient.connect(fake.url, { bearerToken: 'given' });
  await explicit.listWorkers();
  assert.deepEqual(lastAuthorization(), ['Bearer given']);
  const empty = await ControlPlaneClient.connect(fake.url, { bearerToken: '' });
  await empty.respondToInput(RUN, 'r', 1);
  assert.equal(lastAuthorization(), undefined);
  delete process.env.VORNEK_PEER_TOKEN;

  // A value gRPC cannot carry fails each call as its kind reads, before anything is sent. A tab
  // is among them: gRPC takes one in a header value for API misuse and aborts the process.
  for (const token of ['line\nfeed', 'tab\there', 'del\x7f']) {
    const bad = await ControlPlaneClient.connect(fake.url, { bearerToken: token });
    const sent = fake.calls.length;
    const typed = { code: 'GenericFailure', message: 'invalid bearer header: failed to parse metadata value' };
    const tagged = {
      code: 'GenericFailure',
      message: '[ControlPlaneUnauthenticatedError] unauthenticated: invalid bearer header: failed to parse metadata value',
    };
    await assert.rejects(bad.submitWorkflow({ workflowName: 'w', input: 1 }), typed);
    await assert.rejects(bad.describeWorkflow(RUN), typed);
    await assert.rejects(bad.listWorkers(), typed);
    await assert.rejects(bad.subscribeRunEvents(RUN).next(), typed);
    await assert.rejects(bad.drainWorker('n', true), tagged);
    await assert.rejects(bad.respondToInput(RUN, 'r', 1), tagged);
    await assert.rejects(bad.subscribeAll().next(), tagged);
    assert.equal(fake.calls.length, sent, JSON.stringify(token));
  }
});

test('the calls of one client reach the control plane one at a time; two clients overlap', async (t) => {
  const { fake, client } = await connected(t);
  // Each call waits for a second one to arrive, for `ms` at most.
  const waitingForSecond = (ms) => async () => {
    for (let waited = 0; fake.inFlight < 2 && waited < ms; waited += 10) await sleep(10);
    return codec.runInfo({ runId: RUN });
  };
  fake.scripts.DescribeWorkflow = waitingForSecond(300);
  await Promise.all([client.describeWorkflow(RUN), client.describeWorkflow(RUN)]);
  assert.equal(fake.maxInFlight, 1);
  assert.deepEqual(fake.order, ['enter DescribeWorkflow', 'leave DescribeWorkflow', 'enter DescribeWorkflow',
    'leave DescribeWorkflow']);

  const second = await ControlPlaneClient.connect(fake.url);
  fake.scripts.DescribeWorkflow = waitingForSecond(5000);
  await Promise.all([client.describeWorkflow(RUN), second.describeWorkflow(RUN)]);
  assert.equal(fake.maxInFlight, 2);

  // An open subscription holds nothing while it waits for events.
  let opened;
  const open = new Promise((resolve) => {
    fake.scripts.SubscribeAll = async (payload, stream) => {
      stream.open();
      opened = stream;
      resolve();
    };
  });
  const events = client.subscribeAll();
  const pending = events.next();
  await open;
  fake.scripts.DescribeWorkflow = async () => codec.runInfo({ runId: RUN });
  assert.equal((await client.describeWorkflow(RUN)).runId, RUN);
  opened.end();
  assert.deepEqual(await pending, END);
});

test('a subscription opens at its first next() and hands out events in order, then the end', async (t) => {
  const { fake, client } = await connected(t);
  const events = [
    { runId: RUN, eventType: 'step.started', data: '{"b":1,"a":2}', timestampMs: 1 },
    { runId: OTHER_RUN, eventType: 'run.done', data: ' null ', timestampMs: 2n ** 53n + 1n },
  ];
  fake.scripts.SubscribeAll = streaming(events);
  fake.scripts.SubscribeRunEvents = streaming(events.slice(0, 1));

  const all = client.subscribeAll({ requiredTags: ['gpu'] });
  assert.deepEqual(Reflect.ownKeys(all), ['next', 'return', Symbol.asyncIterator]);
  assert.equal(all[Symbol.asyncIterator](), all);
  await sleep(100);
  assert.deepEqual(fake.calls, []);

  const first = await all.next();
  assert.deepEqual(Object.keys(first), ['value', 'done']);
  assert.deepEqual(Object.keys(first.value), ['runId', 'eventType', 'data', 'timestampMs']);
  assert.deepEqual(first, { value: { runId: RUN, eventType: 'step.started', data: { a: 2, b: 1 }, timestampMs: 1n }, done: false });
  assert.deepEqual(await all.next(),
    { value: { runId: OTHER_RUN, eventType: 'run.done', data: null, timestampMs: 2n ** 53n + 1n }, done: false });
  assert.deepEqual(await all.next(), END);
  assert.deepEqual(await all.next(), END);

  const seen = [];
  for await (const event of client.subscribeRunEvents(RUN.replace(/-/g, ''))) seen.push(event.runId);
  assert.deepEqual(seen, [RUN]);
});

test('a subscription ends at its first failure', async (t) => {
  const { fake, client } = await connected(t);
  const event = { runId: RUN, eventType: 'e', data: '1', timestampMs: 1 };
  const rows = [
    ['status mid-stream', streaming([event], { code: grpc.status.UNAVAILABLE, details: 'gone' }),
      'control-plane RPC failed (code=Unavailable): gone'],
    ['payload not JSON', streaming([event, { ...event, data: '{' }, event]), /^serialization error: /],
    ['record that does not read', async (payload, stream) => {
      stream.send(codec.runEvent(event));
      stream.send('0310');
      stream.send(codec.runEvent(event));
      stream.end();
    }, /^compact decode of RunEventWire: /],
  ];
  for (const [name, script, message] of rows) {
    fake.scripts.SubscribeAll = script;
    const events = client.subscribeAll();
    assert.equal((await events.next()).done, false, name);
    await assert.rejects(events.next(), { code: 'GenericFailure', message }, name);
    assert.deepEqual(await events.next(), END, name);
    assert.deepEqual(await events.next(), END, name);
  }

  // A control plane that went away: the first next() rejects, the next ones end.
  fake.kill();
  for (const events of [client.subscribeAll(), client.subscribeRunEvents(RUN)]) {
    await assert.rejects(events.next(), { code: 'GenericFailure', message: /Service was not ready|transport error|Unavailable/ });
    assert.deepEqual(await events.next(), END);
  }
});

test('leaving a for-await loop early cancels the call at the control plane', async (t) => {
  const { fake, client } = await connected(t);
  // Events keep coming until the client goes away.
  for (const method of ['SubscribeAll', 'SubscribeRunEvents']) {
    fake.scripts[method] = async (payload, stream) => {
      let n = 0;
      const timer = setInterval(() => stream.send(codec.runEvent({ runId: RUN, eventType: 'tick', data: String(n++) })), 5);
      stream.call.on('cancelled', () => clearInterval(timer));
    };
  }
  for (const [method, subscribe] of [['SubscribeAll', () => client.subscribeAll()],
    ['SubscribeRunEvents', () => client.subscribeRunEvents(RUN)]]) {
    const events = subscribe();
    const seen = [];
    for await (const event of events) {
      seen.push(event.data);
      if (seen.length === 3) break;
    }
    const left = Date.now();
    assert.deepEqual(seen, [0, 1, 2]);
    for (let waited = 0; !fake.cancelled.some((c) => c.method === method); waited += 10) {
      assert.ok(waited < 1000, `${method} not cancelled within 1 s`);
      await sleep(10);
    }
    assert.ok(fake.cancelled.find((c) => c.method === method).at - left < 1000);
    assert.deepEqual(await events.next(), END);
  }
});

test('a subscription left unopened sends nothing; one let go of is cancelled when collected', async (t) => {
  const { fake, client } = await connected(t);
  const unopened = client.subscribeAll();
  assert.deepEqual(await unopened.return(), END);
  assert.deepEqual(await unopened.next(), END);
  assert.deepEqual(fake.calls, []);

  fake.scripts.SubscribeAll = async (payload, stream) => stream.send(codec.runEvent({ runId: RUN, eventType: 'e', data: '1' }));
  await (async () => {
    const dropped = client.subscribeAll();
    assert.equal((await dropped.next()).value.data, 1);
  })();
  await eventually(() => fake.cancelled.some((c) => c.method === 'SubscribeAll'));
});

test('next() calls made together are answered in call order, each with its own event', async (t) => {
  const { fake, client } = await connected(t);
  const events = [1, 2, 3, 4].map((n) => ({ runId: RUN, eventType: 'e', data: String(n), timestampMs: n }));
  fake.scripts.SubscribeAll = streaming(events);
  const iterator = client.subscribeAll();
  // Fresh: the first call opens the stream, the second waits for it.
  const fresh = await Promise.all([iterator.next(), iterator.next()]);
  assert.deepEqual(fresh.map((step) => step.value.data), [1, 2]);
  // Open: two more, then two past the end.
  const open = await Promise.all([iterator.next(), iterator.next(), iterator.next(), iterator.next()]);
  assert.deepEqual(open.map((step) => (step.done ? 'end' : step.value.data)), [3, 4, 'end', 'end']);
  assert.equal(fake.callsOf('SubscribeAll').length, 1);
});
