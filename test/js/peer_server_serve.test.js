'use strict';
// VornekPeerServer.create and serve in this process: the addresses it refuses, a server used up
// by its first serve, and a port that another server holds. Serving that succeeds keeps its
// process alive, so it happens in child processes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');
const { rawClient, rawCall, encode, startPeerServer } = require('./peer_helpers');

const { VornekPeerServer, PeerTransportError } = require(testAddonPath);

const CONSUMED = 'VornekPeerServer already consumed (serve was already called)';
const generic = (message) => (error) => error.code === 'GenericFailure' && error.message === message;

test('serve refuses what is no socket address and is used up by it', async () => {
  for (const addr of ['localhost:7000', '127.0.0.1', ':1', ' 127.0.0.1:1', '127.0.0.1:65536', '[::1]', '::1:80']) {
    const server = VornekPeerServer.create('n');
    await assert.rejects(server.serve(addr), generic('invalid socket address syntax'), addr);
    await assert.rejects(server.serve('127.0.0.1:0'), generic(CONSUMED), addr);
  }
  assert.throws(() => VornekPeerServer.create(1), { code: 'StringExpected' });
  const server = VornekPeerServer.create('');
  // A serve that throws leaves the instance unserved.
  assert.throws(() => server.serve(1), { code: 'StringExpected' });
  await assert.rejects(server.serve('nope'), generic('invalid socket address syntax'));
  await assert.rejects(server.serve('nope'), generic(CONSUMED));
  assert.throws(() => VornekPeerServer.prototype.serve.call({}, '127.0.0.1:0'));
});

test('a port another server holds cannot be bound; the first keeps serving', async (t) => {
  const first = await startPeerServer();
  t.after(() => first.stop());
  const second = VornekPeerServer.create('n');
  await assert.rejects(second.serve(first.addr), (error) => error instanceof PeerTransportError &&
    error.message === 'gRPC transport error: transport error');
  await assert.rejects(second.serve(first.addr), generic(CONSUMED));
  const client = rawClient(first.port);
  t.after(() => client.close());
  assert.deepEqual([...await rawCall(client, 'ReleaseSessionRef', encode.ref('00000000-0000-4000-8000-000000000000'))],
    [1, 0]);
});

test('the IPv6 loopback address serves', async (t) => {
  const server = await startPeerServer({ host: '::1' });
  t.after(() => server.stop());
  const client = rawClient(server.port, '[::1]');
  t.after(() => client.close());
  assert.deepEqual([...await rawCall(client, 'ReleaseSessionRef', encode.ref('00000000-0000-4000-8000-000000000000'))],
    [1, 0]);
});
