'use strict';
// A fake of the model Hub and of the content server it redirects large files to: two node:http
// servers on 127.0.0.1, port 0, in the test's own process (the downloads run in child
// processes, so this process's loop is free to serve them).
//
//   const { startFakeHub } = require('./fake_hub');
//   const hub = await startFakeHub(ctx);          // both servers stopped when `ctx` ends
//   hub.addFile('org/model', 'onnx/model.onnx', bytes, { lfs: true });
//   hub.endpoint                                  // "http://127.0.0.1:{port}", for HF_ENDPOINT
//   hub.requests                                  // [{server: 'hub'|'cdn', path, range, auth}]
//
// The Hub answers `GET /{repo}/resolve/{revision}/{file}` with `x-repo-commit` and, for a small
// file, the content itself (ranged, with `etag`); for a file added with `lfs`, a 302 to the
// content server with `x-linked-etag` (the SHA-256 of the content, quoted). Both honour one
// `Range: bytes=a-b` (206 and `Content-Range: bytes a-b/size`; an empty file answers 416 with
// `bytes */0`). `GET /api/models/{repo}/revision/{revision}` answers {sha, siblings}. Unknown
// repositories and files are 404.
//
// A file's options (or properties set later on its entry) change what is served, for the tests
// of faults: `headers` (added to, or with null removed from, the Hub's answer of every request
// for the file), `body(range, bytes)` (the bytes sent for a range instead of the true ones),
// `answer()` (a status to answer the Hub's request with instead, when it returns one),
// `range(asked)` (the range served, and named in `Content-Range`, instead of the one asked for),
// `serve(req, res)` (answers the Hub's request itself when it returns true). A repository added
// with `addRedirect` answers 307 to another one's URL, as a renamed one does.
const crypto = require('node:crypto');
const http = require('node:http');

const kCommit = '0123456789abcdef0123456789abcdef01234567';

function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// A plain file's etag at the Hub is the git blob id: 40 hex digits, not a SHA-256.
function gitBlobId(bytes) {
  return crypto.createHash('sha1').update(`blob ${bytes.length}\0`).update(bytes).digest('hex');
}

function parseRange(header, size) {
  const match = /^bytes=(\d+)-(\d*)$/.exec(header ?? '');
  if (!match) return null;
  const first = Number(match[1]);
  const last = match[2] === '' ? size - 1 : Math.min(Number(match[2]), size - 1);
  return { first, last };
}

// Sends `bytes` (or what the file's `body` option makes of the range) for the request's range.
async function serveContent(req, res, file, headers) {
  const size = file.bytes.length;
  let range = parseRange(req.headers.range, size);
  if (range && file.range) range = file.range(range);
  if (req.headers.range && size === 0) {
    res.writeHead(416, { ...headers, 'content-range': 'bytes */0' });
    res.end();
    return;
  }
  let status = 200;
  let body = file.bytes;
  if (range && range.first < size) {
    status = 206;
    body = file.bytes.subarray(range.first, range.last + 1);
    headers['content-range'] = `bytes ${range.first}-${range.last}/${size}`;
    if (file.body) body = file.body(range, body);
  }
  headers['content-length'] = String(body.length);
  res.writeHead(status, headers);
  // Large bodies go out in pieces with back-pressure, as a real server sends them.
  const piece = 1 << 20;
  for (let at = 0; at < body.length; at += piece) {
    if (!res.write(body.subarray(at, at + piece))) {
      await new Promise((resolve) => res.once('drain', resolve));
    }
  }
  res.end();
}

function applyHeaderOptions(headers, overrides) {
  for (const [name, value] of Object.entries(overrides ?? {})) {
    if (value === null) delete headers[name];
    else headers[name] = value;
  }
  return headers;
}

