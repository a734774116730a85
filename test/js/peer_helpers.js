'use strict';
// What the peer tests share: a serving VornekPeerServer in a child process, raw gRPC calls with
// messages written by hand (field 1, length-delimited: 0x0A, a varint length, the bytes), the
// compact record encoding of the peer records, and the pacing of the fake peers' answers.
const { spawn } = require('node:child_process');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const { freePort, listensOn } = require('./helpers');

const SERVICE = '/vornek.peer.v1.VornekPeer/';

function varint(n) {
  const out = [];
  let v = BigInt(n);
  while (v >= 0x80n) {
    out.push(Number(v & 0x7fn) | 0x80);
    v >>= 7n;
  }
  out.push(Number(v));
  return Buffer.from(out);
}

const bytes = (b) => Buffer.concat([varint(b.length), Buffer.from(b)]);
const string = (s) => bytes(Buffer.from(s, 'utf8'));
const uuidBytes = (text) => Buffer.from(text.replace(/-/g, ''), 'hex');

// The compact records the server reads; `input` is text or, to send bytes that are no text, a Buffer.
const encode = {
  invoke({ version = 1, name = 'w', steps = [], input = 'null', timeout } = {}) {
    return Buffer.concat([varint(version), string(name), varint(steps.length), ...steps.map(string),
      Buffer.isBuffer(input) ? bytes(input) : string(input), timeout === undefined ? Buffer.from([0]) : Buffer.concat([Buffer.from([1]), varint(timeout)])]);
  },
  ref(key, version = 1) {
    return Buffer.concat([varint(version), bytes(uuidBytes(key))]);
  },
};

// A cursor over the compact answers.
class Reader {
  constructor(buf) {
    this.buf = buf;
    this.at = 0;
  }
  varint() {
    let value = 0n;
    let shift = 0n;
    for (;;) {
      const b = this.buf[this.at++];
      if (b === undefined) throw new Error('cut');
      value |= BigInt(b & 0x7f) << shift;
      if ((b & 0x80) === 0) return Number(value);
      shift += 7n;
    }
  }
  bytes() {
    const n = this.varint();
    const out = this.buf.subarray(this.at, this.at + n);
    this.at += n;
    return out;
  }
  string() {
    return this.bytes().toString('utf8');
  }
  option(read) {
    return this.buf[this.at++] === 1 ? read() : undefined;
  }
}

const decode = {
  invoke(buf) {
    const r = new Reader(buf);
    const out = { version: r.varint(), state: {}, refs: {} };
    for (let n = r.varint(); n > 0; n--) out.state[r.string()] = r.bytes();
    out.result = r.option(() => r.bytes().toString('utf8'));
    for (let n = r.varint(); n > 0; n--) {
      const key = r.bytes().toString('hex').replace(/(.{8})(.{4})(.{4})(.{4})(.{12})/, '$1-$2-$3-$4-$5');
      out.refs[key] = { origin: r.string(), tag: r.string(), created: r.varint() };
    }
    out.error = r.option(() => r.string());
    return out;
  },
  deref(buf) {
    const r = new Reader(buf);
    return { version: r.varint(), payload: Buffer.from(r.bytes()) };
  },
};

// A message with the one bytes field; empty bytes leave it out, as protocol buffers do.
const message = (payload) => (payload.length ? Buffer.concat([Buffer.from([0x0a]), bytes(payload)]) : Buffer.alloc(0));
// The field's last occurrence; other fields skipped.
function payloadOf(msg) {
  const r = new Reader(msg);
  let payload = Buffer.alloc(0);
  while (r.at < msg.length) {
    const key = r.varint();
    if (key !== 0x0a) throw new Error(`unexpected field key ${key}`);
    payload = Buffer.from(r.bytes());
  }
  return payload;
}

function rawClient(port, host = '127.0.0.1') {
  return new grpc.Client(`${host}:${port}`, grpc.credentials.createInsecure());
}

// One unary call on `method`: resolves with the answer's payload, rejects with the status.
function rawCall(client, method, payload) {
  return new Promise((resolve, reject) => {
    client.makeUnaryRequest(SERVICE + method, (b) => message(b), payloadOf, payload, (error, answer) => {
      if (error) reject(error);
      else resolve(answer);
    });
  });
}

// Whether a VornekPeerServer answers on host:port: a release of an unknown key answers 01 00
// there, and nothing else that might hold the port answers so. A fresh client per try, so that
// no back-off of an earlier failed connection delays it.
async function peerAnswers(port, host) {
  const client = rawClient(port, host.includes(':') ? `[${host}]` : host);
  try {
    const answer = await rawCall(client, 'ReleaseSessionRef', encode.ref('00000000-0000-4000-8000-000000000000'));
    return answer.equals(Buffer.from([1, 0]));
  } catch {
    return false;
  } finally {
    client.close();
  }
}

