'use strict';
// A fake control plane on @grpc/grpc-js, 127.0.0.1 on a free port. It records every call (method,
// payload, authorization metadata) and the order in which calls enter and leave, and answers what
// a test scripted per method: payload bytes or a status for the unary calls, events, an end or a
// status for the server streams. The messages are written by hand, as the model server's fake
// writes them (field 1 holding the payload); `codec` writes the compact records that the answers
// carry, for the tests only.
//
// WorkerSession is declared with the service, so that a worker reaches the fake; a test scripts
// it through scripts.WorkerSession(session), which gets the session of `workerSession` below (the
// frames the worker sent, decoded, and ways to answer, wait, end or fail), and finds every session
// in `fake.sessions`, in arrival order.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const { methodDefinition, varint, asBuffer } = require('./fake_model_server');

const SERVICE = '/vornek.controlplane.v1.VornekControlPlane/';
const UNARY = ['SubmitWorkflow', 'CancelWorkflow', 'DescribeWorkflow', 'ListWorkers', 'DrainWorker',
  'RespondToInput'];
const SERVER_STREAMS = ['SubscribeRunEvents', 'SubscribeAll'];

const definition = (name, requestStream, responseStream) =>
  methodDefinition(SERVICE + name, requestStream, responseStream);
const serviceDefinition = Object.fromEntries([
  ...UNARY.map((m) => [m, definition(m, false, false)]),
  ...SERVER_STREAMS.map((m) => [m, definition(m, false, true)]),
  ['WorkerSession', definition('WorkerSession', true, true)],
]);

// ---- the compact records of the answers ----

const u64 = (n) => varint(BigInt(n));
const bytes = (buf) => Buffer.concat([varint(buf.length), buf]);
const text = (s) => bytes(Buffer.from(s, 'utf8'));
// A 36-character or 32-digit UUID as its byte string: length 16, then the bytes.
const uuid = (id) => Buffer.concat([Buffer.from([0x10]), Buffer.from(id.replace(/-/g, ''), 'hex')]);
const option = (value, write) => (value === undefined ? Buffer.from([0]) : Buffer.concat([Buffer.from([1]), write(value)]));
const list = (items, write) => Buffer.concat([varint(items.length), ...items.map(write)]);
const f32 = (x) => {
  const b = Buffer.alloc(4);
  b.writeFloatLE(x);
  return b;
};

const STATUSES = ['Pending', 'Running', 'Completed', 'Failed', 'Cancelled'];

const codec = {
  // RunInfoWire in its wire order; `status` a name or an index, `output` the JSON text.
  runInfo: ({ envelope = 3, runId, status = 'Running', startedAtMs = 0, lastEventAtMs, assignedTo, completedAtMs,
    output = '', error, trailing = '' }) => Buffer.concat([
    varint(envelope), uuid(runId), varint(typeof status === 'number' ? status : STATUSES.indexOf(status)),
    u64(startedAtMs), option(lastEventAtMs, u64), option(assignedTo, text), option(completedAtMs, u64),
    text(output), option(error, text), text(trailing),
  ]),
  // ListWorkersResponse; `admission` {fixed: n} | {vramBudget: mb} | 'reactive'.
  workers: (workers, envelope = 3) => Buffer.concat([varint(envelope), list(workers, codec.worker)]),
  worker: ({ envelope = 3, nodeId, capabilities = [], tags = {}, admission = { fixed: 1 }, inFlight = 0, load,
    connectedAtMs = 0, trailing = '' }) => Buffer.concat([
    varint(envelope), text(nodeId),
    list(capabilities, ({ kind, version }) => Buffer.concat([text(kind), varint(version)])),
    list(Object.keys(tags).sort(), (k) => Buffer.concat([text(k), text(tags[k])])),
    admission === 'reactive' ? varint(2)
      : admission.vramBudget !== undefined ? Buffer.concat([varint(1), u64(admission.vramBudget)])
        : Buffer.concat([varint(0), varint(admission.fixed)]),
    varint(inFlight),
    option(load, ({ headroom, reservedSet = [], vramReservedMb, reservedTotal = 0 }) => Buffer.concat([
      f32(headroom), list([...reservedSet].sort(), text), option(vramReservedMb, u64), u64(reservedTotal)])),
    u64(connectedAtMs), text(trailing),
  ]),
  // RunEventWire; `data` the JSON text.
  runEvent: ({ envelope = 3, runId, eventType, data, timestampMs = 0 }) => Buffer.concat([
    varint(envelope), uuid(runId), text(eventType), text(data), u64(timestampMs)]),
  uuid,
  text,
};

// ---- the frames of a worker session ----

