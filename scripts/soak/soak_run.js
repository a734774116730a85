'use strict';
// What the soak scripts share around their own work: their command line (numbers in order, then
// --netns, --delay=MS+JITTER) and how a run in network namespaces starts: in the root namespace
// the script makes the namespaces, runs itself again inside one of them with --inside, and
// removes them when that run ends.
const path = require('node:path');
const { spawn } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { addonPath } = require('../../test/js/helpers');
const netns = require('./netns');

// The numbers of the command line, each `defaults[i]` where absent, and the options.
function soakArguments(defaults) {
  const given = process.argv.slice(2);
  const flags = given.filter((a) => a.startsWith('--'));
  const numbers = given.filter((a) => !a.startsWith('--')).map(Number);
  const delay = flags.find((f) => f.startsWith('--delay='))?.slice('--delay='.length);
  return {
    numbers: defaults.map((value, i) => numbers[i] ?? value),
    delay,
    inNetns: flags.includes('--netns') || delay !== undefined,
    inside: flags.includes('--inside'),
    // The addon the run takes (VORNEK_ADDON, else the build's), passed on to the run inside.
    addon: path.resolve(process.env.VORNEK_ADDON ?? addonPath),
  };
}

// Runs `main()` here; or, for a run in namespaces started outside them, runs `script` again
// inside namespace `ns` and exits with its code.
function runSoak({ script, ns, args, main }) {
  if (!args.inNetns || args.inside) {
    main().catch((error) => {
      console.error(error);
      process.exit(1);
    });
    return;
  }
  const [ms, jitterMs = 0] = args.delay ? args.delay.split('+').map(Number) : [];
  netns.setup({ delay: args.delay ? { ms, jitterMs } : undefined });
  const [command, argv] = netns.inNamespace(ns, [process.execPath, script, ...process.argv.slice(2), '--inside']);
  const child = spawn(command, argv, { stdio: 'inherit', env: { ...process.env, VORNEK_ADDON: args.addon } });
  child.on('exit', (code) => {
    netns.teardown();
    process.exit(code ?? 1);
  });
}

module.exports = { soakArguments, runSoak, sleep };