// When a fake peer gives its answers, and whether calls overlapped: each answer after `delayMs`,
// or, with `gate` n, once n calls are in progress at once (or, should they never be, ten seconds
// after the first was held), so that calls which may overlap are seen to, however slowly they
// arrive.
class Pacing {
  constructor() {
    this.reset();
  }
  reset() {
    // A release still pending from the last test would open this one's gate early.
    clearTimeout(this.timer);
    this.delayMs = 0;
    this.gate = 0;
    this.overlapped = false;
    this.active = 0;
    this.held = [];
  }
  // Calls `reply` when the call's answer is due.
  answer(reply) {
    this.active++;
    if (this.active > 1) this.overlapped = true;
    const done = () => {
      this.active--;
      reply();
    };
    if (!this.gate) {
      setTimeout(done, this.delayMs);
      return;
    }
    this.held.push(done);
    if (this.held.length >= this.gate) this.release();
    else if (this.held.length === 1) this.timer = setTimeout(() => this.release(), 10000).unref();
  }
  release() {
    clearTimeout(this.timer);
    this.held.splice(0).forEach((done) => done());
  }
}

const PORT_TAKEN = 'PeerTransportError: gRPC transport error: transport error';

// A VornekPeerServer serving in a child process, once it answers. The port is free when chosen
// but may be taken before the child binds it, by another test's server that then answers in its
// place: only the child's own listener counts, and a child that cannot bind the port is started
// again on another. stop() kills the child (only while it runs: its PID is not reused under it).
// `port` and `spawnIn` serve a soak in network namespaces: a fixed port in a namespace of the
// soak's own, where nothing else listens, and the command line that runs the child there.
async function startPeerServer({ host = '127.0.0.1', nodeId = 'node-b', port: fixedPort,
  spawnIn = (argv) => [argv[0], argv.slice(1)] } = {}) {
  for (;;) {
    const port = fixedPort ?? await freePort(host);
    const addr = host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
    const [command, args] = spawnIn([process.execPath, path.join(__dirname, 'fixtures', 'peer_server_child.js'), addr,
      nodeId]);
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const exited = new Promise((resolve) => child.once('close', resolve));
    let gone = false;
    exited.then(() => { gone = true; });
    // A child that neither serves nor ends within a minute fails the test instead of hanging it.
    const deadline = Date.now() + 60000;
    const serving = async () => (fixedPort !== undefined || listensOn(child.pid, port)) &&
      peerAnswers(port, host);
    while (!gone && !await serving()) {
      if (Date.now() > deadline) {
        child.kill('SIGKILL');
        throw new Error(`peer server on ${addr} did not answer: ${stderr}`);
      }
      await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 20))]);
    }
    if (gone) {
      if (stderr.trim() === PORT_TAKEN && fixedPort === undefined) continue;
      throw new Error(`peer server on ${addr} exited with ${child.exitCode}: ${stderr}`);
    }
    return {
      port,
      addr,
      child,
      stderr: () => stderr,
      stop() {
        child.kill('SIGKILL');
      },
    };
  }
}

// One client of a load on a peer server (the soak script's and the load test's): a call at a time
// until `until` (a Date.now() time), each running a sub-workflow that echoes a value naming the
// client and its sequence number, and every tenth also keeping a value, reading it back and
// releasing it. Counts answers, reference cycles and wrong answers in `counts`; a call that
// fails is counted by `onError` and the loop goes on.
async function peerLoadLoop(client, id, until, counts, onError) {
  for (let seq = 0; Date.now() < until; seq++) {
    try {
      const answer = await client.invokeSubWorkflow({ workflowName: 'load', stepIds: ['peer-test::echo'],
        input: { client: id, seq } });
      if (answer.result?.client !== id || answer.result?.seq !== seq) counts.wrong++;
      counts.calls++;
      if (seq % 10 === 0) {
        const kept = await client.invokeSubWorkflow({ workflowName: 'load', stepIds: ['peer-test::keep'],
          input: { tag: 'load', data: `${id}:${seq}` } });
        const ref = { envelopeVersion: 1, refUuid: kept.result.key };
        const read = await client.derefSessionRef(ref);
        // The value comes back as kept: its type tag's length (4 bytes, big-endian), the tag, the data.
        if (!Buffer.from(read.payload).equals(Buffer.from(`\0\0\0\x04load${id}:${seq}`))) counts.wrong++;
        await client.releaseSessionRef(ref);
        counts.refs++;
      }
    } catch (error) {
      onError(error);
    }
  }
}

module.exports = { encode, decode, rawClient, rawCall, startPeerServer, peerLoadLoop, Pacing, varint, message, payloadOf, grpc };
