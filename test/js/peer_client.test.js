'use strict';
// VornekPeerClient: what it sends and how it reads answers, against a fake peer made with
// @grpc/grpc-js (messages written by hand), and a round trip with a real VornekPeerServer.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath, freePort } = require('./helpers');
const { encode, message, payloadOf, startPeerServer, Pacing, varint, grpc } = require('./peer_helpers');

const addon = require(testAddonPath);
const { VornekPeerClient, PeerEncodeError, PeerTransportError, VornekError } = addon;

const KEY = '00112233-4455-6677-8899-aabbccddeeff';
const KEY_BYTES = [...Buffer.from(KEY.replace(/-/g, ''), 'hex')];
const METHODS = ['InvokeSubWorkflow', 'DerefSessionRef', 'ReleaseSessionRef'];

// A fake peer: each method answers with what `answers[method](payload)` gives (bytes, or an
// object {code, details} for a status), when `pacing` lets it; every request's payload is
// recorded.
async function fakePeer() {
  const peer = { received: [], answers: {}, pacing: new Pacing() };
  const server = new grpc.Server();
  const definition = {};
  const handlers = {};
  for (const method of METHODS) {
    definition[method] = {
      path: `/vornek.peer.v1.VornekPeer/${method}`, requestStream: false, responseStream: false,
      requestSerialize: message, requestDeserialize: payloadOf, responseSerialize: message, responseDeserialize: payloadOf,
    };
    handlers[method] = (call, callback) => {
      peer.received.push([method, call.request]);
      peer.pacing.answer(() => {
        const answer = peer.answers[method](call.request);
        if (Buffer.isBuffer(answer)) callback(null, answer);
        else callback(answer);
      });
    };
  }
  server.addService(definition, handlers);
  peer.port = await new Promise((resolve, reject) =>
    server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (e, port) => (e ? reject(e) : resolve(port))));
  peer.url = `http://127.0.0.1:${peer.port}`;
  peer.close = () => server.forceShutdown();
  return peer;
}

const emptyAnswer = (version = 1) => Buffer.concat([varint(version), Buffer.from([0, 0, 0, 0])]);

let peer;
test.before(async () => {
  peer = await fakePeer();
});
test.after(() => peer.close());
test.beforeEach(() => {
  peer.received = [];
  peer.pacing.reset();
  peer.answers = {
    InvokeSubWorkflow: () => emptyAnswer(),
    DerefSessionRef: () => Buffer.from([1, 2, 7, 8]),
    ReleaseSessionRef: () => Buffer.from([1, 1]),
  };
});

test('the requests are the compact records; deref and release echo the caller\'s version', async () => {
  const client = await VornekPeerClient.connect(peer.url, 'node-a');
  const braced = `{${KEY.toUpperCase()}}`;
  assert.deepEqual(await client.derefSessionRef({ envelopeVersion: 7, refUuid: braced }),
    { envelopeVersion: 7, payload: Buffer.from([7, 8]) });
  assert.deepEqual(await client.releaseSessionRef({ envelopeVersion: 7, refUuid: braced }),
    { envelopeVersion: 7, released: true });
  peer.answers.InvokeSubWorkflow = () => emptyAnswer(7);
  const answer = await client.invokeSubWorkflow({ workflowName: 'w', stepIds: ['a', 'b'], input: { x: 1 }, timeoutSecs: 300 });
  assert.deepEqual(Object.keys(answer), ['envelopeVersion', 'stateJson', 'remoteRefs']);
  assert.deepEqual(answer, { envelopeVersion: 7, stateJson: {}, remoteRefs: {} });
  await client.invokeSubWorkflow({ workflowName: 'w', stepIds: [], input: null });

  const refRequest = Buffer.from([1, 0x10, ...KEY_BYTES]);
  assert.deepEqual(peer.received, [
    ['DerefSessionRef', refRequest],
    ['ReleaseSessionRef', refRequest],
    ['InvokeSubWorkflow', encode.invoke({ name: 'w', steps: ['a', 'b'], input: '{"x":1}', timeout: 300 })],
    ['InvokeSubWorkflow', encode.invoke({ name: 'w', steps: [], input: 'null' })],
  ]);
});

