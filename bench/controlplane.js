'use strict';
// The control-plane client and worker against the @grpc/grpc-js fake control plane
// (test/js/fake_control_plane.js) serving in a child process: N describeWorkflow calls one after
// another (default 20,000), one subscribeAll of 100,000 events, and 10,000 assignments run by a
// worker whose async handler sums a field of each input, once against the fake and once against a
// session server of the benchmark's own in the same child (each keeps 64 assignments unanswered at
// a time and drains the worker once every result is in). Each goes through vornek
// (ControlPlaneClient, ControlPlaneWorker) and through plain @grpc/grpc-js code that decodes and
// encodes the same bytes into the same values (run ids as text, times as BigInt, event data
// parsed; the assignment object with its Buffer input). Prints calls (events, assignments) per
// second of each, medians over the rounds, and the ratio vornek / grpc-js.
//
// Run by hand after a build: node bench/controlplane.js [calls=20000] [rounds=3]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
const os = require('node:os');
const path = require('node:path');
const { fork } = require('node:child_process');
const grpc = require('@grpc/grpc-js');

const root = path.join(__dirname, '..');
const { startFakeControlPlane, serviceDefinition, codec, frames, readWorkerFrame, Cursor, STATUSES } = require(path.join(root, 'test', 'js', 'fake_control_plane'));

const RUN = '67e55044-10b1-426f-9247-bb680e5fe0c8';
const EVENTS = 100000;
const ASSIGNMENTS = 10000;
const WINDOW = 64;
const INPUT = '{"n":1,"text":"summarise this"}';
const runIdOf = (i) => `00000000-0000-4000-8000-${i.toString(16).padStart(12, '0')}`;

const DRAIN = frames.drain(false);

// The worker sessions run against two servers, each a row. The fake decodes and keeps every frame
// a worker sends and writes each assignment afresh, which takes about as long per assignment as
// either worker does: its row shows how well a worker keeps a slow control plane busy. The
// session server below sends assignments encoded beforehand and decodes only the Hello: its row
// shows the workers' own speed. On either, each session gets the number of assignments after the
// last '-' of the worker's node id, at most WINDOW unanswered at a time; once every result is in,
// a drain. Below, for one session on `call`: `write` sends a frame, `assignment(i)` is the i-th,
// `nodeId` reads the Hello's node id.
function serveAssignments(call, write, assignment, nodeId) {
  let count = 0;
  let sent = 0;
  let done = 0;
  call.on('data', (message) => {
    if (message[0] === 0) {
      count = Math.min(Number(nodeId(message).split('-').pop()), ASSIGNMENTS);
      while (sent < Math.min(count, WINDOW)) write(assignment(sent++));
    } else if (message[0] === 2) {
      done++;
      if (sent < count) write(assignment(sent++));
      else if (done === count) write(DRAIN);
    }
  });
}

// The fake's session: every assignment written afresh; the Hello is the fake's first decoded frame.
function fakeSession(session) {
  session.welcome();
  serveAssignments(session.call, session.send,
    (i) => frames.assignment({ runId: runIdOf(i), workflowName: 'bench', input: INPUT }),
    () => session.frames[0].nodeId);
}

async function startSessionServer() {
  const server = new grpc.Server();
  const welcome = frames.welcome();
  const assignments = Array.from({ length: ASSIGNMENTS },
    (_, i) => frames.assignment({ runId: runIdOf(i), workflowName: 'bench', input: INPUT }));
  server.addService({ WorkerSession: serviceDefinition.WorkerSession }, {
    WorkerSession: (call) => {
      call.on('error', () => {});
      call.write(welcome);
      serveAssignments(call, (frame) => call.write(frame), (i) => assignments[i],
        (hello) => readWorkerFrame(hello).nodeId);
    },
  });
  return new Promise((resolve, reject) => {
    server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(),
      (error, port) => (error ? reject(error) : resolve(port)));
  });
}

