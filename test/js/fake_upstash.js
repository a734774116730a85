'use strict';
// A fake Upstash REST service for the memory tests: the nine commands the memory back-end sends,
// run on a database held in memory, one command per POST to "/" and a list of them per POST to
// "/pipeline". Built on the fake vendor, so requests are recorded the same way and a queued reply
// answers the next request instead of the database (a scripted reply).
//
//   const upstash = await startFakeUpstash(ctx);
//   upstash.strings / upstash.sets                      the database: Map key -> text / Set of texts
//   upstash.commands(i)                                 the command(s) request i carried, parsed
//   upstash.enqueue({ json: { result: 5 } })            the next request gets this reply
//   const release = upstash.hold()                      requests wait unanswered until release()
const { startFakeVendor } = require('./fake_vendor');

function startFakeUpstash(ctx) {
  const strings = new Map();
  const sets = new Map();
  const members = (key) => [...(sets.get(key) ?? [])];
  const commands = {
    SET: ([key, value]) => { strings.set(key, value); return 'OK'; },
    GET: ([key]) => strings.get(key) ?? null,
    MGET: (keys) => keys.map((key) => strings.get(key) ?? null),
    DEL: (keys) => keys.filter((key) => strings.delete(key) | sets.delete(key)).length,
    SADD: ([key, ...added]) => {
      if (!sets.has(key)) sets.set(key, new Set());
      const set = sets.get(key);
      return added.filter((m) => !set.has(m) && set.add(m)).length;
    },
    SREM: ([key, ...removed]) => removed.filter((m) => sets.get(key)?.delete(m)).length,
    SMEMBERS: ([key]) => members(key),
    SCARD: ([key]) => sets.get(key)?.size ?? 0,
    SUNION: (keys) => [...new Set(keys.flatMap(members))],
  };
  const run = ([name, ...args]) => {
    const command = commands[String(name).toUpperCase()];
    return command ? { result: command(args) } : { error: `ERR unknown command '${name}'` };
  };
  const answer = (request) => {
    const sent = JSON.parse(request.body.toString('utf8'));
    return { json: request.path === '/pipeline' ? sent.map(run) : run(sent) };
  };
  // While held, each request runs on the database only once released, in the order received.
  let held = null;
  const respond = (request) => (held ? held.then(() => answer(request)) : answer(request));
  const hold = () => {
    let release;
    held = new Promise((resolve) => { release = resolve; });
    return () => { held = null; release(); };
  };
  return startFakeVendor(ctx, { respond }).then((vendor) => Object.assign(vendor, {
    strings,
    sets,
    commands: (i) => JSON.parse(vendor.requests[i].body.toString('utf8')),
    hold,
  }));
}

module.exports = { startFakeUpstash };
