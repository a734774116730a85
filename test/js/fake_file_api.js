'use strict';
// A fake of the provider file services the content stores talk to (Gemini, OpenAI and Anthropic
// Files APIs, fal storage), as a node:http server on 127.0.0.1, port 0, in a child process: its
// buffers and sockets stay out of the measured process, and it keeps serving while the test's
// own thread is busy.
//
//   const { startFakeFileApi, syntheticBytes } = require('./fake_file_api');
//   const api = await startFakeFileApi(ctx);            // stopped when the test `ctx` ends
//   ContentStore.openaiFiles('key', api.base.openai);   // also .gemini, .anthropic, .fal
//   await api.fail({ method: 'POST', path: '/openai/v1/files', status: 401 });  // next match only
//   await api.requests();  // [{ method, path, headers: {name: value}, size, parts?, json? }]
//   await api.downloads(); // [{ path, size, sent, closedEarly }] once each download has ended
//
// What each service answers (uploads are kept in the child's memory, under new ids):
//   OpenAI     POST {base}/files (form: purpose, file) -> {id: "file-N", bytes, filename, ...};
//              GET {base}/files/{id}/content; DELETE {base}/files/{id} (unknown id: 404)
//   Anthropic  POST {base}/files (form: file) -> {id: "file_N", mime_type, size_bytes, filename};
//              GET {base}/files/{id}/content; DELETE {base}/files/{id}
//   Gemini     POST {base}/upload/v1beta/files?uploadType=multipart (multipart/related: JSON
//              metadata, then the bytes) -> {file: {name: "files/gN", uri, mimeType, sizeBytes,
//              displayName}}; DELETE {base}/v1beta/files/{name}
//   fal        POST {base}/storage/upload/initiate {file_name, content_type} -> {upload_url,
//              file_url}; PUT upload_url with the bytes; GET file_url
// Downloads made on the fly, never held whole: the file ids "big-{size}" (OpenAI, Anthropic's
// file ids, fal's "{base}/files/big-{size}") give `size` bytes of syntheticBytes; "cut-{size}-{at}"
// announces `size` bytes and drops the connection after `at`. Every download is sent with
// back-pressure (a reader that stops reading stops the sender) and recorded in `downloads()` once
// it ends, `closedEarly` telling whether the client went away before the last byte.
// Scripted failures (`fail`): {method, path (exact, without query), status, headers?, json?},
// answered once, instead of the service's answer, to the next request that matches.
const http = require('node:http');
const { fork } = require('node:child_process');

// The bytes of every generated download: byte n is (n * 31 + (n >>> 8) * 7 + 11) & 0xff, a
// pattern of period 65536, so a reader can check any range without the server keeping it.
const kPeriod = 65536;
const kPattern = (() => {
  const table = Buffer.allocUnsafe(2 * kPeriod);
  for (let n = 0; n < table.length; n++) table[n] = (n * 31 + (n >>> 8) * 7 + 11) & 0xff;
  return table;
})();

function syntheticBytes(offset, length) {
  const out = Buffer.allocUnsafe(length);
  for (let done = 0; done < length;) {
    const start = (offset + done) % kPeriod;
    const take = Math.min(kPeriod, length - done);
    kPattern.copy(out, done, start, start + take);
    done += take;
  }
  return out;
}

// ---------------------------------------------------------------- the parent's side

async function startFakeFileApi(ctx) {
  const child = fork(__filename, ['--serve'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const pending = new Map();
  let nextAsk = 0;
  const ready = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`fake file API exited with ${code}`)));
    child.on('message', (message) => {
      if (message.type === 'ready') resolve(message.url);
      if (message.type === 'answer') {
        pending.get(message.ask)?.(message.value);
        pending.delete(message.ask);
      }
    });
  });
  const url = await ready;
  const ask = (type, value) => new Promise((resolve) => {
    const id = nextAsk++;
    pending.set(id, resolve);
    child.send({ type, ask: id, value });
  });
  const stop = () => {
    if (child.exitCode === null) child.kill();
  };
  if (ctx) ctx.after(stop);
  return {
    url,
    base: {
      openai: `${url}/openai/v1`,
      anthropic: `${url}/anthropic/v1`,
      gemini: `${url}/gemini`,
      fal: `${url}/fal`,
    },
    requests: () => ask('requests'),
    downloads: () => ask('downloads'),
    fail: (rule) => ask('fail', rule),
    stop,
  };
}