if (process.argv[2] === 'serve') {
  (async () => {
    const fake = await startFakeControlPlane();
    const info = codec.runInfo({ runId: RUN, status: 'Running', startedAtMs: Date.now(), assignedTo: 'edge-1',
      lastEventAtMs: Date.now() });
    const event = codec.runEvent({ runId: RUN, eventType: 'step.progress', data: '{"step":"draft","done":0.5}',
      timestampMs: Date.now() });
    fake.scripts.DescribeWorkflow = async () => info;
    fake.scripts.WorkerSession = fakeSession;
    fake.scripts.SubscribeAll = async (payload, s) => {
      for (let i = 0; i < EVENTS; i++) {
        if (!s.call.write(event)) await new Promise((resolve) => s.call.once('drain', resolve));
      }
      s.end();
    };
    // The fake keeps what it saw of every call: a benchmark has no use for that memory.
    setInterval(() => {
      fake.calls.length = 0;
      fake.order.length = 0;
      // The Hello stays; a session whose Hello has not come yet keeps its empty list, which a
      // shortening to 1 would turn into a hole where the Hello is looked for.
      for (const session of fake.sessions) session.frames.length = Math.min(session.frames.length, 1);
    }, 100).unref();
    process.send([fake.port, await startSessionServer()]);
  })();
  return;
}

const addonFile = process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : path.join(root, 'build', 'vornek.node');
// Loaded as index.js loads it (RTLD_DEEPBIND): bound to the system's nghttp2 and OpenSSL, not
// to the copies the node executable exports.
const addon = { exports: {} };
process.dlopen(addon, addonFile, os.constants.dlopen.RTLD_NOW | os.constants.dlopen.RTLD_DEEPBIND);
const { ControlPlaneClient, ControlPlaneWorker, ControlPlaneWorkerConfig } = addon.exports;

const calls = Number(process.argv[2] ?? 20000);
const rounds = Number(process.argv[3] ?? 3);

const describeRequest = Buffer.concat([Buffer.from([3]), codec.uuid(RUN)]);
const subscribeRequest = Buffer.from([3, 0]);

// What the plain client does with the answers, so that both sides hand JavaScript the same values.
function decodeRunInfo(buf) {
  const r = new Cursor(buf);
  r.u32();
  const info = { runId: r.uuid(), status: STATUSES[r.u32()], startedAtMs: r.varint() };
  const lastEventAtMs = r.option(() => r.varint());
  const assignedTo = r.option(() => r.text());
  const completedAtMs = r.option(() => r.varint());
  const output = r.text();
  const error = r.option(() => r.text());
  if (completedAtMs !== undefined) info.completedAtMs = completedAtMs;
  if (assignedTo !== undefined) info.assignedTo = assignedTo;
  if (lastEventAtMs !== undefined) info.lastEventAtMs = lastEventAtMs;
  if (output !== '') info.output = JSON.parse(output);
  if (error !== undefined) info.error = error;
  return info;
}
function decodeEvent(buf) {
  const r = new Cursor(buf);
  r.u32();
  return { runId: r.uuid(), eventType: r.text(), data: JSON.parse(r.text()), timestampMs: r.varint() };
}

// The worker's side in plain grpc-js: the same Hello, the assignment read into the object that
// vornek's handler gets, the result written as vornek writes it.
function decodeAssignment(buf) {
  const r = new Cursor(buf);
  r.u32();  // the frame's index
  r.u32();  // envelope version
  const runIdBytes = r.bytes();
  const runId = new Cursor(Buffer.concat([Buffer.from([16]), runIdBytes])).uuid();
  r.option(() => r.bytes());  // parent run
  const assignment = { runId, workflowName: r.text(), inputJson: null, attempt: 0 };
  const workflowVersion = r.option(() => r.u32());
  assignment.inputJson = Buffer.from(r.bytes());
  const deadlineMs = r.option(() => r.varint());
  assignment.attempt = r.u32();
  if (workflowVersion !== undefined) assignment.workflowVersion = workflowVersion;
  if (deadlineMs !== undefined) assignment.deadlineMs = deadlineMs;
  return { assignment, runIdBytes };
}
const helloOf = (nodeId) => Buffer.concat([Buffer.from([0, 3]), codec.text(nodeId),
  Buffer.from([0, 0, 0, 1, 1, 3, 0, 0, 0, 0])]);
const resultOf = (runIdBytes, outcome, text) => Buffer.concat([Buffer.from([2, 3, 16]), runIdBytes,
  ...(outcome === 0 ? [codec.text(text), Buffer.from([0, 0])] : [codec.text(''), Buffer.from([1, 1]), codec.text(text)])]);