// An Assignment record: no parent run, resource hint, priority, selector or tolerations.
const assignmentRecord = ({ envelope = 3, runId, workflowName = 'wf', workflowVersion, input = '{}', deadlineMs,
  attempt = 1 }) => Buffer.concat([
  varint(envelope), uuid(runId), Buffer.from([0]), text(workflowName), option(workflowVersion, varint),
  Buffer.isBuffer(input) ? bytes(input) : text(input),
  option(deadlineMs, u64), varint(attempt), Buffer.from([0, 0, 0, 0, 0, 0]),
]);

// What the control plane sends: each frame is its variant index, then its record.
const frames = {
  welcome: ({ sessionId = '5e55105e-0000-4000-8000-000000000001' } = {}) => Buffer.concat([
    Buffer.from([0, 3]), uuid(sessionId), Buffer.from([3])]),
  assignment: (a) => Buffer.concat([Buffer.from([1]), assignmentRecord(a)]),
  offer: (a) => Buffer.concat([Buffer.from([2, 3]), assignmentRecord(a)]),
  cancel: (runId) => Buffer.concat([Buffer.from([3, 3]), uuid(runId)]),
  drain: (immediate) => Buffer.from([4, 3, immediate ? 1 : 0]),
  reject: (reason) => Buffer.concat([Buffer.from([5]), text(reason)]),
  inputResponse: ({ runId, requestId, responseJson }) => Buffer.concat([
    Buffer.from([6, 3]), uuid(runId), text(requestId), text(responseJson)]),
};

class Cursor {
  constructor(buf) {
    this.buf = buf;
    this.at = 0;
  }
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
  u32() { return Number(this.varint()); }
  byte() { return this.buf[this.at++]; }
  bytes() {
    const n = this.u32();
    this.at += n;
    return this.buf.subarray(this.at - n, this.at);
  }
  text() { return this.bytes().toString('utf8'); }
  uuid() {
    const h = this.bytes().toString('hex');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }
  option(read) { return this.byte() === 0 ? undefined : read(); }
}

const OUTCOMES = ['Completed', 'Failed', 'Cancelled'];

// What a worker sends, decoded as far as the tests look; `bytes` is the whole frame.
function readWorkerFrame(buf) {
  const r = new Cursor(buf);
  const index = r.u32();
  const envelope = r.u32();
  switch (index) {
    case 0: return { kind: 'Hello', envelope, nodeId: r.text(), bytes: buf };
    case 1: return { kind: 'Heartbeat', envelope, inFlight: r.u32(), bytes: buf };
    case 2: return { kind: 'AssignmentResult', envelope, runId: r.uuid(), outputJson: r.text(),
      outcome: OUTCOMES[r.byte()], error: r.option(() => r.text()), bytes: buf };
    case 3: return { kind: 'RunEvent', envelope, runId: r.uuid(), eventType: r.text(), data: r.text(),
      timestampMs: r.varint(), bytes: buf };
    case 4: return { kind: 'OfferDecision', envelope, runId: r.uuid(), decline: r.option(() => r.u32()), bytes: buf };
    default: return { kind: `frame ${index}`, envelope, bytes: buf };
  }
}

