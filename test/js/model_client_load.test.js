'use strict';
// Model-server clients streaming while their server is killed and started again on its port:
// every stream is read whole or ends in a transport error, never cut short as if complete, and
// streaming resumes after each restart. The long form, with memory and descriptors sampled and
// faults in network namespaces, is scripts/soak/model_server.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');
const { startFakeModelServer, sleep } = require('./fake_model_server');
const { streamDeltas, streamLoop, newCounts } = require('./model_stream_load');

const { ModelClient } = require(addonPath);

test('four clients stream through four server restarts: whole streams or transport errors, and streaming resumes', async (t) => {
  let fake = await startFakeModelServer();
  fake.scripts.StreamComplete = streamDeltas;
  t.after(() => fake.kill());
  const { port } = fake;
  const clients = await Promise.all(Array.from({ length: 4 }, () => ModelClient.connect(`http://127.0.0.1:${port}`)));
  const counts = newCounts();
  const errors = [];
  let going = true;
  const loops = Promise.all(clients.map((client) => streamLoop(client, () => going, counts, (e) => errors.push(e))));
  try {
    // Each restart waits for 40 streams read whole since the last one.
    for (let n = 0; n <= 4; n++) {
      const deadline = Date.now() + 15000;
      const from = counts.streams;
      while (counts.streams < from + 40) {
        assert.ok(Date.now() < deadline, `${counts.streams - from} streams after restart ${n}`);
        await sleep(5);
      }
      if (n === 4) break;
      fake.kill();
      await sleep(100);
      fake = await startFakeModelServer({ port });
      fake.scripts.StreamComplete = streamDeltas;
    }
  } finally {
    going = false;
    await loops;
  }
  assert.deepEqual(counts.faults, []);
  assert.ok(counts.failed > 0, 'no stream was cut');
  for (const error of errors) assert.match(error.message, /^\[ControlPlaneTransportError\] gRPC transport error: /);
});
