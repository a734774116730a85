'use strict';
// HTTPS through the built-in transport against loopback HTTP/2 servers whose certificates come
// from a throwaway CA made here with the openssl command. The transport trusts the CA only when
// SSL_CERT_FILE names it (read when a client is built).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const http2 = require('node:http2');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-tls-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const file = (name) => path.join(dir, name);

function openssl(...args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA, and a server certificate it signed for each subject alternative name.
openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
  '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2', '-subj', '/CN=vornek test CA',
  '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
function serverCertificate(name, altName) {
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', file(`${name}.key`), '-out', file(`${name}.csr`), '-subj', `/CN=${name}`);
  fs.writeFileSync(file(`${name}.ext`),
    `subjectAltName=${altName}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  openssl('x509', '-req', '-in', file(`${name}.csr`), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-out', file(`${name}.pem`), '-days', '2', '-extfile', file(`${name}.ext`));
  return { key: fs.readFileSync(file(`${name}.key`)), cert: fs.readFileSync(file(`${name}.pem`)) };
}
const loopbackCert = serverCertificate('loopback', 'IP:127.0.0.1');
const otherNameCert = serverCertificate('other', 'DNS:other.example');

// An HTTP/2-only TLS server on 127.0.0.1 that counts the requests its handler saw.
async function secureServer(ctx, credentials, handler) {
  const server = http2.createSecureServer({ ...credentials, allowHTTP1: false });
  let handled = 0;
  server.on('request', (req, res) => {
    handled++;
    handler(req, res);
  });
  // The transport keeps its connections for reuse: the test ends them with the server.
  const sessions = new Set();
  server.on('session', (session) => sessions.add(session));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ctx.after(() => {
    for (const session of sessions) session.destroy();
    server.close();
  });
  return { url: `https://127.0.0.1:${server.address().port}`, handled: () => handled };
}

// Runs `body` with SSL_CERT_FILE set to `value` (or unset for undefined), then puts it back.
async function withCertFile(value, body) {
  const saved = process.env.SSL_CERT_FILE;
  if (value === undefined) delete process.env.SSL_CERT_FILE;
  else process.env.SSL_CERT_FILE = value;
  try {
    return await body();
  } finally {
    if (saved === undefined) delete process.env.SSL_CERT_FILE;
    else process.env.SSL_CERT_FILE = saved;
  }
}

test('https to a server whose CA is trusted through SSL_CERT_FILE goes over HTTP/2', async (ctx) => {
  const server = await secureServer(ctx, loopbackCert, async (req, res) => {
    if (req.url === '/stream') {
      for (const part of ['a', 'b', 'c']) {
        res.write(part);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      res.end();
      return;
    }
    res.end(`HTTP/${req.httpVersion} ${req.headers['x-key']}`);
  });
  await withCertFile(file('ca.pem'), async () => {
    const reply = await t.httpSend({ url: server.url, headers: [['x-key', 'v']] });
    assert.equal(reply.status, 200, JSON.stringify(reply.error));
    assert.equal(reply.body.toString(), 'HTTP/2.0 v');

    const report = await t.httpStream({ url: `${server.url}/stream` });
    const items = [];
    for await (const item of report.body) items.push(item);
    assert.equal(Buffer.concat(items.map((item) => item.data)).toString(), 'abc');
  });
});

test('a certificate that does not verify fails the request before the server handles it', async (ctx) => {
  const untrusted = await secureServer(ctx, loopbackCert, (req, res) => res.end());
  const misnamed = await secureServer(ctx, otherNameCert, (req, res) => res.end());
  const cases = [
    [untrusted, undefined, /^request failed: SSL certificate problem: unable to get local issuer certificate$/],
    [misnamed, file('ca.pem'), /^request failed: SSL: no alternative certificate subject name matches target host name '127\.0\.0\.1'$/],
  ];
  for (const [server, certFile, message] of cases) {
    const reply = await withCertFile(certFile, () => t.httpSend({ url: server.url }));
    assert.equal(reply.error?.kind, 'Request', JSON.stringify(reply));
    assert.match(reply.error.message, message);
    assert.equal(server.handled(), 0);
  }
});

test('a redirect from https to http is refused', async (ctx) => {
  let plainRequests = 0;
  const plain = http.createServer((req, res) => {
    plainRequests++;
    res.end();
  });
  await new Promise((resolve) => plain.listen(0, '127.0.0.1', resolve));
  ctx.after(() => {
    plain.closeAllConnections();
    plain.close();
  });
  const secure = await secureServer(ctx, loopbackCert, (req, res) => {
    res.writeHead(302, { location: `http://127.0.0.1:${plain.address().port}/` });
    res.end();
  });
  const reply = await withCertFile(file('ca.pem'), () => t.httpSend({ url: secure.url }));
  assert.deepEqual(reply, { error: { kind: 'Request', message: 'request failed: redirect from https to http refused' } });
  assert.equal(plainRequests, 0);
});