test('answers that do not decode, statuses and answers JavaScript cannot take', async () => {
  const client = await VornekPeerClient.connect(peer.url, 'node-a');
  const ref = { envelopeVersion: 1, refUuid: KEY };
  const encodeError = (text) => (error) => error instanceof PeerEncodeError && error instanceof VornekError &&
    error.message === `compact encoding failed: ${text}`;
  peer.answers.ReleaseSessionRef = () => Buffer.from([1, 2]);
  await assert.rejects(client.releaseSessionRef(ref), encodeError("Found a bool that wasn't 0 or 1"));
  peer.answers.ReleaseSessionRef = () => Buffer.from([1, 0, 9]);
  assert.equal((await client.releaseSessionRef(ref)).released, false);
  peer.answers.DerefSessionRef = () => Buffer.from([1, 5, 1]);
  await assert.rejects(client.derefSessionRef(ref), encodeError('Hit the end of buffer, expected more data'));
  peer.answers.InvokeSubWorkflow = () => Buffer.alloc(0);
  const request = { workflowName: 'w', stepIds: [], input: null };
  await assert.rejects(client.invokeSubWorkflow(request), encodeError('Hit the end of buffer, expected more data'));

  peer.answers.DerefSessionRef = () => ({ code: grpc.status.NOT_FOUND, details: 'session ref "x" not found' });
  await assert.rejects(client.derefSessionRef(ref), (error) => error instanceof PeerTransportError &&
    error.message === 'gRPC transport error: code: \'Some requested entity was not found\', message: "session ref \\"x\\" not found"');

  // A state value that is no JSON document: the result is not delivered either.
  peer.answers.InvokeSubWorkflow = () => Buffer.concat([varint(1), varint(1), varint(1), Buffer.from('k'),
    varint(2), Buffer.from('1 '), Buffer.from([1]), varint(1), Buffer.from('2'), Buffer.from([0, 0])]);
  assert.deepEqual((await client.invokeSubWorkflow(request)).stateJson, { k: 1 });
  peer.answers.InvokeSubWorkflow = () => Buffer.concat([varint(1), varint(1), varint(1), Buffer.from('k'),
    varint(3), Buffer.from('1 2'), Buffer.from([1]), varint(1), Buffer.from('2'), Buffer.from([0, 0])]);
  await assert.rejects(client.invokeSubWorkflow(request),
    (error) => error.code === 'GenericFailure' && error.message.startsWith('response decode failed: '));

  peer.received = [];
  await assert.rejects(client.derefSessionRef({ envelopeVersion: 1, refUuid: 'not-a-uuid' }),
    (error) => error.code === 'GenericFailure' && error.message.startsWith('invalid ref UUID: '));
  assert.deepEqual(peer.received, []);
  assert.throws(() => client.releaseSessionRef({ envelopeVersion: 1 }), { message: 'Missing field `refUuid`' });
});

test('connect fails before or at connecting', async () => {
  const deadPort = await freePort();
  const cases = [
    // An authority that gRPC would read as a target of its own scheme ("ipv4:", "unix:") names
    // no host and port, and must not reach the peer that the rest of it names.
    [`http://ipv4:127.0.0.1:${peer.port}`, 'gRPC transport error: transport error'],
    ['', 'gRPC transport error: invalid URI'],
    ['http://127.0.0.1: 1', 'gRPC transport error: invalid URI'],
    [`http://127.0.0.1:${deadPort}`, 'gRPC transport error: transport error'],
    [`https://127.0.0.1:${peer.port}`, 'gRPC transport error: transport error'],
    [`127.0.0.1:${peer.port}`, 'gRPC transport error: transport error'],
  ];
  for (const [endpoint, text] of cases) {
    await assert.rejects(VornekPeerClient.connect(endpoint, 'node-a'),
      (error) => error instanceof PeerTransportError && error.message === text, endpoint);
  }
  assert.throws(() => VornekPeerClient.connect(peer.url, 1), { code: 'StringExpected' });
  class Sub extends VornekPeerClient {}
  assert.ok(await Sub.connect(peer.url, '') instanceof Sub);
});

test('calls on one client go one at a time; on two clients they overlap', async () => {
  peer.pacing.delayMs = 150;
  const request = { workflowName: 'w', stepIds: [], input: null };
  const one = await VornekPeerClient.connect(peer.url, 'node-a');
  await Promise.all([one.invokeSubWorkflow(request), one.invokeSubWorkflow(request)]);
  assert.equal(peer.pacing.overlapped, false);
  const two = await VornekPeerClient.connect(peer.url, 'node-a');
  peer.pacing.gate = 2;
  await Promise.all([one.invokeSubWorkflow(request), two.invokeSubWorkflow(request)]);
  assert.equal(peer.pacing.overlapped, true);
});

test('a round trip with a serving VornekPeerServer', async (t) => {
  const server = await startPeerServer();
  t.after(() => server.stop());
  const client = await VornekPeerClient.connect(`http://127.0.0.1:${server.port}`, 'node-a');
  const echoed = await client.invokeSubWorkflow({ workflowName: 'w', stepIds: ['peer-test::echo'], input: { a: [1] } });
  assert.deepEqual(echoed, { envelopeVersion: 1, stateJson: {}, remoteRefs: {}, result: { a: [1] } });
  const kept = await client.invokeSubWorkflow({ workflowName: 'w', stepIds: ['peer-test::keep'], input: { tag: 't', data: 'xy' } });
  const key = kept.result.key;
  assert.deepEqual(Object.keys(kept.remoteRefs), [key]);
  assert.deepEqual(Object.keys(kept.remoteRefs[key]), ['originNodeId', 'typeTag', 'createdAtEpochMs']);
  assert.equal(kept.remoteRefs[key].originNodeId, 'node-b');
  assert.deepEqual((await client.derefSessionRef({ envelopeVersion: 1, refUuid: key })).payload,
    Buffer.from([0, 0, 0, 1, 0x74, 0x78, 0x79]));
  await assert.rejects(client.invokeSubWorkflow({ workflowName: 'w', stepIds: ['nope'], input: null }),
    (error) => error instanceof PeerTransportError && error.message.includes('unknown step id `nope`'));
  const timedOut = await client.invokeSubWorkflow({ workflowName: 'w', stepIds: ['peer-test::keep'], input: { delayMs: 3000 }, timeoutSecs: 0 });
  assert.equal(timedOut.error, 'workflow timed out after 0s');
  assert.equal('result' in timedOut, false);
});
