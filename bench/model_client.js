'use strict';
// The model-server client against the @grpc/grpc-js fake model server (test/js/fake_model_server.js)
// serving in a child process: N isLoaded calls (default 20,000), 2,000 embed calls whose replies
// hold 64 vectors of 768 floats, and one streamComplete of 200,000 deltas, through ModelClient
// and through a plain @grpc/grpc-js client that decodes the same answers into the same values.
// Calls go one after another on each (a ModelClient makes its calls one at a time). Prints calls
// (or chunks) per second of each, medians over the rounds, and the ratio vornek / grpc-js.
//
// The stream comes from a second server in the same child, on node:http2 alone: it writes the
// deltas as gRPC messages encoded once, 64 to a write, and the closing chunk, minding
// back-pressure. The fake's own grpc-js server spends its thread on every message it writes and
// tops out below what either client reads (its thread near 100 % busy at 50-90 K chunks/s, where
// both clients read 170-240 K chunks/s from this one), so against it the row measured the server.
// Both clients read the same bytes from the same server.
//
// Run by hand after a build: node bench/model_client.js [calls=20000] [rounds=3]
// A Release build is picked with VORNEK_ADDON=build-release/vornek.node.
const path = require('node:path');
const http2 = require('node:http2');
const { fork } = require('node:child_process');

const root = path.join(__dirname, '..');
const { startFakeModelServer, serviceDefinition, varint } = require(path.join(root, 'test', 'js', 'fake_model_server'));

const VECTORS = 64;
const DIMENSIONS = 768;
const EMBEDS = 2000;
// Long enough (about a second) that a round is not one phase of the host's swings.
const DELTAS = 200000;

// The Embed reply: success, version 1, 64 vectors of 768 floats, no token count.
function embedReply() {
  const parts = [Buffer.from([0, 1]), varint(VECTORS)];
  const vector = Buffer.alloc(DIMENSIONS * 4);
  for (let i = 0; i < DIMENSIONS; i++) vector.writeFloatLE(i / DIMENSIONS, i * 4);
  for (let v = 0; v < VECTORS; v++) parts.push(varint(DIMENSIONS), vector);
  parts.push(Buffer.from([0]));
  return Buffer.concat(parts);
}

// A gRPC message on the wire: uncompressed, its length, then the PayloadResponse (field 1).
function grpcFrame(payload) {
  const message = Buffer.concat([Buffer.from([0x0a]), varint(payload.length), payload]);
  const prefix = Buffer.alloc(5);
  prefix.writeUInt32BE(message.length, 1);
  return Buffer.concat([prefix, message]);
}

