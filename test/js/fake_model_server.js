'use strict';
// A fake model server on @grpc/grpc-js, 127.0.0.1 on a free port: it records the payload of
// every call, counts the calls in flight, and answers what a test scripted per method (payload
// bytes, a status, a stream, a delay). The messages are written by hand: field 1,
// length-delimited (0x0A, a varint length, the bytes).
const grpc = require('@grpc/grpc-js');

const SERVICE = '/vornek.modelserver.v1.VornekModelServer/';
const UNARY = ['Complete', 'Embed', 'Transcribe', 'GenerateImage', 'GenerateMusic', 'TextToSpeech', 'Load',
  'LoadFromHf', 'Unload', 'IsLoaded', 'Status', 'LoadAdapter', 'UnloadAdapter', 'ListAdapters'];
const SERVER_STREAMS = ['StreamComplete', 'FetchBlob'];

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

// A payload message: field 1 holds the bytes; other fields are skipped.
function serialize(payload) {
  return payload.length === 0 ? Buffer.alloc(0) : Buffer.concat([Buffer.from([0x0a]), varint(payload.length), payload]);
}
function deserialize(buf) {
  let at = 0;
  let payload = Buffer.alloc(0);
  const read = () => {
    let value = 0;
    let shift = 0;
    for (;;) {
      const b = buf[at++];
      value += (b & 0x7f) * 2 ** shift;
      if ((b & 0x80) === 0) return value;
      shift += 7;
    }
  };
  while (at < buf.length) {
    const tag = read();
    const wire = tag & 7;
    if (wire === 2) {
      const n = read();
      if (tag >> 3 === 1) payload = buf.subarray(at, at + n);
      at += n;
    } else if (wire === 0) {
      read();
    } else {
      break;
    }
  }
  return Buffer.from(payload);
}

// A method of a service whose messages are one bytes field, read and written by hand.
const methodDefinition = (methodPath, requestStream, responseStream) => ({
  path: methodPath,
  requestStream,
  responseStream,
  requestSerialize: serialize,
  requestDeserialize: deserialize,
  responseSerialize: serialize,
  responseDeserialize: deserialize,
});
const definition = (name, requestStream, responseStream) =>
  methodDefinition(SERVICE + name, requestStream, responseStream);
const serviceDefinition = Object.fromEntries([
  ...UNARY.map((m) => [m, definition(m, false, false)]),
  ...SERVER_STREAMS.map((m) => [m, definition(m, false, true)]),
  ['UploadBlob', definition('UploadBlob', true, false)],
]);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// An answer as a test scripts it: bytes (Buffer or hex text), or { code, details } for a status.
const asBuffer = (b) => (Buffer.isBuffer(b) ? b : Buffer.from(b.replace(/ /g, ''), 'hex'));

// scripts[method]: unary and upload: async (payload or frames) => answer; server streams:
// async (payload, call) => nothing, writing to call itself (send(bytes), end(), fail(status)).
// `host` and `port` are where it listens (a soak restarts it on the port it had).
async function startFakeModelServer({ credentials = grpc.ServerCredentials.createInsecure(), host = '127.0.0.1',
  port = 0 } = {}) {
  const server = new grpc.Server();
  const fake = {
    calls: [],  // { method, payload } or { method, frames } in arrival order
    inFlight: 0,
    maxInFlight: 0,
    cancelled: [],  // methods whose stream the client cancelled
    scripts: {},
    port: 0,
    close: () => new Promise((resolve) => server.tryShutdown(() => resolve())),
    kill: () => server.forceShutdown(),
    callsOf: (method) => fake.calls.filter((c) => c.method === method),
  };
  const enter = () => {
    fake.inFlight++;
    fake.maxInFlight = Math.max(fake.maxInFlight, fake.inFlight);
  };
  const answer = (callback, reply) => {
    if (reply && reply.code !== undefined) callback({ code: reply.code, details: reply.details ?? '' });
    else callback(null, asBuffer(reply ?? ''));
  };
  const handlers = {};
  for (const method of UNARY) {
    handlers[method] = async (call, callback) => {
      fake.calls.push({ method, payload: call.request });
      enter();
      try {
        const script = fake.scripts[method];
        answer(callback, script ? await script(call.request) : { code: grpc.status.UNIMPLEMENTED });
      } finally {
        fake.inFlight--;
      }
    };
  }
  for (const method of SERVER_STREAMS) {
    handlers[method] = async (call) => {
      fake.calls.push({ method, payload: call.request });
      call.on('cancelled', () => fake.cancelled.push(method));
      const script = fake.scripts[method];
      if (!script) {
        call.emit('error', { code: grpc.status.UNIMPLEMENTED });
        return;
      }
      await script(call.request, {
        send: (b) => call.write(asBuffer(b)),
        end: () => call.end(),
        fail: (status) => call.emit('error', status),
        call,
      });
    };
  }
  handlers.UploadBlob = (call, callback) => {
    const entry = { method: 'UploadBlob', frames: [] };
    fake.calls.push(entry);
    enter();
    call.on('data', (frame) => entry.frames.push(frame));
    call.on('end', async () => {
      try {
        const script = fake.scripts.UploadBlob;
        answer(callback, script ? await script(entry.frames) : { code: grpc.status.UNIMPLEMENTED });
      } finally {
        fake.inFlight--;
      }
    });
  };
  server.addService(serviceDefinition, handlers);
  fake.port = await new Promise((resolve, reject) => {
    server.bindAsync(`${host}:${port}`, credentials, (error, bound) => (error ? reject(error) : resolve(bound)));
  });
  return fake;
}

module.exports = { startFakeModelServer, serviceDefinition, methodDefinition, serialize, deserialize, varint, sleep, asBuffer };
