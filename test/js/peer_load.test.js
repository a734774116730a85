'use strict';
// A peer server under load for a few seconds: 64 clients, a call at a time each, every answer
// the one its call asked for and none failing, while session references come and go. The long
// form, with memory and descriptors sampled, is scripts/soak/peer.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');
const { startPeerServer, peerLoadLoop } = require('./peer_helpers');

const { VornekPeerClient } = require(testAddonPath);

test('64 clients calling one peer server at once each get their own answers', async (t) => {
  const server = await startPeerServer({ nodeId: 'load' });
  t.after(() => server.stop());
  const clients = await Promise.all(Array.from({ length: 64 },
    (_, i) => VornekPeerClient.connect(`http://127.0.0.1:${server.port}`, `load-${i}`)));
  const counts = clients.map(() => ({ calls: 0, refs: 0, wrong: 0 }));
  const errors = [];
  const until = Date.now() + 3000;
  await Promise.all(clients.map((client, i) => peerLoadLoop(client, i, until, counts[i], (e) => errors.push(e))));
  assert.deepEqual(errors, []);
  for (const [i, count] of counts.entries()) {
    assert.equal(count.wrong, 0, `client ${i}`);
    assert.ok(count.refs > 0, `client ${i} made no reference cycle`);
  }
});
