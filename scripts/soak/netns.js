'use strict';
// Two network namespaces that this machine alone carries, for soaks under network faults:
// "vk-soak-server" (10.77.0.1) and "vk-soak-client" (10.77.0.2), joined by one link. Traffic
// between them never leaves the machine. With a delay the link runs through a third namespace,
// "vk-soak-link": each side's veth ends on a bridge with a tap device, and the two taps are joined
// by a VDE hub and wirefilter, which delays both directions (this kernel has no netem). Drops and
// partitions are nftables rules in the client's namespace.
//
// Needs root and the tools of `scripts/bootstrap --soak` (iproute2, ping, nftables, vde-switch,
// vde-wirefilter).
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');

const SERVER_NS = 'vk-soak-server';
const CLIENT_NS = 'vk-soak-client';
const LINK_NS = 'vk-soak-link';
const SERVER_ADDRESS = '10.77.0.1';
const CLIENT_ADDRESS = '10.77.0.2';
const TABLE = 'vksoak';

const run = (command, args) => execFileSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
const ip = (...args) => run('ip', args);
const inNs = (ns, command, ...args) => run('ip', ['netns', 'exec', ns, command, ...args]);
const exists = (ns) => fs.existsSync(`/run/netns/${ns}`);

let linkDir;

// Removes what an earlier run may have left, namespaces and the processes inside them.
function teardown() {
  for (const ns of [LINK_NS, CLIENT_NS, SERVER_NS]) {
    if (!exists(ns)) continue;
    const pids = execFileSync('ip', ['netns', 'pids', ns]).toString().split('\n').filter(Boolean);
    for (const pid of pids) {
      try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone already */ }
    }
    ip('netns', 'del', ns);
  }
  if (linkDir) fs.rmSync(linkDir, { recursive: true, force: true });
  linkDir = undefined;
}

function addressed(ns, device, address) {
  inNs(ns, 'ip', 'link', 'set', 'lo', 'up');
  inNs(ns, 'ip', 'addr', 'add', `${address}/24`, 'dev', device);
  inNs(ns, 'ip', 'link', 'set', device, 'up');
}

// delay: undefined for a plain link, or { ms, jitterMs } for the delayed one.
function setup({ delay } = {}) {
  teardown();
  ip('netns', 'add', SERVER_NS);
  ip('netns', 'add', CLIENT_NS);
  if (!delay) {
    ip('link', 'add', 'vks0', 'netns', SERVER_NS, 'type', 'veth', 'peer', 'name', 'vkc0', 'netns', CLIENT_NS);
  } else {
    ip('netns', 'add', LINK_NS);
    ip('link', 'add', 'vks0', 'netns', SERVER_NS, 'type', 'veth', 'peer', 'name', 'vks1', 'netns', LINK_NS);
    ip('link', 'add', 'vkc0', 'netns', CLIENT_NS, 'type', 'veth', 'peer', 'name', 'vkc1', 'netns', LINK_NS);
    for (const [bridge, veth, tap] of [['vkbra', 'vks1', 'vktapa'], ['vkbrb', 'vkc1', 'vktapb']]) {
      inNs(LINK_NS, 'ip', 'tuntap', 'add', 'dev', tap, 'mode', 'tap');
      inNs(LINK_NS, 'ip', 'link', 'add', bridge, 'type', 'bridge');
      inNs(LINK_NS, 'ip', 'link', 'set', veth, 'master', bridge);
      inNs(LINK_NS, 'ip', 'link', 'set', tap, 'master', bridge);
      for (const device of [bridge, veth, tap]) inNs(LINK_NS, 'ip', 'link', 'set', device, 'up');
    }
    linkDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-soak-vde-'));
    const log = fs.openSync(path.join(linkDir, 'vde.log'), 'a');
    const detached = { stdio: ['ignore', log, log], detached: true };
    spawn('ip', ['netns', 'exec', LINK_NS, 'vde_switch', '--daemon', '--hub', '--tap', 'vktapa', '--sock',
      path.join(linkDir, 'switch')], detached).unref();
    waitFor(() => fs.existsSync(path.join(linkDir, 'switch', 'ctl')), 'the VDE hub');
    spawn('ip', ['netns', 'exec', LINK_NS, 'setsid', '-f', 'sh', '-c',
      `sleep infinity | wirefilter -v ${path.join(linkDir, 'switch')}:tap://vktapb -d ${delay.ms}+${delay.jitterMs}`],
    detached).unref();
  }
  addressed(SERVER_NS, 'vks0', SERVER_ADDRESS);
  addressed(CLIENT_NS, 'vkc0', CLIENT_ADDRESS);
  // The client's filter table, empty until a fault is set.
  inNs(CLIENT_NS, 'nft', 'add', 'table', 'inet', TABLE);
  for (const hook of ['input', 'output']) {
    inNs(CLIENT_NS, 'nft', 'add', 'chain', 'inet', TABLE, hook, `{ type filter hook ${hook} priority 0 ; }`);
  }
  waitFor(() => ping(), 'the link between the namespaces');
}

function ping() {
  try {
    inNs(CLIENT_NS, 'ping', '-c', '1', '-W', '1', SERVER_ADDRESS);
    return true;
  } catch {
    return false;
  }
}

function waitFor(check, what, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`netns: no ${what} within ${ms} ms`);
    execFileSync('sleep', ['0.1']);
  }
}

// The client's faults: 'none', 'partition' (every packet to and from the server dropped), or
// { loss: percent } (that share of packets dropped, each direction).
function fault(kind) {
  for (const hook of ['input', 'output']) inNs(CLIENT_NS, 'nft', 'flush', 'chain', 'inet', TABLE, hook);
  if (kind === 'none') return;
  const match = { input: ['ip', 'saddr', SERVER_ADDRESS], output: ['ip', 'daddr', SERVER_ADDRESS] };
  for (const hook of ['input', 'output']) {
    const drop = kind === 'partition' ? ['drop'] : ['numgen', 'random', 'mod', '100', '<', String(kind.loss), 'drop'];
    inNs(CLIENT_NS, 'nft', 'add', 'rule', 'inet', TABLE, hook, ...match[hook], ...drop);
  }
}

// The command line that runs `argv` inside namespace `ns`.
const inNamespace = (ns, argv) => ['ip', ['netns', 'exec', ns, ...argv]];
// The command line of `argv` in namespace `ns`, or as it is when there is none.
const commandIn = (ns, argv) => (ns ? inNamespace(ns, argv) : [argv[0], argv.slice(1)]);

// One fault for `ms`, then the link whole again.
async function faultFor(kind, ms) {
  fault(kind);
  await sleep(ms);
  fault('none');
}

module.exports = { setup, teardown, fault, faultFor, inNamespace, commandIn, SERVER_NS, CLIENT_NS, SERVER_ADDRESS, CLIENT_ADDRESS };
