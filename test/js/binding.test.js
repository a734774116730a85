'use strict';
// How the addon's libraries bind, and a process that ends in the middle of a transfer.
//
// The node executable exports its own OpenSSL, and glibc looks a symbol up in the executable
// first: loaded plainly, the system's libcurl and OpenSSL would run partly on node's OpenSSL.
// index.js loads the addon with RTLD_DEEPBIND, which binds them to the system libraries.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { execFile, spawnSync } = require('node:child_process');
const { root, addonPath } = require('./helpers');

const ourLibraries = /\/lib(curl|ssl|crypto|nghttp2)\.so[.\d]*$/;

// The symbol bindings the dynamic linker reports while `script` runs: {from, to, symbol}.
function bindings(script) {
  const run = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, LD_DEBUG: 'bindings' },
    encoding: 'utf8',
    maxBuffer: 512 * 1024 * 1024,
  });
  assert.equal(run.status, 0, run.stderr.slice(-2000));
  const found = [];
  for (const match of run.stderr.matchAll(/binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \S+ symbol `([^']+)'/g)) {
    found.push({ from: match[1], to: match[2], symbol: match[3] });
  }
  return found;
}

const boundToNode = ({ from, to }) => ourLibraries.test(from) && !/\.so[.\d]*$/.test(to);

test('loaded through index.js, libcurl and OpenSSL bind to the system libraries, not to node', () => {
  const found = bindings(`require(${JSON.stringify(root)})`);
  assert.deepEqual(found.filter(boundToNode), []);
  assert.ok(found.some(({ from, to, symbol }) =>
    /\/libcurl\.so/.test(from) && /\/libssl\.so\.3$/.test(to) && symbol === 'SSL_CTX_new'));
});

test('loaded plainly, the same libraries bind some symbols to node', () => {
  // The measurement that the test above relies on: without RTLD_DEEPBIND it finds bindings.
  const found = bindings(`require(${JSON.stringify(addonPath)})`);
  assert.ok(found.some(boundToNode));
});

test('a process that ends while a stream is open exits cleanly', async (ctx) => {
  const server = http.createServer((req, res) => {
    res.writeHead(200);
    const tick = setInterval(() => res.write('tick;'), 5);
    res.on('close', () => clearInterval(tick));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ctx.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const url = `http://127.0.0.1:${server.address().port}`;
  for (const ending of ['process.exit(0)', 'undefined']) {
    const script = `
      const { testAddonPath } = require(${JSON.stringify(path.join(__dirname, 'helpers'))});
      const t = require(testAddonPath);
      (async () => {
        const report = await t.httpStream({ url: ${JSON.stringify(url)} });
        const iterator = report.body[Symbol.asyncIterator]();
        await iterator.next();
        await iterator.next();
        globalThis.kept = iterator;
        ${ending};
      })();`;
    const outcome = await new Promise((resolve) => {
      execFile(process.execPath, ['-e', script], { timeout: 20000 }, (error, stdout, stderr) =>
        resolve({ code: error ? error.code : 0, signal: error?.signal, stderr }));
    });
    assert.deepEqual(outcome, { code: 0, signal: undefined, stderr: '' }, ending);
  }
});