async function startFakeHub(ctx) {
  const repos = new Map();  // repo -> Map(file -> {bytes, lfs, etag, ...options})
  const requests = [];
  const redirects = new Map();  // repo -> the repo its requests are redirected to
  const blobs = new Map();  // sha256 -> file, for the content server
  let hubUrl = '';
  let cdnUrl = '';

  const log = (server, req) => {
    requests.push({
      server,
      path: req.url,
      range: req.headers.range ?? null,
      auth: req.headers.authorization ?? null,
    });
  };

  const hub = http.createServer((req, res) => {
    log('hub', req);
    const url = new URL(req.url, 'http://hub');
    const info = /^\/api\/models\/(.+)\/revision\/([^/]+)$/.exec(url.pathname);
    if (info) {
      const files = repos.get(decodeURIComponent(info[1]));
      if (!files) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"error":"Repository not found"}');
        return;
      }
      const siblings = [...files].map(([name, file]) => ({ rfilename: name, size: file.bytes.length }));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: decodeURIComponent(info[1]), sha: kCommit, siblings }));
      return;
    }
    const resolve = /^\/(.+?)\/resolve\/([^/]+)\/(.+)$/.exec(url.pathname);
    const moved = resolve && redirects.get(decodeURIComponent(resolve[1]));
    if (moved) {
      res.writeHead(307, { location: `/${moved}/resolve/${resolve[2]}/${resolve[3]}` });
      res.end();
      return;
    }
    const files = resolve && repos.get(decodeURIComponent(resolve[1]));
    const file = files && files.get(decodeURIComponent(resolve[3]));
    if (!file) {
      res.writeHead(404, { 'x-error-code': 'EntryNotFound' });
      res.end('Entry not found');
      return;
    }
    if (file.serve && file.serve(req, res)) return;
    const status = file.answer && file.answer();
    if (status) {
      res.writeHead(status);
      res.end();
      return;
    }
    if (file.lfs) {
      const headers = applyHeaderOptions(
        {
          'x-repo-commit': kCommit,
          'x-linked-etag': `"${file.etag}"`,
          'x-linked-size': String(file.bytes.length),
          location: `${cdnUrl}/blobs/${file.sha256}?signature=abc`,
        },
        file.headers,
      );
      res.writeHead(302, headers);
      res.end();
      return;
    }
    const headers = applyHeaderOptions(
      { 'x-repo-commit': kCommit, etag: `"${file.etag}"` },
      file.headers,
    );
    serveContent(req, res, file, headers).catch(() => res.destroy());
  });

  const cdn = http.createServer((req, res) => {
    log('cdn', req);
    const match = /^\/blobs\/([0-9a-f]{64})$/.exec(new URL(req.url, 'http://cdn').pathname);
    const file = match && blobs.get(match[1]);
    if (!file) {
      res.writeHead(404);
      res.end();
      return;
    }
    serveContent(req, res, file, {}).catch(() => res.destroy());
  });

  const listen = (server) =>
    new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
  hubUrl = `http://127.0.0.1:${await listen(hub)}`;
  cdnUrl = `http://127.0.0.1:${await listen(cdn)}`;
  const stop = () => {
    hub.closeAllConnections();
    cdn.closeAllConnections();
    hub.close();
    cdn.close();
  };
  if (ctx) ctx.after(stop);

  return {
    endpoint: hubUrl,
    cdn: cdnUrl,
    commit: kCommit,
    requests,
    stop,
    // Adds (or replaces) a file; answers its entry, whose options a test may change later.
    addFile(repo, name, bytes, options = {}) {
      if (!repos.has(repo)) repos.set(repo, new Map());
      const sha256 = sha256Hex(bytes);
      const file = { bytes, sha256, etag: options.lfs ? sha256 : gitBlobId(bytes), ...options };
      repos.get(repo).set(name, file);
      blobs.set(sha256, file);
      return file;
    },
    // Requests for files of `from` are redirected (307, relative) to the same file of `to`.
    addRedirect(from, to) {
      redirects.set(from, to);
    },
    // The requests made since the last call.
    take() {
      return requests.splice(0, requests.length);
    },
  };
}

module.exports = { startFakeHub, sha256Hex, kCommit };
