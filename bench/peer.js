'use strict';
// Peer calls to one VornekPeerServer serving in a child process: N deref calls (default 20,000)
// of a reference whose payload is empty and of one with a 64 KiB payload, one call after another
// (a VornekPeerClient makes its calls one at a time), from VornekPeerClient and from
// @grpc/grpc-js with the messages written by hand. Prints calls per second and payload MB/s of
// each (medians over the rounds) and the ratio vornek / grpc-js.
//
// Run by hand after a build (the server's steps come from the test addon):
//   node bench/peer.js [calls=20000] [rounds=3]
// A Release build is picked with VORNEK_TEST_ADDON=build-release/vornek_test.node.
const { testAddonPath } = require('../test/js/helpers');
const { startPeerServer, grpc } = require('../test/js/peer_helpers');

const { VornekPeerClient } = require(testAddonPath);

const calls = Number(process.argv[2] ?? 20000);
const rounds = Number(process.argv[3] ?? 3);

function varint(n) {
  const out = [];
  while (n >= 0x80) {
    out.push((n & 0x7f) | 0x80);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return Buffer.from(out);
}
const message = (b) => (b.length ? Buffer.concat([Buffer.from([0x0a]), varint(b.length), b]) : Buffer.alloc(0));
// The length-delimited bytes after the first byte: the payload of an answer's one field (after
// its key 0x0A), and that of a deref record (after the envelope version 1).
function bytesAfterFirst(buf) {
  let at = 1;
  let length = 0;
  let shift = 1;
  for (;;) {
    const b = buf[at++];
    length += (b & 0x7f) * shift;
    if ((b & 0x80) === 0) break;
    shift *= 128;
  }
  return buf.subarray(at, at + length);
}

async function timed(body) {
  const start = process.hrtime.bigint();
  const bytes = await body();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { perSecond: calls / seconds, mbPerSecond: bytes / seconds / 1e6 };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const server = await startPeerServer({ nodeId: 'bench' });
  const { port } = server;
  try {
    const vornek = await VornekPeerClient.connect(`http://127.0.0.1:${port}`, 'bench');
    const raw = new grpc.Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
    const rawDeref = (request) => new Promise((resolve, reject) => raw.makeUnaryRequest(
      '/vornek.peer.v1.VornekPeer/DerefSessionRef', message, bytesAfterFirst, request,
      (error, answer) => (error ? reject(error) : resolve(answer))));

    for (const [label, size] of [['empty payload', 0], ['64 KiB payload', 65536]]) {
      const kept = await vornek.invokeSubWorkflow({ workflowName: 'bench', stepIds: ['peer-test::keep'],
        input: { tag: '', data: 'x'.repeat(size) } });
      const key = kept.result.key;
      const request = { envelopeVersion: 1, refUuid: key };
      const rawRequest = Buffer.concat([Buffer.from([1, 0x10]), Buffer.from(key.replace(/-/g, ''), 'hex')]);
      const viaVornek = async () => {
        let bytes = 0;
        for (let i = 0; i < calls; i++) bytes += (await vornek.derefSessionRef(request)).payload.length;
        return bytes;
      };
      const viaGrpcJs = async () => {
        let bytes = 0;
        for (let i = 0; i < calls; i++) bytes += bytesAfterFirst(await rawDeref(rawRequest)).length;
        return bytes;
      };
      await viaVornek();
      await viaGrpcJs();
      const ours = [];
      const theirs = [];
      for (let r = 0; r < rounds; r++) {
        ours.push(await timed(viaVornek));
        theirs.push(await timed(viaGrpcJs));
      }
      const a = median(ours.map((x) => x.perSecond));
      const b = median(theirs.map((x) => x.perSecond));
      console.log(`${label}: ${calls} deref calls`);
      console.log(`  VornekPeerClient  ${a.toFixed(0)} calls/s  ${median(ours.map((x) => x.mbPerSecond)).toFixed(1)} MB/s`);
      console.log(`  @grpc/grpc-js     ${b.toFixed(0)} calls/s  ${median(theirs.map((x) => x.mbPerSecond)).toFixed(1)} MB/s`);
      console.log(`  ratio vornek / grpc-js: ${(a / b).toFixed(2)}`);
    }
    raw.close();
  } finally {
    server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