// Polls `check` until it answers something other than undefined, for at most `ms`.
async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`fake control plane: no ${what} within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// One worker session: the frames the worker sent, in order, and the fake's side of the stream.
function workerSession(call) {
  const authorization = call.metadata.get('authorization');
  const session = {
    call,
    authorization: authorization.length ? authorization.map(String) : undefined,
    frames: [],
    halfClosed: false,  // the worker ended its side
    cancelled: false,   // the worker cancelled the call (or went away)
    send: (frame) => call.write(frame),
    welcome: (options) => session.send(frames.welcome(options)),
    end: () => call.end(),
    fail: (status) => call.emit('error', status),
    framesOf: (kind) => session.frames.filter((f) => f.kind === kind),
    // The first frame of `kind` (sent at any time) for which `where` holds, within `ms`.
    frame: (kind, where = () => true, ms = 2000) =>
      until(() => session.frames.find((f) => f.kind === kind && where(f)), ms, `${kind} frame`),
    // Resolves once the worker has left the call (ended its side or cancelled it).
    gone: (ms = 2000) => until(() => (session.halfClosed || session.cancelled ? true : undefined), ms, 'end of the session'),
  };
  call.on('data', (message) => session.frames.push(readWorkerFrame(message)));
  call.on('end', () => { session.halfClosed = true; });
  call.on('cancelled', () => { session.cancelled = true; });
  call.on('error', () => {});
  return session;
}

// ---- certificates for TLS fakes ----

// A CA with a server certificate for 127.0.0.1 and a client certificate, and a second CA.
function makeCertificates() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-cp-tls-'));
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  for (const ca of ['ca', 'other-ca']) {
    openssl('req', '-x509', ...key, '-keyout', file(`${ca}.key`), '-out', file(`${ca}.pem`), '-days', '2',
      '-subj', `/CN=vornek ${ca}`, '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  }
  for (const [name, ext] of [['server', 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n'],
    ['client', 'extendedKeyUsage=clientAuth\n']]) {
    openssl('req', ...key, '-keyout', file(`${name}.key`), '-out', file(`${name}.csr`), '-subj', `/CN=vornek ${name}`);
    fs.writeFileSync(file(`${name}.ext`), `basicConstraints=CA:FALSE\n${ext}`);
    openssl('x509', '-req', '-in', file(`${name}.csr`), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
      '-CAcreateserial', '-out', file(`${name}.pem`), '-days', '2', '-extfile', file(`${name}.ext`));
  }
  return { dir, file };
}

// The fake's side of mutual TLS over those certificates: the server certificate, and a client
// certificate of the first CA required.
function serverTlsCredentials(file) {
  return grpc.ServerCredentials.createSsl(fs.readFileSync(file('ca.pem')),
    [{ private_key: fs.readFileSync(file('server.key')), cert_chain: fs.readFileSync(file('server.pem')) }], true);
}

// ---- the server ----

// scripts[method]: unary: async (payload, call) => answer, the answer being bytes (a Buffer or hex
// text) or { code, details } for a status; server streams: async (payload, stream) => nothing,
// writing through stream.send(bytes), stream.end(), stream.fail(status), or stream.open(), which
// sends the response headers alone (a stream the control plane has taken but has nothing on yet).
// Unscripted methods answer UNIMPLEMENTED.
// `host` and `port` are where it listens (a soak restarts it on the port it had).
async function startFakeControlPlane({ credentials = grpc.ServerCredentials.createInsecure(), host = '127.0.0.1',
  port = 0 } = {}) {
  const server = new grpc.Server();
  const fake = {
    calls: [],      // { method, payload, authorization } in arrival order
    order: [],      // 'enter Method' and 'leave Method', as calls arrive and are answered
    inFlight: 0,
    maxInFlight: 0,
    cancelled: [],  // { method, at: Date.now() } of each stream the client cancelled
    scripts: {},
    sessions: [],   // every worker session, in arrival order
    // The n-th worker session (0 the first), within `ms`.
    session: (n, ms = 2000) => until(() => fake.sessions[n], ms, `worker session ${n}`),
    port: 0,
    close: () => new Promise((resolve) => server.tryShutdown(() => resolve())),
    kill: () => server.forceShutdown(),
    callsOf: (method) => fake.calls.filter((c) => c.method === method),
  };
  const record = (method, call) => {
    const authorization = call.metadata.get('authorization');
    fake.calls.push({ method, payload: call.request, authorization: authorization.length ? authorization.map(String) : undefined });
  };
  const enter = (method) => {
    fake.order.push(`enter ${method}`);
    fake.inFlight++;
    fake.maxInFlight = Math.max(fake.maxInFlight, fake.inFlight);
  };
  const leave = (method) => {
    fake.inFlight--;
    fake.order.push(`leave ${method}`);
  };
  const handlers = {};
  for (const method of UNARY) {
    handlers[method] = async (call, callback) => {
      record(method, call);
      enter(method);
      let reply;
      try {
        const script = fake.scripts[method];
        reply = script ? await script(call.request, call) : { code: grpc.status.UNIMPLEMENTED };
      } catch (error) {
        reply = { code: grpc.status.INTERNAL, details: String(error) };
      }
      leave(method);
      if (reply && reply.code !== undefined) callback({ code: reply.code, details: reply.details ?? '' });
      else callback(null, asBuffer(reply ?? ''));
    };
  }
  for (const method of SERVER_STREAMS) {
    handlers[method] = async (call) => {
      record(method, call);
      call.on('cancelled', () => fake.cancelled.push({ method, at: Date.now() }));
      const script = fake.scripts[method];
      if (!script) {
        call.emit('error', { code: grpc.status.UNIMPLEMENTED });
        return;
      }
      await script(call.request, {
        send: (b) => call.write(asBuffer(b)),
        end: () => call.end(),
        fail: (status) => call.emit('error', status),
        open: () => call.sendMetadata(new grpc.Metadata()),
        call,
      });
    };
  }
  handlers.WorkerSession = (call) => {
    record('WorkerSession', call);
    const session = workerSession(call);
    fake.sessions.push(session);
    const script = fake.scripts.WorkerSession;
    if (!script) call.emit('error', { code: grpc.status.UNIMPLEMENTED });
    else script(session);
  };
  server.addService(serviceDefinition, handlers);
  fake.port = await new Promise((resolve, reject) => {
    server.bindAsync(`${host}:${port}`, credentials, (error, bound) => (error ? reject(error) : resolve(bound)));
  });
  fake.url = `http://${host}:${fake.port}`;
  return fake;
}

module.exports = { startFakeControlPlane, serviceDefinition, codec, frames, readWorkerFrame, Cursor, makeCertificates,
  serverTlsCredentials, STATUSES };
