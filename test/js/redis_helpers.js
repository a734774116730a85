'use strict';
// Redis/Valkey for the JavaScript tests: Debian's redis-server on 127.0.0.1 at a free port,
// without snapshots or an append-only file, stopped by its PID; and a minimal RESP client to set
// up and inspect keys behind the module's own client.
const { spawn } = require('node:child_process');
const net = require('node:net');
const { freePort, listensOn } = require('./helpers');

// Resolves once `where` (net.connect options) accepts a connection; rejects after `ms`.
async function accepting(where, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(where);
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`redis-server at ${where.path ?? where.port} did not start`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Resolves true once `child` listens on `port` itself, false if it ends first (it could not bind
// the port: another test's server took it after it was chosen, and would answer in its place).
async function ownsPort(child, port, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!listensOn(child.pid, port)) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    if (Date.now() > deadline) throw new Error(`redis-server on port ${port} did not start`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return true;
}

// Starts a server; `password` sets requirepass, `unixsocket` (a path) adds a Unix socket.
// Resolves with { port, url, stop(), restart() }. A port chosen here that another server takes
// first is chosen again.
async function startRedis({ port: fixedPort, password, unixsocket } = {}) {
  let port = fixedPort ?? await freePort();
  let child;
  const start = async (mayMove) => {
    const spawnOn = () => {
      const args = ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
        '--daemonize', 'no', '--loglevel', 'warning', '--logfile', '/dev/null'];
      if (password) args.push('--requirepass', password);
      if (unixsocket) args.push('--unixsocket', unixsocket, '--unixsocketperm', '700');
      child = spawn('redis-server', args, { stdio: 'ignore' });
    };
    for (spawnOn(); !await ownsPort(child, port); spawnOn()) {
      if (!mayMove) throw new Error(`redis-server could not listen on port ${port}`);
      port = await freePort();
    }
    // The server listens on its port before it binds and listens on the socket: a test that
    // went on once the port answered could find the socket missing or not yet listening.
    if (unixsocket) await accepting({ path: unixsocket });
  };
  const stop = () => new Promise((resolve) => {
    if (!child || child.exitCode !== null) return resolve();
    child.once('exit', () => resolve());
    process.kill(child.pid, 'SIGTERM');
  });
  await start(fixedPort === undefined);
  return { port, url: `redis://127.0.0.1:${port}`, stop, restart: async () => { await stop(); await start(false); } };
}

// Sends one command and resolves with its reply: a string (bulk or status), a number, null, an
// array, or an Error for an error reply.
function command(port, args, password) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const encode = (argv) => `*${argv.length}\r\n` +
      argv.map((a) => { const b = Buffer.from(String(a)); return `$${b.length}\r\n${b.toString('latin1')}\r\n`; }).join('');
    const all = password ? [['AUTH', password], args] : [args];
    let buffer = Buffer.alloc(0);
    const replies = [];
    const parse = (at) => {
      const end = buffer.indexOf('\r\n', at);
      if (end < 0) return null;
      const type = String.fromCharCode(buffer[at]);
      const line = buffer.toString('latin1', at + 1, end);
      if (type === '+') return [line, end + 2];
      if (type === '-') return [new Error(line), end + 2];
      if (type === ':') return [Number(line), end + 2];
      if (type === '$') {
        const n = Number(line);
        if (n < 0) return [null, end + 2];
        if (buffer.length < end + 2 + n + 2) return null;
        return [buffer.toString('latin1', end + 2, end + 2 + n), end + 4 + n];
      }
      const n = Number(line);
      const items = [];
      let pos = end + 2;
      for (let i = 0; i < n; i++) {
        const item = parse(pos);
        if (!item) return null;
        items.push(item[0]);
        pos = item[1];
      }
      return [items, pos];
    };
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      let item;
      while ((item = parse(0))) {
        replies.push(item[0]);
        buffer = buffer.subarray(item[1]);
      }
      if (replies.length === all.length) {
        socket.destroy();
        resolve(replies[replies.length - 1]);
      }
    });
    socket.on('error', reject);
    socket.write(Buffer.from(all.map(encode).join(''), 'latin1'));
  });
}

module.exports = { freePort, startRedis, command };
