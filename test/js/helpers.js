'use strict';
// Shared helpers of the JavaScript tests.
const fs = require('node:fs');
const Module = require('node:module');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const root = path.join(__dirname, '..', '..');
const addonPath = path.join(root, 'build', 'vornek.node');
// The test addon (production surface plus test exports); VORNEK_TEST_ADDON picks another build,
// a relative path taken from the working directory (require would look it up as a package).
const testAddonPath = process.env.VORNEK_TEST_ADDON
  ? path.resolve(process.env.VORNEK_TEST_ADDON) : path.join(root, 'build', 'vornek_test.node');

// The addons of this repository load as index.js loads the production one: with RTLD_DEEPBIND,
// so that libcurl and OpenSSL bind to the system's libraries rather than to the OpenSSL the node
// executable exports (test/js/binding.test.js shows the difference). AddressSanitizer refuses
// RTLD_DEEPBIND; its build loads plainly and runs no HTTP test.
const { RTLD_NOW, RTLD_DEEPBIND } = os.constants.dlopen;
const plainNodeLoader = Module._extensions['.node'];
Module._extensions['.node'] = (module, filename) => {
  const ours = filename.startsWith(root + path.sep) && !filename.includes(`${path.sep}build-asan${path.sep}`);
  if (!ours) return plainNodeLoader(module, filename);
  process.dlopen(module, path.toNamespacedPath(filename), RTLD_NOW | RTLD_DEEPBIND);
};

v8.setFlagsFromString('--expose-gc');
const rawGc = vm.runInNewContext('gc');

// Collects garbage and lets finalizers that Node defers to the event loop run.
async function collectGarbage(rounds = 4) {
  for (let i = 0; i < rounds; i++) {
    rawGc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Resolves once `predicate()` holds, collecting garbage in between; rejects after `ms`.
async function eventually(predicate, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('condition not reached in time');
    await collectGarbage(1);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Runs `body(ctx)` inside a one-step run of `addon`'s Workflow and answers what it returned (or
// throws what it threw).
async function inStep(addon, body) {
  let outcome;
  const wf = new addon.Workflow('in-step');
  wf.addStep('a', ['vornek::StartEvent'], async (ev, ctx) => {
    try {
      outcome = { value: await body(ctx) };
    } catch (error) {
      outcome = { error };
    }
    return { type: 'vornek::StopEvent', result: null };
  });
  await wf.run({});
  if (outcome.error) throw outcome.error;
  return outcome.value;
}

// A port nothing listens on right now on `host`; something else may take it before it is used.
function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether process `pid` holds the socket listening on TCP `port` (from /proc: its descriptors
// against the listening sockets of its network namespace). A port chosen free can be bound by
// another test's server first; that server's answers must not pass for those of the child
// started on it, which fails to bind and ends.
function listensOn(pid, port) {
  const sockets = new Set();
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;  // ended
  }
  for (const fd of fds) {
    try {
      const inode = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (inode) sockets.add(inode[1]);
    } catch {
      // closed meanwhile
    }
  }
  const local = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      const field = line.trim().split(/\s+/);
      if (field.length > 9 && field[1].endsWith(local) && field[3] === '0A' && sockets.has(field[9])) return true;
    }
  }
  return false;
}

// Runs `body` (the text of a function taking the addon) in a fresh node whose environment is
// exactly `env`, and answers what it returned, through JSON.
function addonInChild(body, env = {}) {
  const { spawnSync } = require('node:child_process');
  const script = `
    const { addonPath } = require(${JSON.stringify(__filename)});
    const v = require(addonPath);
    console.log(JSON.stringify((${body})(v)));`;
  const child = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 20000 });
  if (child.status !== 0) throw new Error(`child exited with ${child.status}: ${child.stderr}`);
  return JSON.parse(child.stdout);
}

// Runs `command` with `args` (by default node running the JavaScript text `script`) with exactly
// `env` (and PATH) and answers what it wrote on its standard output, read as JSON; a non-zero
// exit rejects with its standard error. Unlike addonInChild the parent's loop stays free, so the
// fake servers it runs keep answering. `cwd` and `uid` as for spawn.
function jsonFromChild(script, env, { command = process.execPath, args = ['-e', script], cwd, uid } = {}) {
  const { spawn } = require('node:child_process');
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env: { PATH: process.env.PATH, ...env }, cwd, uid, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (data) => (out += data));
    child.stderr.on('data', (data) => (err += data));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`child exited with ${code}: ${err}`))));
  });
}

module.exports = {
  root, addonPath, testAddonPath, collectGarbage, eventually, inStep, addonInChild, jsonFromChild, freePort, listensOn,
};
