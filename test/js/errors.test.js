'use strict';
// Binding errors, the typed error classes and errors made from JavaScript values.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { once } = require('node:events');

const { addonPath: ADDON_PATH, testAddonPath: TEST_ADDON_PATH } = require('./helpers');
const addon = require(ADDON_PATH);
const t = require(TEST_ADDON_PATH);

const CLASS_TABLE = require('./fixtures/error_classes');
const PARENT = new Map(CLASS_TABLE);

const STATUS_NAMES = [
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException',
  'Cancelled', 'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull',
  'Closing', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected',
  'DetachableArraybufferExpected', 'WouldDeadlock', 'NoExternalBuffersAllowed',
];

function ancestors(name) {
  const out = [];
  for (let n = name; n !== null; n = PARENT.get(n)) out.push(n);
  return out;
}

// Whatever fn throws (fails if it returns).
function thrownBy(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  assert.fail('expected a throw');
}

// Runs `script` in a fresh node process; its last line of output is JSON.
function runChild(script) {
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(child.status, 0, `child failed (signal ${child.signal}):\n${child.stderr}`);
  const lines = child.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

test('error classes of the module', async (t2) => {
  await t2.test('the table has 103 rows and its classes close the exports in table order', () => {
    assert.equal(CLASS_TABLE.length, 103);
    assert.deepEqual(Object.keys(addon).slice(-CLASS_TABLE.length), CLASS_TABLE.map(([n]) => n));
    assert.equal(typeof addon.version, 'function');
    assert.equal(addon.version(), '0.6.70');
  });

  await t2.test('each class: parent, name, message, copied props, no code', () => {
    for (const [name, parent] of CLASS_TABLE) {
      const Cls = addon[name];
      assert.equal(typeof Cls, 'function', name);
      assert.equal(Object.getPrototypeOf(Cls), parent === null ? Error : addon[parent], name);

      const plain = new Cls('plain message');
      assert.equal(plain.name, name);
      assert.equal(plain.message, 'plain message');
      assert.deepEqual(Object.getOwnPropertyNames(plain).sort(), ['message', 'name', 'stack'], name);
      for (const a of ancestors(name)) assert.ok(plain instanceof addon[a], `${name} instanceof ${a}`);
      assert.ok(plain instanceof Error);

      const withProps = new Cls('m', { provider: 'acme', status: 503, retryAfterMs: null });
      assert.equal(withProps.provider, 'acme');
      assert.equal(withProps.status, 503);
      assert.ok(Object.hasOwn(withProps, 'retryAfterMs'));
      assert.equal(withProps.retryAfterMs, null);
      assert.ok(!('code' in withProps), `${name} has no code`);
      assert.deepEqual(Object.keys(withProps), ['name', 'provider', 'status', 'retryAfterMs']);
    }
  });

  await t2.test('a back-end error is a provider error', () => {
    const e = new addon.LlamaCppModelLoadError('x');
    for (const Cls of [addon.LlamaCppModelLoadError, addon.LlamaCppError, addon.ProviderError,
      addon.VornekError, Error]) {
      assert.ok(e instanceof Cls, Cls.name);
    }
    assert.ok(!(e instanceof addon.AuthError));
    assert.ok(!(new addon.AuthError('a') instanceof addon.ProviderError));
    assert.equal(e.name, 'LlamaCppModelLoadError');
  });
});

test('host class factory', async (t2) => {
  await t2.test('a factory function makes every class, in table order, with (parent, name)', () => {
    const out = runChild(`
      const calls = [];
      const made = new Map();
      globalThis.__vornekErrorClassFactory = function (parent, name) {
        'use strict';
        calls.push({ name, parent: parent === Error ? null : [...made].find(([, c]) => c === parent)?.[0] ?? '?',
                     receiverUndefined: this === undefined, argc: arguments.length });
        const cls = class extends parent {
          constructor(message, props) { super(message); this.name = name; this.host = true;
                                        if (props) Object.assign(this, props); }
        };
        made.set(name, cls);
        return cls;
      };
      const m = require(${JSON.stringify(ADDON_PATH)});
      const exported = [...made].every(([name, cls]) => m[name] === cls);
      const e = new m.AuthError('x');
      console.log(JSON.stringify({ calls, exported, host: e.host === true && e instanceof m.VornekError }));
    `);
    assert.equal(out.calls.length, 103);
    assert.deepEqual(out.calls.map((c) => [c.name, c.parent]), CLASS_TABLE);
    assert.ok(out.calls.every((c) => c.receiverUndefined && c.argc === 2));
    assert.ok(out.exported);
    assert.ok(out.host);
  });

  for (const thrown of ["new Error('factory refused')", "'a thrown string'"]) {
    await t2.test(`a factory that throws (${thrown}) makes require throw that very value`, () => {
      const out = runChild(`
        const sentinel = ${thrown};
        let calls = 0;
        globalThis.__vornekErrorClassFactory = () => { calls++; throw sentinel; };
        let same = false;
        let threw = false;
        try {
          require(${JSON.stringify(ADDON_PATH)});
        } catch (e) {
          threw = true;
          same = e === sentinel;
        }
        console.log(JSON.stringify({ threw, same, calls }));
      `);
      assert.deepEqual(out, { threw: true, same: true, calls: 1 });
    });
  }

  for (const [label, value] of [['an object', '{ make() { throw new Error("used") } }'],
    ['a string', '"(function(){ throw new Error(\\"used\\") })"'], ['a number', '42']]) {
    await t2.test(`${label} in place of the factory is ignored`, () => {
      const out = runChild(`
        globalThis.__vornekErrorClassFactory = ${value};
        const m = require(${JSON.stringify(ADDON_PATH)});
        const e = new m.CacheDirError('no dir', { path: '/x' });
        console.log(JSON.stringify({
          count: Object.values(m).filter((v) => typeof v === 'function' && v.prototype instanceof Error).length,
          name: e.name, message: e.message, path: e.path,
          chain: e instanceof m.CacheError && e instanceof m.VornekError && e instanceof Error,
        }));
      `);
      assert.deepEqual(out, { count: 103, name: 'CacheDirError', message: 'no dir', path: '/x', chain: true });
    });
  }

  await t2.test('errors from the module are built with the host classes: (message, props)', () => {
    const out = runChild(`
      globalThis.__vornekErrorClassFactory = (parent, name) => class extends parent {
        constructor(...args) { super(args[0]); this.name = name; this.args = args; }
      };
      const m = require(${JSON.stringify(TEST_ADDON_PATH)});
      const caught = (desc) => { try { m.throwError(desc); } catch (e) { return e; } };
      const a = caught({ status: 9, reason: 'with', className: 'TimeoutError', props: { after: 5 } });
      const b = caught({ status: 9, reason: 'without', className: 'TimeoutError' });
      console.log(JSON.stringify({
        a: { own: a instanceof m.TimeoutError, args: a.args, argc: a.args.length },
        b: { own: b instanceof m.TimeoutError, args: b.args, argc: b.args.length, second: typeof b.args[1] },
      }));
    `);
    assert.deepEqual(out.a, { own: true, args: ['with', { after: 5 }], argc: 2 });
    assert.deepEqual(out.b, { own: true, args: ['without', null], argc: 2, second: 'undefined' });
  });

  await t2.test('a host class whose constructor throws: that exception is what JavaScript sees', () => {
    const out = runChild(`
      globalThis.__vornekErrorClassFactory = (parent, name) => class extends parent {
        constructor(message, props) {
          super(message);
          if (props && props.refuse) throw new RangeError('constructor refused ' + message);
        }
      };
      const m = require(${JSON.stringify(TEST_ADDON_PATH)});
      const spec = (reason) => ({ status: 9, reason, className: 'AuthError', props: { refuse: true } });
      let sync;
      try { m.throwError(spec('now')); } catch (e) { sync = e.constructor.name + ': ' + e.message; }
      m.rejectLater(spec('later'), 5).then(
        () => console.log(JSON.stringify({ sync, later: 'resolved' })),
        (e) => console.log(JSON.stringify({ sync, later: e.constructor.name + ': ' + e.message })));
    `);
    assert.deepEqual(out, { sync: 'RangeError: constructor refused now', later: 'RangeError: constructor refused later' });
  });

  await t2.test('the factory is looked up again for every class registered', () => {
    const seen = [];
    globalThis.__vornekErrorClassFactory = (parent, name) => {
      seen.push([name, parent]);
      return class extends parent { constructor(message) { super(message); this.name = name; this.viaHost = true; } };
    };
    try {
      t.registerErrorClass('HostMadeError', 'ValidationError');
    } finally {
      delete globalThis.__vornekErrorClassFactory;
    }
    t.registerErrorClass('BuiltinMadeError', 'ValidationError');
    assert.deepEqual(seen, [['HostMadeError', t.ValidationError]]);

    const host = thrownBy(() => t.throwError({ status: 9, reason: 'h', className: 'HostMadeError' }));
    assert.equal(host.viaHost, true);
    assert.ok(host instanceof t.ValidationError);
    const builtin = thrownBy(() => t.throwError({ status: 9, reason: 'b', className: 'BuiltinMadeError' }));
    assert.equal(builtin.viaHost, undefined);
    assert.equal(builtin.name, 'BuiltinMadeError');
    assert.equal(Object.getPrototypeOf(builtin.constructor), t.ValidationError);
  });
});

test('registering a class under a parent that is not registered fails with InvalidArg', () => {
  const e = thrownBy(() => t.registerErrorClass('OrphanError', 'NoSuchParentError'));
  assert.equal(e.code, 'InvalidArg');
  assert.equal(e.message,
    'parent error class `NoSuchParentError` not yet registered; register parents before children');
  // Nothing was recorded: an error naming it falls back to a plain Error.
  const plain = thrownBy(() => t.throwError({ status: 9, reason: 'r', className: 'OrphanError' }));
  assert.equal(plain.code, 'GenericFailure');
});

test('a worker thread gets classes of its own, and the main thread keeps its classes', async () => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const m = require(${JSON.stringify(TEST_ADDON_PATH)});
    const p = require(${JSON.stringify(ADDON_PATH)});
    const check = () => {
      let e;
      try { m.throwError({ status: 9, reason: 'in worker', className: 'AuthError', props: { n: 7 } }); } catch (x) { e = x; }
      const b = new p.LlamaCppModelLoadError('x');
      return {
        own: e instanceof m.AuthError, base: e instanceof m.VornekError, name: e.name, message: e.message,
        n: e.n, code: 'code' in e, backend: b instanceof p.ProviderError && b instanceof p.VornekError,
      };
    };
    parentPort.postMessage(check());
    parentPort.once('message', () => parentPort.postMessage(check()));
  `, { eval: true });
  const expected = { own: true, base: true, name: 'AuthError', message: 'in worker', n: 7, code: false, backend: true };

  const mainCheck = () => {
    const e = thrownBy(() => t.throwError({ status: 9, reason: 'in main', className: 'AuthError' }));
    assert.ok(e instanceof t.AuthError);
    assert.ok(e instanceof t.VornekError);
    assert.equal(e.message, 'in main');
    assert.ok(!('code' in e));
  };

  const [first] = await once(worker, 'message');
  assert.deepEqual(first, expected);
  mainCheck(); // the worker has registered its classes meanwhile
  worker.postMessage('again');
  const [second] = await once(worker, 'message');
  assert.deepEqual(second, expected);
  await worker.terminate();
  mainCheck(); // and after the worker is gone
});

test('binding error conversion', async (t2) => {
  await t2.test('the code of a plain error is the status name', () => {
    const cases = STATUS_NAMES.map((name, status) => [status, name]);
    cases.push([1024, 'Unknown'], [23, 'Unknown'], [5000, 'Unknown'], [-1, 'Unknown']);
    for (const [status, code] of cases) {
      const e = t.makeError({ status, reason: `status ${status}` });
      assert.ok(e instanceof Error);
      assert.equal(Object.getPrototypeOf(e), Error.prototype);
      assert.equal(e.code, code, `status ${status}`);
      assert.equal(e.message, `status ${status}`);
      assert.equal('cause' in e, false);
    }
    const thrown = thrownBy(() => t.throwError({ status: 3, reason: '' }));
    assert.equal(thrown.code, 'StringExpected');
    assert.equal(thrown.message, '');
  });

  await t2.test('an exception raised by JavaScript during the call wins over the native error', () => {
    const sentinel = new Error('from js');
    const cases = [
      [sentinel, { status: 9, reason: 'native' }],
      [sentinel, { status: 10, reason: 'native' }],
      [sentinel, { status: 9, reason: 'native', className: 'AuthError' }],
      ['a thrown string', { status: 9, reason: 'native' }],
      [undefined, { status: 9, reason: 'native' }],
    ];
    for (const [value, desc] of cases) {
      const e = thrownBy(() => t.throwAfterCalling(() => { throw value; }, desc));
      assert.equal(e, value);
    }
    // Nothing stays pending behind it.
    assert.equal(t.inspectCall(() => 1).pending, false);
  });

  await t2.test('a PendingException error with nothing pending still throws', () => {
    const direct = thrownBy(() => t.throwError({ status: 10, reason: 'nothing pending' }));
    assert.equal(direct.code, 'PendingException');
    assert.equal(direct.message, 'nothing pending');
    const after = thrownBy(() => t.throwAfterCalling(() => 'fine', { status: 10, reason: 'after a quiet call' }));
    assert.equal(after.code, 'PendingException');
    assert.equal(after.message, 'after a quiet call');
  });

  await t2.test('a typed error becomes an instance with its props in order and no code', () => {
    const e = thrownBy(() => t.throwError({
      status: 1,
      reason: 'upstream said no',
      className: 'ProviderError',
      props: { provider: 'acme', status: 429, endpoint: '/v1/chat', latency: 1.5, cached: false, detail: null },
    }));
    assert.ok(e instanceof t.ProviderError);
    assert.ok(e instanceof t.VornekError);
    assert.equal(e.name, 'ProviderError');
    assert.equal(e.message, 'upstream said no');
    assert.deepEqual(Object.keys(e), ['name', 'provider', 'status', 'endpoint', 'latency', 'cached', 'detail']);
    assert.deepEqual({ ...e }, {
      name: 'ProviderError', provider: 'acme', status: 429, endpoint: '/v1/chat', latency: 1.5, cached: false, detail: null,
    });
    assert.ok(!('code' in e));

    const bare = t.makeError({ status: 9, reason: 'deep', className: 'LlamaCppModelLoadError' });
    assert.ok(bare instanceof t.LlamaCppModelLoadError);
    assert.ok(bare instanceof t.ProviderError);
    assert.deepEqual(Object.getOwnPropertyNames(bare).sort(), ['message', 'name', 'stack']);
  });

  await t2.test('an error naming a class that is not registered is a plain Error with code', () => {
    const e = thrownBy(() => t.throwError({
      status: 9, reason: 'lost its class', className: 'NeverRegisteredError', props: { provider: 'acme' },
    }));
    assert.equal(Object.getPrototypeOf(e), Error.prototype);
    assert.equal(e.message, 'lost its class');
    assert.equal(e.code, 'GenericFailure');
    assert.deepEqual(Object.keys(e), ['code']);
  });

  await t2.test('cause chains', () => {
    const plain = t.makeError({
      status: 9, reason: 'outer', cause: { status: 1, reason: 'middle', cause: { status: 5, reason: 'root' } },
    });
    assert.equal(plain.code, 'GenericFailure');
    assert.equal(plain.cause.message, 'middle');
    assert.equal(plain.cause.code, 'InvalidArg');
    assert.equal(plain.cause.cause.message, 'root');
    assert.equal(plain.cause.cause.code, 'FunctionExpected');
    assert.equal('cause' in plain.cause.cause, false);

    const typedCause = t.makeError({
      status: 9, reason: 'request failed', cause: { status: 9, reason: 'too many', className: 'RateLimitError', props: { tries: 3 } },
    });
    assert.equal(typedCause.code, 'GenericFailure');
    assert.ok(typedCause.cause instanceof t.RateLimitError);
    assert.equal(typedCause.cause.message, 'too many');
    assert.equal(typedCause.cause.tries, 3);
    assert.ok(!('code' in typedCause.cause));

    // A typed error does not carry its cause.
    const typedOuter = t.makeError({ status: 9, reason: 'typed', className: 'AuthError', cause: { status: 9, reason: 'why' } });
    assert.ok(typedOuter instanceof t.AuthError);
    assert.ok(!('cause' in typedOuter));

    // A cause made from a JavaScript value comes back as that value.
    const inner = new TypeError('inner');
    const thrown = { message: 'not an Error', cause: inner };
    const e = thrownBy(() => t.callAndRethrow(() => { throw thrown; }));
    assert.notEqual(e, thrown);
    assert.equal(Object.getPrototypeOf(e), Error.prototype);
    assert.equal(e.message, '[object Object]');
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.cause, inner);
  });

  await t2.test('throwAndLog: a plain error, with the fallback text only for an empty reason', () => {
    for (const [reason, message] of [['', 'Error in Promise.then'], ['boom', 'boom'], [' ', ' ']]) {
      const e = thrownBy(() => t.throwAndLog(reason));
      assert.equal(Object.getPrototypeOf(e), Error.prototype);
      assert.equal(e.message, message);
      assert.equal(e.code, 'InvalidArg');
      assert.deepEqual(Object.keys(e), ['code']);
    }
  });
});

test('errors made from JavaScript values', async (t2) => {
  await t2.test('what the binding error holds', () => {
    const chained = new Error('top', { cause: new Error('mid', { cause: 'root' }) });
    const fn = Object.assign(() => {}, { cause: new Error('on a function') });
    const cases = [
      ['an Error', new Error('boom'), { reason: 'Error: boom', hasRef: true, causes: [] }],
      ['a string', 'plain text', { reason: 'plain text', hasRef: false, causes: [] }],
      ['a number', 42, { reason: '42', hasRef: false, causes: [] }],
      ['a cause chain', chained, { reason: 'Error: top', hasRef: true, causes: ['Error: mid', 'root'] }],
      ['cause undefined', new Error('u', { cause: undefined }), { reason: 'Error: u', hasRef: true, causes: [] }],
      ['cause null', new Error('n', { cause: null }), { reason: 'Error: n', hasRef: true, causes: [] }],
      ['a throwing cause getter',
        Object.defineProperty(new Error('g'), 'cause', { get() { throw new Error('getter'); } }),
        { reason: 'Error: g', hasRef: true, causes: [] }],
      ['a throwing toString', { toString() { throw new Error('no text'); } }, { reason: '', hasRef: true, causes: [] }],
      ['a symbol', Symbol('s'), { reason: '', hasRef: true, causes: [] }],
      ['an object without prototype', Object.create(null), { reason: '', hasRef: true, causes: [] }],
      ['a function with a cause', fn, { reason: String(fn), hasRef: true, causes: [] }],
    ];
    for (const [label, value, expected] of cases) {
      assert.deepEqual(t.errorFromValue(value),
        { ...expected, status: 'GenericFailure', pending: false }, label);
    }
  });

  await t2.test('a primitive is not examined for a cause', () => {
    let read = 0;
    Object.defineProperty(String.prototype, 'cause', {
      configurable: true, get() { read++; return 'from the prototype'; },
    });
    try {
      assert.deepEqual(t.errorFromValue('text').causes, []);
    } finally {
      delete String.prototype.cause;
    }
    assert.equal(read, 0);
  });

  await t2.test('round trips', () => {
    const error = new RangeError('kept');
    assert.equal(t.errorRoundTrip(error), error);
    assert.equal(thrownBy(() => t.callAndRethrow(() => { throw error; })), error);

    const str = thrownBy(() => t.callAndRethrow(() => { throw 'just text'; }));
    assert.equal(Object.getPrototypeOf(str), Error.prototype);
    assert.equal(str.message, 'just text');
    assert.equal(str.code, 'GenericFailure');
    assert.equal('cause' in str, false);

    const noText = t.errorRoundTrip({ toString() { throw new Error('no text'); } });
    assert.equal(noText.message, '');
    assert.equal(noText.code, 'GenericFailure');

    // A non-Error object: a new Error whose cause is the property value itself, Error or not.
    for (const cause of [new Error('inner'), { detail: 'plain object' }, [1, 2], () => 'fn', 'text', 7.5, false]) {
      const thrown = { toString: () => 'custom text', cause };
      const back = t.errorRoundTrip(thrown);
      assert.notEqual(back, thrown);
      assert.equal(back.message, 'custom text');
      assert.equal(back.code, 'GenericFailure');
      assert.equal(back.cause, cause);
    }
    for (const cause of [undefined, null]) {
      assert.equal('cause' in t.errorRoundTrip({ cause }), false);
    }
  });

  await t2.test('cyclic and very long cause chains end', () => {
    const selfCaused = new Error('loop');
    selfCaused.cause = selfCaused;
    const seen = t.errorFromValue(selfCaused);
    assert.ok(seen.causes.length >= 1 && seen.causes.length <= 64, `${seen.causes.length} causes`);
    assert.ok(seen.causes.every((r) => r === 'Error: loop'));
    assert.equal(t.errorRoundTrip(selfCaused), selfCaused);
    assert.equal(thrownBy(() => t.callAndRethrow(() => { throw selfCaused; })), selfCaused);

    const a = { name: 'a' };
    const b = { name: 'b', cause: a };
    a.cause = b;
    const fromCycle = t.errorRoundTrip(a);
    assert.equal(fromCycle.cause, b);

    let long = new Error('link 0');
    let longObject = { cause: 'end' };
    for (let i = 1; i < 10_000; i++) {
      long = new Error(`link ${i}`, { cause: long });
      longObject = { cause: longObject };
    }
    const described = t.errorFromValue(long);
    assert.ok(described.causes.length <= 64);
    assert.equal(described.causes[0], 'Error: link 9998');
    assert.equal(t.errorRoundTrip(long), long);
    assert.equal(t.errorRoundTrip(longObject).cause, longObject.cause);

    // Still usable afterwards.
    assert.deepEqual(t.inspectCall((x, y) => x * y, 6, 7), { returned: 42, pending: false });
  });

  await t2.test('fromJsException: text, then the stack when it is a string', () => {
    const e = new Error('boom');
    assert.equal(t.fromJsException(e), `Error: boom\n${e.stack}`);
    const cases = [
      [{ toString: () => 'no stack' }, 'no stack'],
      [{ toString: () => 'number stack', stack: 5 }, 'number stack'],
      [{ toString: () => 'stack object', stack: new String('boxed') }, 'stack object'],
      [{ toString: () => 'with stack', stack: 'at here' }, 'with stack\nat here'],
      [{ toString: () => '', stack: '' }, '\n'],
      ['thrown text', 'thrown text'],
    ];
    for (const [value, text] of cases) assert.equal(t.fromJsException(value), text);

    const failing = new Error('toString failed');
    assert.equal(thrownBy(() => t.fromJsException({ toString() { throw failing; } })), failing);
    const stackFailing = new Error('stack getter failed');
    assert.equal(thrownBy(() => t.fromJsException({ get stack() { throw stackFailing; } })), stackFailing);
  });
});

test('functions seen from native code', async (t2) => {
  await t2.test('call: undefined receiver, the arguments, the result', () => {
    const out = t.inspectCall(function (x, y) { 'use strict'; return [this, x, y]; }, 'a', 2);
    assert.deepEqual(out, { returned: [undefined, 'a', 2], pending: false });
    assert.equal(t.callAndRethrow(() => 'back'), 'back');
  });

  await t2.test('call of a throwing function: the error made from the thrown value, nothing pending', () => {
    const cases = [
      [new Error('thrown'), { reason: 'Error: thrown', hasRef: true, causes: [] }],
      ['thrown text', { reason: 'thrown text', hasRef: false, causes: [] }],
      [new Error('outer', { cause: new Error('inner') }), { reason: 'Error: outer', hasRef: true, causes: ['Error: inner'] }],
      [null, { reason: 'null', hasRef: false, causes: [] }],
    ];
    for (const [value, expected] of cases) {
      assert.deepEqual(t.inspectCall(() => { throw value; }),
        { ...expected, status: 'GenericFailure', pending: false });
    }
  });

  await t2.test('name', () => {
    function namedFn() {}
    class SomeClass {}
    const cases = [
      [namedFn, 'namedFn'],
      [[() => {}][0], ''],
      [namedFn.bind(null), 'bound namedFn'],
      [SomeClass, 'SomeClass'],
      [Object.defineProperty(() => {}, 'name', { value: 'ünïcødé 名前' }), 'ünïcødé 名前'],
    ];
    for (const [fn, name] of cases) assert.equal(t.functionName(fn), name);

    const numeric = thrownBy(() => t.functionName(Object.defineProperty(() => {}, 'name', { value: 42 })));
    assert.equal(numeric.message, 'Failed to convert JavaScript value `Number 42 ` into rust type `String`');
    assert.equal(numeric.code, 'StringExpected');

    const getterError = new Error('name getter');
    const throwing = Object.defineProperty(() => {}, 'name', { get() { throw getterError; } });
    assert.equal(thrownBy(() => t.functionName(throwing)), getterError);
  });

  await t2.test('bind', () => {
    const receiver = { label: 'recv' };
    const bound = t.bindFunction(function (x) { return [this, x]; }, receiver);
    assert.equal(typeof bound, 'function');
    const [self, x] = bound(5);
    assert.equal(self, receiver);
    assert.equal(x, 5);

    // A replaced bind that throws: its exception reaches the caller, and nothing stays pending.
    const bindError = new Error('bind refused');
    const fn = function () {};
    fn.bind = () => { throw bindError; };
    assert.equal(thrownBy(() => t.bindFunction(fn, receiver)), bindError);
    assert.equal(t.inspectCall(() => 1).pending, false);

    const getterError = new Error('bind getter');
    const fn2 = Object.defineProperty(function () {}, 'bind', { get() { throw getterError; } });
    assert.equal(thrownBy(() => t.bindFunction(fn2, receiver)), getterError);

    const notCallable = function () {};
    notCallable.bind = 42;
    const e = thrownBy(() => t.bindFunction(notCallable, receiver));
    assert.equal(e.message, 'Bind function failed');
    assert.equal(e.code, 'InvalidArg');
  });
});

test('model errors become their classes', async (t2) => {
  const ENDPOINT = 'https://api.example.test/v1/chat';
  // [spec, class, message, own properties after `name`, in order]
  const cases = [
    [{ variant: 'Auth', message: 'bad key' }, 'AuthError', 'authentication failed: bad key', {}],
    [{ variant: 'RateLimited', ms: 1500 }, 'RateLimitError', 'rate limited: retry after 1500ms', {}],
    [{ variant: 'RateLimited' }, 'RateLimitError', 'rate limited', {}],
    [{ variant: 'Timeout', ms: 30000 }, 'TimeoutError', 'timed out after 30000ms', {}],
    [{ variant: 'Provider', provider: 'ollama', message: 'no such model', status: 404 }, 'ProviderError',
      'ollama error: no such model', { provider: 'ollama', status: 404 }],
    [{ variant: 'Provider', provider: 'ollama', message: 'reset' }, 'ProviderError', 'ollama error: reset',
      { provider: 'ollama' }],
    [{
      variant: 'ProviderHttp', provider: 'openai', endpoint: ENDPOINT, status: 500,
      headers: [['Retry-After', '2'], ['x-request-id', 'req-1']], body: '{"error":{"message":"overloaded"}}',
    }, 'ProviderError', `openai HTTP 500 at ${ENDPOINT}: overloaded (request-id=req-1)`,
    { provider: 'openai', status: 500, endpoint: ENDPOINT, requestId: 'req-1', detail: 'overloaded', retryAfterMs: 2000 }],
    [{ variant: 'ProviderHttp', provider: 'openai', endpoint: ENDPOINT, status: 503, headers: [], body: '' },
      'ProviderError', `openai HTTP 503 at ${ENDPOINT}: `, { provider: 'openai', status: 503, endpoint: ENDPOINT }],
    [{ variant: 'ProviderHttp', provider: 'openai', endpoint: ENDPOINT, status: 502, body: 'bad gateway' },
      'ProviderError', `openai HTTP 502 at ${ENDPOINT}: bad gateway`, { provider: 'openai', status: 502, endpoint: ENDPOINT }],
    [{ variant: 'ProviderHttp', provider: 'openai', endpoint: ENDPOINT, status: 400, body: '{"detail":"no tools"}' },
      'ProviderError', `openai HTTP 400 at ${ENDPOINT}: no tools`,
      { provider: 'openai', status: 400, endpoint: ENDPOINT, detail: 'no tools' }],
    // A streamed reply: no body read, the headers still count.
    [{ variant: 'ProviderHttp', provider: 'anthropic', endpoint: ENDPOINT, status: 529, headers: [['retry-after', '0.5']] },
      'ProviderError', `anthropic HTTP 529 at ${ENDPOINT}: `,
      { provider: 'anthropic', status: 529, endpoint: ENDPOINT, retryAfterMs: 500 }],
    // The largest delay a signed 64-bit property can hold.
    [{ variant: 'ProviderHttp', provider: 'p', endpoint: 'e', status: 503, headers: [['retry-after', '1e300']] },
      'ProviderError', 'p HTTP 503 at e: ', { provider: 'p', status: 503, endpoint: 'e', retryAfterMs: 9223372036854775807 }],
    [{ variant: 'InvalidInput', message: 'no messages' }, 'ValidationError', 'invalid input: no messages', {}],
    [{ variant: 'ContentPolicy', message: 'flagged' }, 'ContentPolicyError', 'content policy violation: flagged', {}],
    [{ variant: 'Unsupported', message: 'audio' }, 'UnsupportedError', 'unsupported: audio', {}],
    [{ variant: 'Serialization', message: 'eof' }, 'VornekError', 'serialization error: eof', {}],
    [{ variant: 'Request', message: 'refused' }, 'VornekError', 'request failed: refused', {}],
    [{ variant: 'Completion', message: 'cut' }, 'VornekError', 'completion error: stream error: cut', {}],
    [{ variant: 'Compute', message: 'lost' }, 'VornekError', 'compute error: job failed: lost', {}],
    [{ variant: 'Media', message: 'not a PNG' }, 'VornekError', 'media error: invalid media: not a PNG', {}],
    [{ variant: 'Tool', message: 'down' }, 'VornekError', 'tool error: down', {}],
    [{ variant: 'Caller', message: 'boom', context: 'onToken' }, 'VornekError', 'caller error in `onToken`: boom', {}],
    [{ variant: 'Caller', message: 'boom' }, 'VornekError', 'caller error: boom', {}],
  ];

  await t2.test('each variant: class, message, properties in order, no code', () => {
    for (const [spec, className, message, props] of cases) {
      const label = `${spec.variant} ${JSON.stringify(spec)}`;
      for (const e of [t.makeLlmError(spec), thrownBy(() => t.throwLlmError(spec))]) {
        assert.equal(Object.getPrototypeOf(e), t[className].prototype, label);
        assert.ok(e instanceof t.VornekError, label);
        assert.ok(e instanceof Error, label);
        assert.equal(e.name, className, label);
        assert.equal(e.message, message, label);
        assert.deepEqual(Object.keys(e), ['name', ...Object.keys(props)], label);
        assert.deepEqual({ ...e }, { name: className, ...props }, label);
        assert.ok(!('code' in e), label);
      }
    }
  });

  await t2.test('an error with earlier errors carries them as a typed, non-enumerable cause chain', () => {
    const spec = {
      variant: 'ProviderHttp', provider: 'acme', endpoint: 'e', status: 503, body: '',
      cause: { variant: 'RateLimited', ms: 2000, cause: { variant: 'Timeout', ms: 5 } },
    };
    for (const e of [t.makeLlmError(spec), thrownBy(() => t.throwLlmError(spec))]) {
      assert.ok(e instanceof t.ProviderError);
      assert.equal(e.message, 'acme HTTP 503 at e: ');
      assert.deepEqual(Object.keys(e), ['name', 'provider', 'status', 'endpoint']);
      const own = Object.getOwnPropertyDescriptor(e, 'cause');
      assert.deepEqual([own.enumerable, own.writable, own.configurable], [false, true, true]);
      const chain = [];
      for (let c = e.cause; c !== undefined; c = c.cause) chain.push([c.name, c.message]);
      assert.deepEqual(chain, [
        ['RateLimitError', 'rate limited: retry after 2000ms'],
        ['TimeoutError', 'timed out after 5ms'],
      ]);
      assert.ok(e.cause instanceof t.VornekError);
    }
    assert.ok(!('cause' in t.makeLlmError({ variant: 'Auth', message: 'k' })));
  });

  await t2.test('a rate limit keeps its delay in the message only', () => {
    const e = t.makeLlmError({ variant: 'RateLimited', ms: 2000 });
    assert.ok(e instanceof t.RateLimitError);
    assert.ok(!('retryAfterMs' in e));
  });

  await t2.test('compute and media errors of the model layer are not ComputeError or MediaError', () => {
    for (const variant of ['Compute', 'Media']) {
      const e = t.makeLlmError({ variant, message: 'x' });
      assert.ok(!(e instanceof t.ComputeError), variant);
      assert.ok(!(e instanceof t.MediaError), variant);
    }
  });
});
