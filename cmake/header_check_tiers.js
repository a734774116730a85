'use strict';
// Chooses, for each header of the header check (cmake/BuildChecks.cmake), the precompiled set of
// outside headers ("tier") its check is compiled with, and writes that choice as a response file
// of compiler options per header. Most of a header's check time went into the standard headers
// it includes; a tier parses them once per build tree.
//
// A header gets the first tier whose every header it already includes itself, directly or
// through the project's own headers it includes. Why the check stays exact: loading a tier first
// only makes names visible earlier than the header's own includes would. That matters only to
// code that uses a name before the include that declares it, and the project's headers put their
// includes before their code (checked here: a header that does not, or that includes such a
// header, is compiled without a tier). A header that forgets an include has a smaller include
// set, so it gets a smaller tier or none, and fails as it would alone.
//
// A response file is rewritten only when its choice changes, so that an edit recompiles only the
// checks whose tier it changed (the build restats the outputs of this step).
//
// Usage: node header_check_tiers.js <src root> <output dir> <tier>...
//   <tier> is <precompiled header>=<header>,<header>,... with the headers as written between the
//   angle brackets of an include; tiers are tried in the order given.
const fs = require('node:fs');
const path = require('node:path');

const includeLine = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/;

// The includes of one project file: its own headers ("..."), outside headers (<...>), and
// whether an include follows code.
function readIncludes(file) {
  const result = { own: [], outside: [], includeAfterCode: false };
  let inCode = false;
  let inComment = false;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const text = line.trim();
    if (inComment) {
      if (text.includes('*/')) inComment = false;
      continue;
    }
    const match = includeLine.exec(line);
    if (match) {
      // A list included for a macro to expand (".def") declares nothing by itself.
      if (inCode && !match[2].endsWith('.def')) result.includeAfterCode = true;
      (match[1] === '"' ? result.own : result.outside).push(match[2]);
    } else if (text.startsWith('/*')) {
      inComment = !text.includes('*/');
    } else if (text !== '' && !text.startsWith('//') && !text.startsWith('#')) {
      inCode = true;
    }
  }
  return result;
}

// The outside headers that `header` brings in through itself and the project headers it
// includes, or null when one of those files has an include after code.
function outsideIncludes(srcRoot, header, cache) {
  const outside = new Set();
  const seen = new Set();
  const pending = [header];
  while (pending.length > 0) {
    const name = pending.pop();
    if (seen.has(name)) continue;
    seen.add(name);
    const file = path.join(srcRoot, name);
    if (!cache.has(name)) cache.set(name, fs.existsSync(file) ? readIncludes(file) : null);
    const includes = cache.get(name);
    if (includes === null) continue;
    if (includes.includeAfterCode) return null;
    if (name !== header) outside.add(name);
    includes.outside.forEach((h) => outside.add(h));
    pending.push(...includes.own);
  }
  return outside;
}

// The project's headers, relative to the source root, as the header check lists them.
function listHeaders(srcRoot, dir = '') {
  return fs.readdirSync(path.join(srcRoot, dir), { withFileTypes: true }).flatMap((entry) => {
    const name = path.posix.join(dir, entry.name);
    if (entry.isDirectory()) return listHeaders(srcRoot, name);
    return name.endsWith('.hpp') ? [name] : [];
  });
}

function main([srcRoot, outDir, ...tierArgs]) {
  const tiers = tierArgs.map((arg) => {
    const [pch, headers] = arg.split('=');
    return { pch, headers: headers.split(',') };
  });
  const cache = new Map();
  fs.mkdirSync(outDir, { recursive: true });
  for (const header of listHeaders(srcRoot)) {
    const available = outsideIncludes(srcRoot, header, cache);
    const tier = available && tiers.find((t) => t.headers.every((h) => available.has(h)));
    const options = tier ? `-Winvalid-pch -include ${tier.pch}\n` : '';
    // The same name as the check's source: the header path with every other character an underscore.
    const file = path.join(outDir, `${header.replace(/[^A-Za-z0-9]/g, '_')}.rsp`);
    const old = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
    if (old !== options) fs.writeFileSync(file, options);
  }
}

main(process.argv.slice(2));