function grpcJsWorker(client, nodeId, handler) {
  return new Promise((resolve) => {
    const call = client.WorkerSession();
    let inFlight = 0;
    let draining = false;
    const finish = () => {
      call.end();
      call.cancel();
      resolve();
    };
    call.on('error', () => {});
    call.on('data', async (message) => {
      if (message[0] === 1) {
        const { assignment, runIdBytes } = decodeAssignment(message);
        inFlight++;
        let result;
        try {
          result = resultOf(runIdBytes, 0, JSON.stringify(await handler(assignment, {})));
        } catch (error) {
          result = resultOf(runIdBytes, 1, `assignment handler rejected: ${error}`);
        }
        call.write(result);
        inFlight--;
        if (draining && inFlight === 0) finish();
      } else if (message[0] === 4) {
        draining = true;
        if (inFlight === 0) finish();
      }
    });
    call.write(helloOf(nodeId));
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timed(fn, count) {
  const started = process.hrtime.bigint();
  await fn();
  return count / (Number(process.hrtime.bigint() - started) / 1e9);
}

// A worker row against the server at `target` (`client`, grpc-js's channel to it).
function workerCase(name, target, client) {
  const handler = (state) => async (assignment) => {
    state.sum += JSON.parse(assignment.inputJson).n;
    return { sum: state.sum };
  };
  return [name, ASSIGNMENTS,
    async () => {
      const worker = ControlPlaneWorker.connect(new ControlPlaneWorkerConfig(`http://${target}`, `vornek-${ASSIGNMENTS}`));
      await worker.run(handler({ sum: 0 }));
    },
    () => grpcJsWorker(client, `grpc-js-${ASSIGNMENTS}`, handler({ sum: 0 }))];
}

async function main() {
  const child = fork(__filename, ['serve'], { stdio: 'inherit' });
  const [port, sessionPort] = await new Promise((resolve) => child.once('message', resolve));
  const endpoint = `127.0.0.1:${port}`;
  const sessionEndpoint = `127.0.0.1:${sessionPort}`;
  const vornek = await ControlPlaneClient.connect(`http://${endpoint}`);
  const Plain = grpc.makeGenericClientConstructor(serviceDefinition, 'VornekControlPlane');
  const plain = new Plain(endpoint, grpc.credentials.createInsecure());
  const plainSessions = new Plain(sessionEndpoint, grpc.credentials.createInsecure());
  const unary = (method, payload) => new Promise((resolve, reject) => {
    plain[method](payload, (error, reply) => (error ? reject(error) : resolve(reply)));
  });

  const cases = [
    ['describeWorkflow calls/s', calls,
      async () => { for (let i = 0; i < calls; i++) await vornek.describeWorkflow(RUN); },
      async () => { for (let i = 0; i < calls; i++) decodeRunInfo(await unary('DescribeWorkflow', describeRequest)); }],
    ['subscribeAll events/s', EVENTS,
      async () => {
        let n = 0;
        for await (const event of vornek.subscribeAll()) n += event.data.done;
      },
      () => new Promise((resolve, reject) => {
        let n = 0;
        const stream = plain.SubscribeAll(subscribeRequest);
        stream.on('data', (m) => { n += decodeEvent(m).data.done; });
        stream.on('end', resolve);
        stream.on('error', reject);
      })],
    workerCase('worker assignments/s, the fake serving', endpoint, plain),
    workerCase('worker assignments/s, the session server', sessionEndpoint, plainSessions),
  ];
  for (const [name, count, ours, theirs] of cases) {
    const a = [];
    const b = [];
    for (let round = 0; round < rounds; round++) {
      a.push(await timed(ours, count));
      b.push(await timed(theirs, count));
    }
    const va = median(a);
    const vb = median(b);
    console.log(`${name}: vornek ${va.toFixed(0)}, grpc-js ${vb.toFixed(0)}, ratio ${(va / vb).toFixed(2)}` +
      `  (rounds vornek ${a.map((x) => x.toFixed(0)).join(' ')}; grpc-js ${b.map((x) => x.toFixed(0)).join(' ')})`);
  }
  plain.close();
  plainSessions.close();
  child.kill();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
