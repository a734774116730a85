'use strict';
// Model-server streams under load while the server goes away and comes back: the fake's side
// (every StreamComplete answers DELTAS deltas "0", "1", … in order, a few at a time, then Done)
// and a client's loop that reads stream after stream and checks each one. A stream that the
// server's death cuts must end in an error; what the loop counts as faults is a stream that
// yields a delta out of order, a Done before every delta, or an end with no Done and no error
// (a cut stream passed off as complete).

const DELTAS = 200;
const BURST = 20;

const deltaMessage = (text) => Buffer.concat([Buffer.from([0, 0, 1, Buffer.byteLength(text)]), Buffer.from(text)]);
const DONE = Buffer.from([0, 1, 1, 0, 0, 0]);

// The fake model server's StreamComplete script: bursts of deltas a turn of the event loop apart,
// so that a stream lasts long enough to be cut.
async function streamDeltas(payload, s) {
  for (let i = 0; i < DELTAS; i++) {
    if (s.call.cancelled) return;
    s.send(deltaMessage(String(i)));
    if (i % BURST === BURST - 1) await new Promise((resolve) => setImmediate(resolve));
  }
  s.send(DONE);
  s.end();
}

const request = { envelope_version: 1, model_id: 'm', messages: [], stop: [], response_format_json: '', extra_json: '', tags: {} };

// One stream read to its end: 'complete', or the error it ended with, or a fault (thrown).
async function readStream(client, counts) {
  let next = 0;
  try {
    for await (const chunk of client.streamComplete(request)) {
      if (chunk.Done) {
        if (next !== DELTAS) counts.faults.push(`Done after ${next} deltas`);
        return 'complete';
      }
      if (chunk.Delta?.text !== String(next)) counts.faults.push(`delta ${JSON.stringify(chunk)} where ${next} was due`);
      next++;
      counts.chunks++;
    }
  } catch (error) {
    return error;
  }
  counts.faults.push(`a stream ended after ${next} deltas without Done or an error`);
  return 'complete';
}

// Reads streams one after another while `going()` holds; errors are counted by `countError` and
// followed by a pause of 20 ms, as a caller would wait before asking again.
async function streamLoop(client, going, counts, countError) {
  while (going()) {
    const ended = await readStream(client, counts);
    if (ended === 'complete') {
      counts.streams++;
    } else {
      counts.failed++;
      countError(ended);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
}

const newCounts = () => ({ streams: 0, failed: 0, chunks: 0, faults: [] });

module.exports = { streamDeltas, streamLoop, newCounts, DELTAS };
