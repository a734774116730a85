'use strict';
// HttpPeerClient against a node:http fake peer: the bodies, paths and headers it sends, how it
// reads 2xx answers, and the texts of the answers it cannot use.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { testAddonPath } = require('./helpers');
const { Pacing } = require('./peer_helpers');

const { HttpPeerClient, PeerTransportError } = require(testAddonPath);

const KEY = '00112233-4455-6677-8899-aabbccddeeff';
const EMPTY = '{"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{}}';

// The fake peer answers every request with `reply` = {status, body}, when `pacing` lets it; it
// records each request.
let fake;
test.before(async () => {
  fake = { requests: [], reply: { status: 200, body: EMPTY }, pacing: new Pacing() };
  fake.server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      fake.requests.push({ method: req.method, url: req.url, rawHeaders: req.rawHeaders, body });
      fake.pacing.answer(() => {
        res.writeHead(fake.reply.status);
        res.end(fake.reply.body);
      });
    });
  });
  await new Promise((resolve) => fake.server.listen(0, '127.0.0.1', resolve));
  fake.base = `http://127.0.0.1:${fake.server.address().port}`;
});
test.after(() => fake.server.close());
test.beforeEach(() => {
  fake.requests = [];
  fake.reply = { status: 200, body: EMPTY };
  fake.pacing.reset();
});

const transport = (text) => (error) => error instanceof PeerTransportError &&
  (text instanceof RegExp ? text.test(error.message) : error.message === `gRPC transport error: ${text}`);

test('requests: compact JSON bodies, the call paths after the base, two headers in order', async () => {
  const client = HttpPeerClient.newHttp(`${fake.base}/base///`, 'node-a');
  const answer = await client.invokeSubWorkflow({ workflowName: 'w', stepIds: ['a', 'b'], input: { x: 1 } });
  assert.deepEqual(answer, { envelopeVersion: 1, stateJson: {}, remoteRefs: {} });
  fake.reply.body = '{"envelope_version":1,"payload":"abc"}';
  assert.deepEqual(await client.derefSessionRef({ envelopeVersion: 7, refUuid: `{${KEY.toUpperCase()}}` }),
    { envelopeVersion: 7, payload: Buffer.from('abc') });
  fake.reply.body = '[1,[97,98,99]]';
  assert.deepEqual((await client.derefSessionRef({ envelopeVersion: 1, refUuid: KEY })).payload, Buffer.from('abc'));
  fake.reply.body = '{"released":true,"envelope_version":3,"other":0}';
  assert.deepEqual(await client.releaseSessionRef({ envelopeVersion: 2, refUuid: KEY }), { envelopeVersion: 2, released: true });
  await HttpPeerClient.newHttp(fake.base, 'n').releaseSessionRef({ envelopeVersion: 1, refUuid: KEY });

  const ref = `{"envelope_version":1,"ref_uuid":"${KEY}"}`;
  assert.deepEqual(fake.requests.map(({ method, url, body }) => [method, url, body]), [
    ['POST', '/base/v1/peer/invoke_sub_workflow',
      '{"envelope_version":1,"workflow_name":"w","step_ids":["a","b"],"input_json":"{\\"x\\":1}","timeout_secs":null}'],
    ['POST', '/base/v1/peer/deref_session_ref', ref],
    ['POST', '/base/v1/peer/deref_session_ref', ref],
    ['POST', '/base/v1/peer/release_session_ref', ref],
    ['POST', '/v1/peer/release_session_ref', ref],
  ]);
  for (const { rawHeaders } of fake.requests) {
    const names = rawHeaders.filter((_, i) => i % 2 === 0).map((name) => name.toLowerCase());
    const at = names.indexOf('content-type');
    assert.deepEqual(rawHeaders.slice(2 * at, 2 * at + 4), ['Content-Type', 'application/json', 'X-Vornek-Peer-Node-Id',
      rawHeaders[2 * at + 3]]);
    assert.ok(['node-a', 'n'].includes(rawHeaders[2 * at + 3]));
    assert.equal(names.includes('authorization'), false);
  }
  fake.reply.body = EMPTY;
  await client.invokeSubWorkflow({ workflowName: 'w', stepIds: [], input: null, timeoutSecs: 300 });
  assert.match(fake.requests.at(-1).body, /"input_json":"null","timeout_secs":300}$/);
});

