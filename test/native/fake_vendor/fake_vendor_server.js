'use strict';
// A stand-in for the vendors' file APIs, for the native tests of the provider file stores: an
// HTTP server on 127.0.0.1 that answers with replies the test scripted and records every request
// it got, multipart bodies taken apart.
//
// The test drives it over the child's standard streams, one JSON object per line:
// - at start the server prints {"port": N};
// - {"op":"reply", "method", "path", ...reply} queues a reply for the next request with that
//   method and path (the request target with its query; "*" takes any path); answered {"ok":true}.
//   A reply has "status", "headers" ([[name, value], ...]) and either "body" (text),
//   "body_base64", or "chunks" (base64 pieces sent one by one, "chunk_delay_ms" apart, default
//   20); with "cut": true the connection is destroyed after the chunks, mid-body. A reply with
//   "repeat_base64" and "repeat_times" sends that piece so many times, with its Content-Length.
// - {"op":"requests"} is answered {"requests":[...]}: method, target, header pairs as received,
//   the body in base64 and, for multipart bodies, the parsed parts.
// A request without a scripted reply is answered 500 "no scripted reply". The server ends when
// its standard input closes.
const http = require('node:http');
const readline = require('node:readline');

const replies = [];
const requests = [];

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

// The boundary parameter of a multipart Content-Type, or null.
function boundaryOf(contentType) {
  const match = /^multipart\/(related|form-data)\s*;.*\bboundary=("([^"]*)"|[^;\s]+)/i.exec(contentType || '');
  if (!match) return null;
  return { kind: match[1].toLowerCase(), boundary: match[3] !== undefined ? match[3] : match[2] };
}

// The parts of a multipart body, each with its header lines and content, or an error naming the
// first place where the body is not well formed.
function parseMultipart(kind, boundary, body) {
  const delimiter = Buffer.from('--' + boundary);
  const crlf = Buffer.from('\r\n');
  if (body.indexOf(delimiter) !== 0) return { kind, boundary, error: 'body does not start with the boundary' };
  const parts = [];
  let at = delimiter.length;
  for (;;) {
    if (body.subarray(at, at + 2).toString() === '--') {
      const rest = body.subarray(at + 2).toString('latin1');
      return { kind, boundary, parts, epilogue: rest };
    }
    if (body.indexOf(crlf, at) !== at) return { kind, boundary, error: `no CRLF after a boundary at ${at}` };
    at += 2;
    const headerEnd = body.indexOf('\r\n\r\n', at);
    if (headerEnd < 0) return { kind, boundary, error: `part headers without an end at ${at}` };
    const headers = body
      .subarray(at, headerEnd)
      .toString('latin1')
      .split('\r\n')
      .map((line) => {
        const colon = line.indexOf(':');
        return colon < 0 ? [line, null] : [line.slice(0, colon), line.slice(colon + 1).trim()];
      });
    const contentStart = headerEnd + 4;
    const next = body.indexOf(Buffer.concat([crlf, delimiter]), contentStart);
    if (next < 0) return { kind, boundary, error: `part without a closing boundary at ${contentStart}` };
    parts.push({ headers, body_base64: body.subarray(contentStart, next).toString('base64') });
    at = next + 2 + delimiter.length;
  }
}

function takeReply(method, target) {
  const index = replies.findIndex((r) => r.method === method && (r.path === '*' || r.path === target));
  return index < 0 ? null : replies.splice(index, 1)[0];
}

// A long body made of one piece repeated, written as the socket takes it: for the limits of
// whole-body reads, without holding the body here or passing it over the command pipe.
function answerRepeated(res, reply) {
  const piece = Buffer.from(reply.repeat_base64, 'base64');
  let left = reply.repeat_times;
  res.writeHead(reply.status, [...(reply.headers || []).flat(), 'Content-Length', String(piece.length * left)]);
  const pump = () => {
    while (left > 0) {
      left -= 1;
      if (!res.write(piece)) {
        res.once('drain', pump);
        return;
      }
    }
    res.end();
  };
  res.on('close', () => {
    left = 0;
  });
  pump();
}

function answer(res, reply) {
  if (reply.repeat_base64 !== undefined) {
    answerRepeated(res, reply);
    return;
  }
  const headers = reply.headers || [];
  if (!reply.chunks) {
    const body =
      reply.body_base64 !== undefined ? Buffer.from(reply.body_base64, 'base64') : Buffer.from(reply.body || '');
    res.writeHead(reply.status, [...headers.flat(), 'Content-Length', String(body.length)]);
    res.end(body);
    return;
  }
  // Chunked transfer: each piece leaves in its own write, so the client reads them apart.
  res.writeHead(reply.status, headers.flat());
  const delay = reply.chunk_delay_ms === undefined ? 20 : reply.chunk_delay_ms;
  const pieces = reply.chunks.map((c) => Buffer.from(c, 'base64'));
  const step = (i) => {
    if (i === pieces.length) {
      if (reply.cut) res.socket.destroy();
      else res.end();
      return;
    }
    res.write(pieces[i]);
    setTimeout(() => step(i + 1), delay);
  };
  step(0);
}

const server = http.createServer((req, res) => {
  const pieces = [];
  req.on('data', (piece) => pieces.push(piece));
  req.on('end', () => {
    const body = Buffer.concat(pieces);
    const headerPairs = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headerPairs.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const record = { method: req.method, target: req.url, headers: headerPairs, body_base64: body.toString('base64') };
    const multipart = boundaryOf(req.headers['content-type']);
    if (multipart) record.multipart = parseMultipart(multipart.kind, multipart.boundary, body);
    requests.push(record);
    const reply = takeReply(req.method, req.url);
    if (!reply) {
      const text = `no scripted reply for ${req.method} ${req.url}`;
      res.writeHead(500, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
      return;
    }
    answer(res, reply);
  });
});

server.listen(0, '127.0.0.1', () => {
  send({ port: server.address().port });
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  if (command.op === 'reply') {
    replies.push(command);
    send({ ok: true });
  } else if (command.op === 'requests') {
    send({ requests });
  } else {
    send({ error: `unknown op ${command.op}` });
  }
});
input.on('close', () => process.exit(0));
