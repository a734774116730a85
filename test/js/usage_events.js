'use strict';
// Collects the events a usage emitter delivers, in the order they arrive: `emitter` is a new
// `UsageEmitter` of the given class, and `next()` resolves with the next event.
function usageEvents(UsageEmitter) {
  const events = [];
  const waiting = [];
  const emitter = new UsageEmitter((event) => {
    const resolve = waiting.shift();
    if (resolve) resolve(event);
    else events.push(event);
  });
  return { emitter, next: () => (events.length ? Promise.resolve(events.shift()) : new Promise((r) => waiting.push(r))) };
}

module.exports = { usageEvents };
