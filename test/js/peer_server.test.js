'use strict';
// VornekPeerServer as a peer sees it: raw gRPC calls (@grpc/grpc-js, messages written by hand)
// against a server serving in a child process, and round trips of the native test steps.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { encode, decode, rawClient, rawCall, startPeerServer, grpc } = require('./peer_helpers');

const { status } = grpc;
const UNKNOWN_KEY = '0f0e0d0c-0b0a-4908-8706-050403020100';

let server;
let client;
test.before(async () => {
  server = await startPeerServer();
  client = rawClient(server.port);
});
test.after(() => {
  client?.close();
  server?.stop();
});

async function rejects(method, payload, code, message) {
  await assert.rejects(rawCall(client, method, payload), (error) => {
    assert.equal(error.code, code, `${method}: ${error.details}`);
    if (message instanceof RegExp) assert.match(error.details, message);
    else if (message !== undefined) assert.equal(error.details, message);
    return true;
  });
}

test('the envelope version: 0 and 1 are served, 2 is newer than supported, on each method', async () => {
  const newer = 'envelope version 2 is newer than supported 1';
  await rejects('InvokeSubWorkflow', encode.invoke({ version: 2 }), status.FAILED_PRECONDITION, newer);
  await rejects('DerefSessionRef', encode.ref(UNKNOWN_KEY, 2), status.FAILED_PRECONDITION, newer);
  await rejects('ReleaseSessionRef', encode.ref(UNKNOWN_KEY, 2), status.FAILED_PRECONDITION, newer);
  for (const version of [0, 1]) {
    const answer = decode.invoke(await rawCall(client, 'InvokeSubWorkflow',
      encode.invoke({ version, steps: ['peer-test::echo'], input: '{"n":1}' })));
    assert.deepEqual(answer, { version: 1, state: {}, refs: {}, result: '{"n":1}', error: undefined });
    assert.deepEqual([...await rawCall(client, 'ReleaseSessionRef', encode.ref(UNKNOWN_KEY, version))], [1, 0]);
  }
});

test('requests that cannot be served, in the order they are checked', async () => {
  // Empty bytes are an empty message, whose payload decodes to no record.
  for (const method of ['InvokeSubWorkflow', 'DerefSessionRef', 'ReleaseSessionRef']) {
    await rejects(method, Buffer.alloc(0), status.INVALID_ARGUMENT, /^failed to decode binary payload: /);
  }
  await rejects('DerefSessionRef', Buffer.from([1, 0x0f, ...Buffer.alloc(15)]), status.INVALID_ARGUMENT);
  await rejects('InvokeSubWorkflow', encode.invoke({ steps: [] }), status.INTERNAL,
    'workflow build failed: workflow validation failed: workflow must have at least one step');
  // Steps are checked before the input is read; the input is bytes, only the JSON reader wants UTF-8.
  for (const input of ['null', '{broken', Buffer.from([0xff])]) {
    await rejects('InvokeSubWorkflow', encode.invoke({ steps: ['peer-test::echo', 'x'], input }), status.NOT_FOUND,
      'unknown step id `x`');
  }
  await rejects('InvokeSubWorkflow', encode.invoke({ steps: ['peer-test::echo'], input: '{broken' }),
    status.INVALID_ARGUMENT, /^invalid input JSON: /);
  await rejects('InvokeSubWorkflow', encode.invoke({ steps: ['peer-test::echo'], input: '1 2' }),
    status.INVALID_ARGUMENT, /^invalid input JSON: /);
  await rejects('InvokeSubWorkflow', encode.invoke({ steps: ['peer-test::echo'], input: Buffer.from('"\xff"', 'latin1') }),
    status.INVALID_ARGUMENT, /^invalid input JSON: /);
  await rejects('DerefSessionRef', encode.ref(UNKNOWN_KEY), status.NOT_FOUND, `session ref ${UNKNOWN_KEY} not found`);
  await rejects('StreamSubWorkflowEvents', Buffer.alloc(0), status.UNIMPLEMENTED,
    'StreamSubWorkflowEvents is not yet implemented (Phase 12.8)');
  await rejects('NoSuchMethod', Buffer.alloc(0), status.UNIMPLEMENTED);
});

test('a stream call is answered UNIMPLEMENTED without a message on the stream', async () => {
  const stream = client.makeServerStreamRequest('/vornek.peer.v1.VornekPeer/StreamSubWorkflowEvents',
    (b) => b, (b) => b, Buffer.alloc(0));
  const seen = [];
  stream.on('data', (chunk) => seen.push(chunk));
  const error = await new Promise((resolve) => stream.on('error', resolve));
  assert.equal(error.code, status.UNIMPLEMENTED);
  assert.deepEqual(seen, []);
});

const keep = (input, timeout) => rawCall(client, 'InvokeSubWorkflow',
  encode.invoke({ steps: ['peer-test::keep'], input: JSON.stringify(input), timeout }));

test('a run\'s serializable references stay on the peer, listed to their own caller only', async () => {
  const before = Date.now();
  const first = decode.invoke(await keep({ tag: 'blob', data: 'abc' }));
  const second = decode.invoke(await keep({ tag: 'other', data: '' }));
  const firstKey = JSON.parse(first.result).key;
  const secondKey = JSON.parse(second.result).key;
  assert.deepEqual(Object.keys(first.refs), [firstKey]);
  assert.deepEqual(Object.keys(second.refs), [secondKey]);
  assert.equal(first.refs[firstKey].origin, 'node-b');
  assert.equal(first.refs[firstKey].tag, 'blob');
  assert.ok(first.refs[firstKey].created >= before && first.refs[firstKey].created <= Date.now());
  assert.equal(first.error, undefined);

  // The frame: the tag's length in 4 bytes, big-endian, the tag, the data; the entry stays.
  const frame = Buffer.from([0, 0, 0, 4, ...Buffer.from('blob'), ...Buffer.from('abc')]);
  for (let i = 0; i < 2; i++) {
    assert.deepEqual(decode.deref(await rawCall(client, 'DerefSessionRef', encode.ref(firstKey))),
      { version: 1, payload: frame });
  }
  assert.deepEqual([...await rawCall(client, 'ReleaseSessionRef', encode.ref(firstKey))], [1, 1]);
  assert.deepEqual([...await rawCall(client, 'ReleaseSessionRef', encode.ref(firstKey))], [1, 0]);
  await rejects('DerefSessionRef', encode.ref(firstKey), status.NOT_FOUND, `session ref ${firstKey} not found`);
  assert.deepEqual(decode.deref(await rawCall(client, 'DerefSessionRef', encode.ref(secondKey))).payload,
    Buffer.from([0, 0, 0, 5, ...Buffer.from('other')]));
});

test('a run past its time limit answers with the time-out and is stopped', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-peer-'));
  const aborted = path.join(dir, 'aborted');
  const finished = path.join(dir, 'finished');
  const answer = decode.invoke(await keep({ delayMs: 2000, markFile: aborted }, 1));
  assert.deepEqual(answer, { version: 1, state: {}, refs: {}, result: undefined, error: 'workflow timed out after 1s' });
  // The same step given time finishes and marks its file; the stopped one never does.
  const done = decode.invoke(await keep({ delayMs: 2500, markFile: finished }, 30));
  assert.equal(done.error, undefined);
  assert.equal(fs.readFileSync(finished, 'utf8'), 'finished\n');
  assert.equal(fs.existsSync(aborted), false);
  fs.rmSync(dir, { recursive: true, force: true });
});