// ---------------------------------------------------------------- the child's side

function serve() {
  const requests = [];
  const downloads = [];
  const failures = [];
  const files = new Map();  // `${service}:${id}` -> { bytes, filename, mime }
  let counter = 0;
  let url = '';

  const json = (res, status, value, headers = {}) => {
    const body = Buffer.from(JSON.stringify(value));
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': body.length, ...headers });
    res.end(body);
  };
  const notFound = (res) => json(res, 404, { error: { message: 'no such file' } });

  // A download of `size` bytes made by `bytesAt(offset, length)`, cut after `cutAt` bytes when
  // that is set; written as fast as the client reads.
  const download = (req, res, size, bytesAt, cutAt = null) => {
    const record = { path: req.url, size, sent: 0, closedEarly: false };
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size });
    const limit = cutAt ?? size;
    let finished = false;
    const pump = () => {
      while (record.sent < limit) {
        const length = Math.min(64 * 1024, limit - record.sent);
        const more = res.write(bytesAt(record.sent, length));
        record.sent += length;
        if (!more) return;
      }
      if (cutAt !== null) {
        res.socket.destroy();
        return;
      }
      finished = true;
      res.end();
    };
    res.on('drain', pump);
    res.on('close', () => {
      record.closedEarly = !finished || !res.writableFinished;
      downloads.push(record);
    });
    pump();
  };

  // A stored file or a generated one ("big-N", "cut-N-AT").
  const sendFile = (req, res, key, id) => {
    const big = /^big-(\d+)$/.exec(id);
    if (big) return download(req, res, Number(big[1]), syntheticBytes);
    const cut = /^cut-(\d+)-(\d+)$/.exec(id);
    if (cut) return download(req, res, Number(cut[1]), syntheticBytes, Number(cut[2]));
    const file = files.get(key);
    if (!file) return notFound(res);
    download(req, res, file.bytes.length, (offset, length) => file.bytes.subarray(offset, offset + length));
  };

  const routes = [
    ['POST', /^\/openai\/v1\/files$/, (req, res, request) => {
      const file = request.parts?.find((p) => p.name === 'file');
      if (!file) return json(res, 400, { error: { message: 'no file part' } });
      const id = `file-${++counter}`;
      files.set(`openai:${id}`, { bytes: file.body, filename: file.filename });
      json(res, 200, { id, object: 'file', bytes: file.body.length, filename: file.filename, purpose: 'user_data' });
    }],
    ['GET', /^\/openai\/v1\/files\/([^/]+)\/content$/, (req, res, request, [id]) =>
      sendFile(req, res, `openai:${decodeURIComponent(id)}`, decodeURIComponent(id))],
    ['DELETE', /^\/openai\/v1\/files\/([^/]+)$/, (req, res, request, [id]) => {
      if (!files.delete(`openai:${decodeURIComponent(id)}`)) return notFound(res);
      json(res, 200, { id: decodeURIComponent(id), object: 'file', deleted: true });
    }],
    ['POST', /^\/anthropic\/v1\/files$/, (req, res, request) => {
      const file = request.parts?.find((p) => p.name === 'file');
      if (!file) return json(res, 400, { error: { message: 'no file part' } });
      const id = `file_${++counter}`;
      files.set(`anthropic:${id}`, { bytes: file.body, filename: file.filename });
      json(res, 200, {
        id, type: 'file', filename: file.filename, mime_type: file.contentType, size_bytes: file.body.length,
      });
    }],
    ['GET', /^\/anthropic\/v1\/files\/([^/]+)\/content$/, (req, res, request, [id]) =>
      sendFile(req, res, `anthropic:${decodeURIComponent(id)}`, decodeURIComponent(id))],
    ['DELETE', /^\/anthropic\/v1\/files\/([^/]+)$/, (req, res, request, [id]) => {
      if (!files.delete(`anthropic:${decodeURIComponent(id)}`)) return notFound(res);
      json(res, 200, { id: decodeURIComponent(id), type: 'file_deleted' });
    }],
    ['POST', /^\/gemini\/upload\/v1beta\/files$/, (req, res, request) => {
      const [meta, file] = request.parts ?? [];
      if (!file) return json(res, 400, { error: { message: 'expected two parts' } });
      const name = `files/g${++counter}`;
      const displayName = JSON.parse(meta.body.toString()).file?.display_name;
      files.set(`gemini:${name}`, { bytes: file.body, filename: displayName });
      json(res, 200, {
        file: {
          name, uri: `${url}/gemini/v1beta/${name}`, mimeType: file.contentType,
          sizeBytes: String(file.body.length), displayName,
        },
      });
    }],
    ['DELETE', /^\/gemini\/v1beta\/files\/([^/]+)$/, (req, res, request, [id]) => {
      if (!files.delete(`gemini:files/${decodeURIComponent(id)}`)) return notFound(res);
      json(res, 200, {});
    }],
    ['POST', /^\/fal\/storage\/upload\/initiate$/, (req, res, request) => {
      const id = `f${++counter}`;
      files.set(`fal-pending:${id}`, { filename: request.json?.file_name, mime: request.json?.content_type });
      json(res, 200, { upload_url: `${url}/fal/upload/${id}`, file_url: `${url}/fal/files/${id}` });
    }],
    ['PUT', /^\/fal\/upload\/([^/]+)$/, (req, res, request, [id]) => {
      const slot = files.get(`fal-pending:${id}`);
      if (!slot) return notFound(res);
      files.delete(`fal-pending:${id}`);
      files.set(`fal:${id}`, { ...slot, bytes: request.body });
      res.writeHead(200).end();
    }],
    ['GET', /^\/fal\/files\/([^/]+)$/, (req, res, request, [id]) => sendFile(req, res, `fal:${id}`, id)],
  ];

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const path = req.url.split('?')[0];
      const request = describe(req, path, Buffer.concat(chunks));
      requests.push({ ...request, body: undefined, parts: request.parts?.map(({ body, ...p }) => ({ ...p, size: body.length })) });
      const failure = failures.findIndex((f) => f.method === req.method && f.path === path);
      if (failure >= 0) {
        const [rule] = failures.splice(failure, 1);
        return json(res, rule.status, rule.json ?? { error: { message: `scripted ${rule.status}` } }, rule.headers);
      }
      for (const [method, pattern, handle] of routes) {
        const match = method === req.method && pattern.exec(path);
        if (match) return handle(req, res, request, match.slice(1));
      }
      notFound(res);
    });
  });
  server.listen(0, '127.0.0.1', () => {
    url = `http://127.0.0.1:${server.address().port}`;
    process.send({ type: 'ready', url });
  });
  process.on('message', (message) => {
    let value = null;
    if (message.type === 'requests') value = requests;
    if (message.type === 'downloads') value = downloads;
    if (message.type === 'fail') failures.push(message.value);
    process.send({ type: 'answer', ask: message.ask, value });
  });
  process.on('disconnect', () => process.exit(0));
}

