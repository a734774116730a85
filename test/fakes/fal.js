'use strict';
// A stand-in for fal.ai's queue and direct-run hosts: an HTTP server on 127.0.0.1 (port 0) that
// runs scripted jobs and records every request it got. Native and JavaScript suites start it as
// a child process and stop it by its process id (or by closing its standard input).
//
// Driven over the child's standard streams, one JSON object per line:
// - at start the server prints {"port": N};
// - {"op":"job", "model": M, ...script} sets how jobs submitted to model M (the path after the
//   leading "/", without query) behave; answered {"ok":true}. Script members, all optional:
//     statuses:  what the status requests answer, in turn; the last one repeats. Each is a
//                status text ("IN_QUEUE"), an object sent as the status body ({"status":
//                "COMPLETED", "error": "", "metrics": {...}}), or {"reply": {status, headers,
//                body}} sent as it is. Default ["COMPLETED"].
//     result:    the JSON result document (default {"ok": true}); result_reply: a whole reply.
//     submit_reply: a whole reply for the submission instead of accepting the job.
//     urls:      false leaves status_url/response_url out of the submission reply;
//     status_url, response_url: texts sent instead of this server's own URLs.
//     cancel_status: the status of a cancel (default 200).
//     request_id: the id given to the job (default "req-1", "req-2", ... per server).
//   A whole reply is {status, headers: [[name, value], ...], body} (body text) or with
//   "json" (any value, sent as JSON).
// - {"op":"reply", "method", "path", ...reply} queues a whole reply for the next request with
//   that method and target (path and query; "*" takes any); it is taken before any job rule.
//   A reply may give "chunks" (texts written one by one, "chunk_delay_ms" apart, default 20)
//   instead of a body.
// - {"op":"requests"} is answered {"requests": [...]}: method, target, header pairs as
//   received, and the body as text.
// Requests nothing answers get 404 "no such job".
const http = require('node:http');
const readline = require('node:readline');

const jobsByModel = new Map();
const jobs = new Map(); // request id -> { model, script, polls }
const replies = [];
const requests = [];
let nextId = 1;
let port = 0;

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function answer(res, reply) {
  const headers = (reply.headers || []).flat();
  if (reply.chunks) {
    res.writeHead(reply.status || 200, headers);
    const delay = reply.chunk_delay_ms === undefined ? 20 : reply.chunk_delay_ms;
    const step = (i) => {
      if (i === reply.chunks.length) return res.end();
      res.write(reply.chunks[i]);
      setTimeout(() => step(i + 1), delay);
    };
    step(0);
    return;
  }
  let body = reply.body || '';
  if (reply.json !== undefined) {
    body = JSON.stringify(reply.json);
    if (!headers.some((h, i) => i % 2 === 0 && /^content-type$/i.test(h))) headers.push('Content-Type', 'application/json');
  }
  const bytes = Buffer.from(body);
  res.writeHead(reply.status || 200, [...headers, 'Content-Length', String(bytes.length)]);
  res.end(bytes);
}

function json(res, value, status = 200) {
  answer(res, { status, json: value });
}

function takeReply(method, target) {
  const index = replies.findIndex((r) => r.method === method && (r.path === '*' || r.path === target));
  return index < 0 ? null : replies.splice(index, 1)[0];
}

function queueRequest(req, res) {
  const url = new URL(req.url, `http://127.0.0.1:${port}`);
  const path = decodeURIComponent(url.pathname.slice(1));
  const marker = path.lastIndexOf('/requests/');
  if (marker < 0) {
    if (req.method !== 'POST') return json(res, { detail: 'no such job' }, 404);
    const script = jobsByModel.get(path) || {};
    if (script.submit_reply) return answer(res, script.submit_reply);
    const id = script.request_id || `req-${nextId++}`;
    jobs.set(id, { model: path, script, polls: 0 });
    const own = `http://127.0.0.1:${port}/${path}/requests/${id}`;
    const reply = { request_id: id, cancel_url: `${own}/cancel` };
    if (script.urls !== false) {
      reply.status_url = script.status_url || `${own}/status`;
      reply.response_url = script.response_url || own;
    }
    return json(res, reply);
  }
  const model = path.slice(0, marker);
  const rest = path.slice(marker + '/requests/'.length).split('/');
  const job = jobs.get(rest[0]) || (jobsByModel.has(model) ? { model, script: jobsByModel.get(model), polls: 0 } : null);
  if (!job) return json(res, { detail: 'no such job' }, 404);
  if (!jobs.has(rest[0])) jobs.set(rest[0], job);
  const script = job.script;
  if (rest[1] === 'status' && req.method === 'GET') {
    const statuses = script.statuses || ['COMPLETED'];
    const step = statuses[Math.min(job.polls, statuses.length - 1)];
    job.polls += 1;
    if (typeof step === 'string') return json(res, { status: step });
    if (step.reply) return answer(res, step.reply);
    return json(res, step);
  }
  if (rest[1] === 'cancel' && req.method === 'PUT') {
    return answer(res, { status: script.cancel_status || 200, body: '' });
  }
  if (rest.length === 1 && req.method === 'GET') {
    if (script.result_reply) return answer(res, script.result_reply);
    return json(res, script.result === undefined ? { ok: true } : script.result);
  }
  return json(res, { detail: 'no such job' }, 404);
}

const server = http.createServer((req, res) => {
  const pieces = [];
  req.on('data', (piece) => pieces.push(piece));
  req.on('end', () => {
    const body = Buffer.concat(pieces).toString('utf8');
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    requests.push({ method: req.method, target: req.url, headers, body });
    const reply = takeReply(req.method, req.url);
    if (reply) return answer(res, reply);
    queueRequest(req, res);
  });
});

server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  send({ port });
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  if (command.op === 'job') {
    jobsByModel.set(command.model, command);
    send({ ok: true });
  } else if (command.op === 'reply') {
    replies.push(command);
    send({ ok: true });
  } else if (command.op === 'requests') {
    send({ requests });
  } else {
    send({ error: `unknown op ${command.op}` });
  }
});
input.on('close', () => process.exit(0));
