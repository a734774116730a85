'use strict';
// The Prometheus endpoint seen from JavaScript. Its recorder is set once per process, so each
// scenario runs in a fresh child process; promtool (unpacked by scripts/bootstrap) checks what
// the endpoint serves.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { testAddonPath } = require('./helpers');

const promtool = path.join(__dirname, '..', '..', '.tools', 'prometheus', 'usr', 'bin', 'promtool');

// Runs `body` (the text of an async function of (addon, tools)) in a child and answers what it
// returned. tools: freePort(), get(port, path) -> {status, type, body}, refused(port).
function inChild(body) {
  const script = `
    const http = require('node:http');
    const net = require('node:net');
    require(${JSON.stringify(require.resolve('./helpers'))});
    const addon = require(${JSON.stringify(testAddonPath)});
    const freePort = () => new Promise((resolve, reject) => {
      const server = net.createServer();
      server.on('error', reject);
      server.listen(0, '0.0.0.0', () => { const { port } = server.address(); server.close(() => resolve(port)); });
    });
    const get = (port, path) => new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port, path, agent: false }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => { body += chunk; });
        res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
      }).on('error', reject);
    });
    const refused = (port) => new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.on('connect', () => { socket.destroy(); resolve(false); });
      socket.on('error', (error) => resolve(error.code === 'ECONNREFUSED'));
    });
    const thrown = (f) => { try { return { returned: typeof f() }; } catch (e) { return { message: e.message, code: e.code }; } };
    (${body})(addon, { freePort, get, refused, thrown }).then(
      (result) => { process.stdout.write(JSON.stringify(result)); process.exit(0); },
      (error) => { console.error(error); process.exit(1); });
  `;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

function checkMetrics(text) {
  const result = spawnSync(promtool, ['check', 'metrics'], { input: text, encoding: 'utf8' });
  assert.equal(result.error, undefined, `promtool: ${result.error}`);
  assert.equal(result.status, 0, `promtool rejected:\n${text}\n${result.stdout}${result.stderr}`);
}

test('a started endpoint answers /health and serves the exposition on every other path', () => {
  const seen = inChild(`async (addon, { freePort, get, thrown }) => {
    const port = await freePort();
    const started = thrown(() => addon.initPrometheus(port));
    const health = await get(port, '/health');
    const empty = [await get(port, '/metrics'), await get(port, '/x')];
    addon.addTestMetric('quote " backslash \\\\ line\\nbreak');
    const fed = await get(port, '/metrics');
    return { started, health, empty, fed };
  }`);
  assert.deepEqual(seen.started, { returned: 'undefined' });
  assert.deepEqual(seen.health, { status: 200, type: 'text/plain', body: 'OK' });
  for (const response of seen.empty) {
    assert.equal(response.status, 200);
    assert.equal(response.body, '');
    checkMetrics(response.body);
  }
  assert.equal(seen.fed.status, 200);
  assert.match(seen.fed.body, /^vornek_test_events_total\{text="quote \\" backslash \\\\ line\\nbreak"\} 1$/m);
  checkMetrics(seen.fed.body);
});

test('a second start fails: the same port at the bind, another port at the recorder', () => {
  const seen = inChild(`async (addon, { freePort, get, refused, thrown }) => {
    const port = await freePort();
    addon.initPrometheus(port);
    const samePort = thrown(() => addon.initPrometheus(port));
    const other = await freePort();
    const otherPort = thrown(() => addon.initPrometheus(other));
    return { samePort, otherPort, otherRefused: await refused(other), first: await get(port, '/health') };
  }`);
  assert.ok(seen.samePort.message.startsWith('failed to create HTTP listener: '), seen.samePort.message);
  assert.equal(seen.samePort.code, 'GenericFailure');
  assert.deepEqual(seen.otherPort, {
    message: 'failed to install exporter as global recorder: attempted to set a recorder after the metrics ' +
      'system was already initialized',
    code: 'GenericFailure',
  });
  assert.equal(seen.otherRefused, true);
  assert.equal(seen.first.body, 'OK');
});

test('a port beyond 16 bits is refused before anything starts', () => {
  const seen = inChild(`async (addon, { freePort, get, thrown }) => {
    const tooLarge = thrown(() => addon.initPrometheus(70000));
    const port = await freePort();
    return { tooLarge, afterwards: thrown(() => addon.initPrometheus(port)) };
  }`);
  assert.equal(seen.tooLarge.message, 'Failed to convert u32 to u16');
  assert.deepEqual(seen.afterwards, { returned: 'undefined' });
});