test('answers outside 2xx and 2xx answers that are not the record', async () => {
  const client = HttpPeerClient.newHttp(fake.base, 'node-a');
  const ref = { envelopeVersion: 1, refUuid: KEY };
  const invoke = () => client.invokeSubWorkflow({ workflowName: 'w', stepIds: [], input: null });
  const cases = [
    [{ status: 404, body: '{"error":"gone","code":1}' }, () => client.derefSessionRef(ref),
      'HTTP 404 from /v1/peer/deref_session_ref: gone'],
    [{ status: 500, body: 'it broke' }, invoke, 'HTTP 500 from /v1/peer/invoke_sub_workflow: it broke'],
    [{ status: 502, body: '' }, () => client.releaseSessionRef(ref), 'HTTP 502 from /v1/peer/release_session_ref: '],
    [{ status: 204, body: '' }, () => client.releaseSessionRef(ref), /^gRPC transport error: json deserialize: /],
    [{ status: 200, body: '{"envelope_version":1,"state_json":{"k":"1"},"result_json":null,"remote_refs":{}}' }, invoke,
      /^gRPC transport error: json deserialize: /],
    [{ status: 200, body: '{"envelope_version":1,"state_json":{},"remote_refs":{}}' }, invoke,
      /^gRPC transport error: json deserialize: missing field `result_json`/],
  ];
  for (const [reply, call, text] of cases) {
    fake.reply = reply;
    await assert.rejects(call(), transport(text), `${reply.status} ${reply.body}`);
  }
  fake.reply = { status: 200, body: '{"envelope_version":2,"state_json":{"k":[49]},"result_json":"[2]","remote_refs":' +
    `{"${KEY.toUpperCase()}":{"origin_node_id":"p","type_tag":"t","created_at_epoch_ms":5}},"error":"e"}` };
  assert.deepEqual(await invoke(), { envelopeVersion: 2, stateJson: { k: 1 },
    remoteRefs: { [KEY]: { originNodeId: 'p', typeTag: 't', createdAtEpochMs: 5 } }, result: [2], error: 'e' });

  // An answer is decoded up to 32 MiB (here a valid record led by spaces), and refused beyond.
  const padded = (size) => ' '.repeat(size - EMPTY.length) + EMPTY;
  fake.reply = { status: 200, body: padded(32 << 20) };
  assert.equal((await invoke()).envelopeVersion, 1);
  fake.reply = { status: 200, body: padded((32 << 20) + 1) };
  await assert.rejects(invoke(),
    transport('http transport: the answer from /v1/peer/invoke_sub_workflow is longer than 33554432 bytes'));

  // A large error body makes a bounded message.
  fake.reply = { status: 500, body: 'x'.repeat(1 << 20) };
  await assert.rejects(invoke(), (error) => {
    assert.equal(error.message, `gRPC transport error: HTTP 500 from /v1/peer/invoke_sub_workflow: ${'x'.repeat(4096)}` +
      ` ... [truncated ${(1 << 20) - 4096} bytes]`);
    return true;
  });
});

test('a node id that cannot be a header fails before anything is sent; so does a bad UUID', async () => {
  fake.requests = [];
  const client = HttpPeerClient.newHttp(fake.base, 'node\r\nX-Injected: 1');
  await assert.rejects(client.invokeSubWorkflow({ workflowName: 'w', stepIds: [], input: null }),
    transport(/^gRPC transport error: http transport: /));
  await assert.rejects(HttpPeerClient.newHttp(fake.base, 'n').derefSessionRef({ envelopeVersion: 1, refUuid: 'x' }),
    (error) => error.code === 'GenericFailure' && error.message.startsWith('invalid ref UUID: '));
  await assert.rejects(HttpPeerClient.newHttp('', 'n').releaseSessionRef({ envelopeVersion: 1, refUuid: KEY }),
    transport(/^gRPC transport error: http transport: /));
  assert.deepEqual(fake.requests, []);
  assert.throws(() => HttpPeerClient.newHttp(fake.base), { code: 'StringExpected' });
});

test('calls on one client go one at a time; on two clients they overlap', async () => {
  fake.pacing.delayMs = 150;
  const request = { workflowName: 'w', stepIds: [], input: null };
  const one = HttpPeerClient.newHttp(fake.base, 'a');
  await Promise.all([one.invokeSubWorkflow(request), one.invokeSubWorkflow(request)]);
  assert.equal(fake.pacing.overlapped, false);
  fake.pacing.gate = 2;
  await Promise.all([one.invokeSubWorkflow(request), HttpPeerClient.newHttp(fake.base, 'b').invokeSubWorkflow(request)]);
  assert.equal(fake.pacing.overlapped, true);
});