// The stream server: StreamComplete answers DELTAS deltas and a Done, every other method
// UNIMPLEMENTED. The request is read and dropped.
function startStreamServer(delta, done) {
  const BURST = 64;
  const burst = Buffer.concat(Array(BURST).fill(grpcFrame(delta)));
  const closing = grpcFrame(done);
  const server = http2.createServer();
  server.on('stream', (stream, headers) => {
    stream.on('error', () => {});
    stream.resume();
    if (headers[':path'] !== '/vornek.modelserver.v1.VornekModelServer/StreamComplete') {
      stream.respond({ ':status': 200, 'content-type': 'application/grpc', 'grpc-status': '12' }, { endStream: true });
      return;
    }
    stream.respond({ ':status': 200, 'content-type': 'application/grpc' }, { waitForTrailers: true });
    stream.on('wantTrailers', () => stream.sendTrailers({ 'grpc-status': '0' }));
    let left = DELTAS;
    const pump = () => {
      while (left > 0) {
        const n = Math.min(BURST, left);
        left -= n;
        if (!stream.write(burst.subarray(0, (n * burst.length) / BURST))) {
          stream.once('drain', pump);
          return;
        }
      }
      stream.end(closing);
    };
    pump();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

if (process.argv[2] === 'serve') {
  (async () => {
    const fake = await startFakeModelServer();
    const embed = embedReply();
    const delta = Buffer.from('00 00 01 05 68 65 6C 6C 6F'.replace(/ /g, ''), 'hex');
    const done = Buffer.from([0, 1, 1, 0, 0, 0]);
    fake.scripts.IsLoaded = async () => '00 01 01';
    fake.scripts.Embed = async () => embed;
    const streamPort = await startStreamServer(delta, done);
    // The fake keeps what it saw of every call: a benchmark has no use for that memory.
    setInterval(() => { fake.calls.length = 0; }, 100).unref();
    process.send({ port: fake.port, streamPort });
  })();
  return;
}

const grpc = require('@grpc/grpc-js');
const addonFile = process.env.VORNEK_ADDON ? path.resolve(process.env.VORNEK_ADDON) : path.join(root, 'build', 'vornek.node');
const { ModelClient } = require(addonFile);

const calls = Number(process.argv[2] ?? 20000);
const rounds = Number(process.argv[3] ?? 3);

const isLoadedRequest = Buffer.from([1, 2, 0x61, 0x62]);
const embedRequest = { envelope_version: 1, model_id: 'm', inputs: ['a'], extra_json: '' };
const completeRequest = { envelope_version: 1, model_id: 'm', messages: [], stop: [], response_format_json: '', extra_json: '', tags: {} };
const completePayload = Buffer.from('01 01 6D 00 00 00 00 00 00 00 00'.replace(/ /g, ''), 'hex');
const embedPayload = Buffer.from('01 01 6D 01 01 61 00 00'.replace(/ /g, ''), 'hex');

// What the plain client does with the answers, so that both sides hand JavaScript the same values.
class Reader {
  constructor(buf) { this.buf = buf; this.at = 0; }
  varint() {
    let value = 0;
    let shift = 1;
    for (;;) {
      const b = this.buf[this.at++];
      value += (b & 0x7f) * shift;
      if ((b & 0x80) === 0) return value;
      shift *= 128;
    }
  }
  string() {
    const n = this.varint();
    const s = this.buf.toString('utf8', this.at, this.at + n);
    this.at += n;
    return s;
  }
}
function decodeEmbed(buf) {
  const r = new Reader(buf);
  r.varint();
  const envelope = r.varint();
  const vectors = [];
  for (let n = r.varint(); n > 0; n--) {
    const vector = [];
    for (let d = r.varint(); d > 0; d--) {
      vector.push(buf.readFloatLE(r.at));
      r.at += 4;
    }
    vectors.push(vector);
  }
  return { envelope_version: envelope, prompt_tokens: buf[r.at] === 1 ? r.varint() : null, vectors };
}
function decodeDelta(buf) {
  const r = new Reader(buf);
  r.varint();
  if (r.varint() !== 0) return { Done: {} };
  return { Delta: { envelope_version: r.varint(), text: r.string() } };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timed(fn, count) {
  const started = process.hrtime.bigint();
  await fn();
  return count / (Number(process.hrtime.bigint() - started) / 1e9);
}

async function main() {
  const child = fork(__filename, ['serve'], { stdio: 'inherit' });
  const { port, streamPort } = await new Promise((resolve) => child.once('message', resolve));
  const endpoint = `127.0.0.1:${port}`;
  const streamEndpoint = `127.0.0.1:${streamPort}`;
  const vornek = await ModelClient.connect(`http://${endpoint}`);
  const vornekStream = await ModelClient.connect(`http://${streamEndpoint}`);
  const Plain = grpc.makeGenericClientConstructor(serviceDefinition, 'VornekModelServer');
  const plain = new Plain(endpoint, grpc.credentials.createInsecure());
  const plainStream = new Plain(streamEndpoint, grpc.credentials.createInsecure());
  const unary = (method, payload) => new Promise((resolve, reject) => {
    plain[method](payload, (error, reply) => (error ? reject(error) : resolve(reply)));
  });

  const cases = [
    ['isLoaded calls/s', calls,
      async () => { for (let i = 0; i < calls; i++) await vornek.isLoaded('ab'); },
      async () => { for (let i = 0; i < calls; i++) { const r = await unary('IsLoaded', isLoadedRequest); void (r[2] === 1); } }],
    ['embed (64 x 768) calls/s', EMBEDS,
      async () => { for (let i = 0; i < EMBEDS; i++) await vornek.embed(embedRequest); },
      async () => { for (let i = 0; i < EMBEDS; i++) decodeEmbed(await unary('Embed', embedPayload)); }],
    ['streamComplete chunks/s', DELTAS + 1,
      async () => { for await (const chunk of vornekStream.streamComplete(completeRequest)) void chunk; },
      () => new Promise((resolve, reject) => {
        const stream = plainStream.StreamComplete(completePayload);
        stream.on('data', (m) => decodeDelta(m));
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
  plainStream.close();
  child.kill();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
