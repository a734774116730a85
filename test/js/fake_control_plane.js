'use strict';
// A fake control plane on @grpc/grpc-js, 127.0.0.1 on a free port. It records every call (method,
// payload, authorization metadata) and the order in which calls enter and leave, and answers what
// a test scripted per method: payload bytes or a status for the unary calls, events, an end or a
// status for the server streams. The messages are written by hand, as the model server's fake
// writes them (field 1 holding the payload); `codec` writes the compact records that the answers
// carry, for the tests only.
//
// WorkerSession is declared with the service, so that a worker reaches the fake; a test scripts
// it through scripts.WorkerSession(call), which gets grpc-js's duplex call.
const grpc = require('@grpc/grpc-js');
const { serialize, deserialize, varint, asBuffer } = require('./fake_model_server');

const SERVICE = '/vornek.controlplane.v1.VornekControlPlane/';
const UNARY = ['SubmitWorkflow', 'CancelWorkflow', 'DescribeWorkflow', 'ListWorkers', 'DrainWorker',
  'RespondToInput'];
const SERVER_STREAMS = ['SubscribeRunEvents', 'SubscribeAll'];

const definition = (name, requestStream, responseStream) => ({
  path: SERVICE + name,
  requestStream,
  responseStream,
  requestSerialize: serialize,
  requestDeserialize: deserialize,
  responseSerialize: serialize,
  responseDeserialize: deserialize,
});
const serviceDefinition = Object.fromEntries([
  ...UNARY.map((m) => [m, definition(m, false, false)]),
  ...SERVER_STREAMS.map((m) => [m, definition(m, false, true)]),
  ['WorkerSession', definition('WorkerSession', true, true)],
]);

// ---- the compact records of the answers ----

const u64 = (n) => varint(BigInt(n));
const text = (s) => {
  const bytes = Buffer.from(s, 'utf8');
  return Buffer.concat([varint(bytes.length), bytes]);
};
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

// ---- the server ----

// scripts[method]: unary: async (payload, call) => answer, the answer being bytes (a Buffer or hex
// text) or { code, details } for a status; server streams: async (payload, stream) => nothing,
// writing through stream.send(bytes), stream.end(), stream.fail(status), or stream.open(), which
// sends the response headers alone (a stream the control plane has taken but has nothing on yet).
// Unscripted methods answer UNIMPLEMENTED.
async function startFakeControlPlane({ credentials = grpc.ServerCredentials.createInsecure() } = {}) {
  const server = new grpc.Server();
  const fake = {
    calls: [],      // { method, payload, authorization } in arrival order
    order: [],      // 'enter Method' and 'leave Method', as calls arrive and are answered
    inFlight: 0,
    maxInFlight: 0,
    cancelled: [],  // { method, at: Date.now() } of each stream the client cancelled
    scripts: {},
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
    fake.calls.push({ method: 'WorkerSession', payload: undefined, authorization: call.metadata.get('authorization').map(String) });
    const script = fake.scripts.WorkerSession;
    if (!script) call.emit('error', { code: grpc.status.UNIMPLEMENTED });
    else script(call);
  };
  server.addService(serviceDefinition, handlers);
  fake.port = await new Promise((resolve, reject) => {
    server.bindAsync('127.0.0.1:0', credentials, (error, port) => (error ? reject(error) : resolve(port)));
  });
  fake.url = `http://127.0.0.1:${fake.port}`;
  return fake;
}

module.exports = { startFakeControlPlane, serviceDefinition, codec, STATUSES };
