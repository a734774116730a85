'use strict';
// A socket read and written by a task on the JavaScript thread's loop: Node's own event loop
// watches it, and the task resumes in that callback, on this thread. Its peer end is driven from
// JavaScript with plain reads and writes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { once } = require('node:events');
const { setImmediate: turn } = require('node:timers/promises');
const { Worker } = require('node:worker_threads');
const { testAddonPath } = require('./helpers');

const v = require(testAddonPath);

// What the peer end reads once `length` bytes have come.
async function peerReads(peer, length) {
  const buffer = Buffer.alloc(length);
  let got = 0;
  while (got < length) {
    try {
      got += fs.readSync(peer, buffer, got, length - got, null);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      await turn();
    }
  }
  return buffer.toString();
}

// Once the task has ended, its end of the pair is closed: the peer's write fails.
function assertTaskEndClosed(peer) {
  assert.throws(() => fs.writeSync(peer, 'x'), { code: 'EPIPE' });
}

test('a task on the JavaScript thread writes and reads its socket through a watch', async () => {
  const { peer, done } = v.fdWatchTask(['writable', 'write:ping', 'readable', 'read', 'writable']);
  try {
    assert.equal(await peerReads(peer, 4), 'ping');
    fs.writeSync(peer, 'pong');
    assert.deepEqual(await done, [true, 4, true, 'pong', true]);
    assertTaskEndClosed(peer);
  } finally {
    fs.closeSync(peer);
  }
});

// The wait is pending when the peer writes: Node's event loop sees the socket readable, and the
// task resumes in its callback and settles the promise on this thread.
test('a readable wait that the peer completes hands nothing to another thread', async () => {
  let handOvers = 0;
  for (let i = 0; i < 20; i++) {
    const { peer, done } = v.fdWatchTask(['readable', 'read']);
    try {
      await turn(); // the loop has started the task, which waits, before this turn
      const before = v.threadHandOvers();
      fs.writeSync(peer, `message ${i}`);
      assert.deepEqual(await done, [true, `message ${i}`]);
      handOvers += v.threadHandOvers() - before;
    } finally {
      fs.closeSync(peer);
    }
  }
  assert.equal(handOvers, 0);
});

// A closed watch answers its pending wait and every later one with false; a destroyed one
// answers the pending wait, and the task finds it gone. Nothing watches the socket after that: the
// peer's write wakes nobody.
test('a watch closed or destroyed while a task waits on it ends the wait', async () => {
  const cases = [
    ['close', [false, false]],
    ['destroy', [false, 'ended']],
  ];
  for (const [how, answers] of cases) {
    const { peer, done } = v.fdWatchTask(['readable', 'readable']);
    try {
      await turn(); // the loop has started the task, which waits, before this turn
      assert.equal(v.fdWatchEnd(peer, how), true, how);
      fs.writeSync(peer, 'late');
      assert.deepEqual(await done, answers, how);
      assertTaskEndClosed(peer);
    } finally {
      fs.closeSync(peer);
    }
  }
});

// The environment ends with the wait pending: the wait's task ends with it (and closes its end
// of the pair), and the watch's handle is closed before the worker's event loop is.
test('a worker that ends while its task waits on a watch takes the task with it', async () => {
  for (const ending of ['terminate', 'process.exit']) {
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const v = require(workerData.addon);
      const { peer, done } = v.fdWatchTask(['readable', 'read']);
      done.then(() => parentPort.postMessage('settled'));
      // A turn of the loop later, the task has started and waits by the time the parent hears.
      setImmediate(() => {
        parentPort.postMessage(peer);
        if (workerData.ending === 'process.exit') setTimeout(() => process.exit(0), 5);
      });`,
    { eval: true, workerData: { addon: testAddonPath, ending } });
    const messages = [];
    const [peer] = await once(worker, 'message');
    worker.on('message', (m) => messages.push(m));
    try {
      if (ending === 'terminate') {
        await worker.terminate();
      } else {
        assert.deepEqual(await once(worker, 'exit'), [0]);
      }
      assert.deepEqual(messages, [], ending);
      assertTaskEndClosed(peer);
    } finally {
      fs.closeSync(peer);
    }
  }
});
