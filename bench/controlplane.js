'use strict';
// The control-plane client against the @grpc/grpc-js fake control plane
// (test/js/fake_control_plane.js) serving in a child process: N describeWorkflow calls one after
// another (default 20,000) and one subscribeAll of 100,000 events, through ControlPlaneClient and
// through a plain @grpc/grpc-js client that decodes the same answers into the same values (run
// ids as text, times as BigInt, event data parsed). Prints calls (or events) per second of each,
// medians over the rounds, and the ratio vornek / grpc-js.
//
// Run by hand after a build: node bench/controlplane.js [calls=20000] [rounds=3]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
const path = require('node:path');
const { fork } = require('node:child_process');

const root = path.join(__dirname, '..');
const { startFakeControlPlane, serviceDefinition, codec, STATUSES } = require(path.join(root, 'test', 'js', 'fake_control_plane'));

const RUN = '67e55044-10b1-426f-9247-bb680e5fe0c8';
const EVENTS = 100000;

if (process.argv[2] === 'serve') {
  (async () => {
    const fake = await startFakeControlPlane();
    const info = codec.runInfo({ runId: RUN, status: 'Running', startedAtMs: Date.now(), assignedTo: 'edge-1',
      lastEventAtMs: Date.now() });
    const event = codec.runEvent({ runId: RUN, eventType: 'step.progress', data: '{"step":"draft","done":0.5}',
      timestampMs: Date.now() });
    fake.scripts.DescribeWorkflow = async () => info;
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
    }, 100).unref();
    process.send(fake.port);
  })();
  return;
}

const grpc = require('@grpc/grpc-js');
const addonFile = process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : path.join(root, 'build', 'vornek.node');
const { ControlPlaneClient } = require(addonFile);

const calls = Number(process.argv[2] ?? 20000);
const rounds = Number(process.argv[3] ?? 3);

const describeRequest = Buffer.concat([Buffer.from([3]), codec.uuid(RUN)]);
const subscribeRequest = Buffer.from([3, 0]);

// What the plain client does with the answers, so that both sides hand JavaScript the same values.
class Reader {
  constructor(buf) { this.buf = buf; this.at = 0; }
  varint() {
    let value = 0n;
    let shift = 0n;
    for (;;) {
      const b = this.buf[this.at++];
      value |= BigInt(b & 0x7f) << shift;
      if ((b & 0x80) === 0) return value;
      shift += 7n;
    }
  }
  small() { return Number(this.varint()); }
  bytes() {
    const n = this.small();
    const out = this.buf.subarray(this.at, this.at + n);
    this.at += n;
    return out;
  }
  string() { return this.bytes().toString('utf8'); }
  uuid() {
    const h = this.bytes().toString('hex');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }
  option(read) { return this.buf[this.at++] === 1 ? read() : undefined; }
}
function decodeRunInfo(buf) {
  const r = new Reader(buf);
  r.small();
  const info = { runId: r.uuid(), status: STATUSES[r.small()], startedAtMs: r.varint() };
  const lastEventAtMs = r.option(() => r.varint());
  const assignedTo = r.option(() => r.string());
  const completedAtMs = r.option(() => r.varint());
  const output = r.string();
  const error = r.option(() => r.string());
  if (completedAtMs !== undefined) info.completedAtMs = completedAtMs;
  if (assignedTo !== undefined) info.assignedTo = assignedTo;
  if (lastEventAtMs !== undefined) info.lastEventAtMs = lastEventAtMs;
  if (output !== '') info.output = JSON.parse(output);
  if (error !== undefined) info.error = error;
  return info;
}
function decodeEvent(buf) {
  const r = new Reader(buf);
  r.small();
  return { runId: r.uuid(), eventType: r.string(), data: JSON.parse(r.string()), timestampMs: r.varint() };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timed(fn, count) {
  const started = process.hrtime.bigint();
  await fn();
  return count / (Number(process.hrtime.bigint() - started) / 1e9);
}

async function main() {
  const child = fork(__filename, ['serve'], { stdio: 'inherit' });
  const port = await new Promise((resolve) => child.once('message', resolve));
  const endpoint = `127.0.0.1:${port}`;
  const vornek = await ControlPlaneClient.connect(`http://${endpoint}`);
  const Plain = grpc.makeGenericClientConstructor(serviceDefinition, 'VornekControlPlane');
  const plain = new Plain(endpoint, grpc.credentials.createInsecure());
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
  child.kill();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