// The request as recorded: headers by lower-case name, the body's size, and the body read as
// JSON or multipart parts where its type says so.
function describe(req, path, body) {
  const type = req.headers['content-type'] ?? '';
  const request = { method: req.method, path: req.url, headers: req.headers, size: body.length, body };
  if (type.startsWith('application/json')) {
    try { request.json = JSON.parse(body.toString()); } catch { /* recorded as is */ }
  }
  const boundary = /boundary=([^;]+)/.exec(type)?.[1];
  if (boundary && type.startsWith('multipart/')) request.parts = multipartParts(body, boundary);
  void path;
  return request;
}

function multipartParts(body, boundary) {
  const delimiter = Buffer.from(`--${boundary}`);
  const parts = [];
  let at = body.indexOf(delimiter);
  while (at >= 0) {
    const start = at + delimiter.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const next = body.indexOf(delimiter, start);
    if (next < 0) break;
    const raw = body.subarray(start + 2, next - 2);  // after the CRLF, before the CRLF
    const split = raw.indexOf('\r\n\r\n');
    const head = raw.subarray(0, split).toString();
    const disposition = /content-disposition:([^\r\n]*)/i.exec(head)?.[1] ?? '';
    parts.push({
      name: /name="([^"]*)"/.exec(disposition)?.[1],
      filename: /filename="((?:[^"\\]|\\.)*)"/.exec(disposition)?.[1],
      contentType: /content-type:\s*([^\r\n]*)/i.exec(head)?.[1],
      body: raw.subarray(split + 4),
    });
    at = next;
  }
  return parts;
}

if (require.main === module && process.argv[2] === '--serve') serve();

module.exports = { startFakeFileApi, syntheticBytes };
