'use strict';
// The music classes as JavaScript sees them: factories and their options, the enumerations, the
// members' argument reading, and (over the test addon's fake back-ends) the result object, the
// chunk delivery, the error classes and the Stable Audio cell's single load.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { testAddonPath, jsonFromChild, collectGarbage, eventually } = require('./helpers');
const { startFakeHub } = require('./fake_hub');

const v = require(testAddonPath);
const { StableAudioBackend, MusicModel, AudioGenBackend, MusicgenBackend } = v;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-music-'));
process.env.HOME = scratch;
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const members = ['generateMusic', 'generateSfx', 'streamGenerateMusic', 'streamGenerateSfx'];
const isStream = (member) => member.startsWith('stream');
const call = (object, member, prompt, duration, onChunk = () => {}) =>
  (isStream(member) ? object[member](prompt, duration, onChunk) : object[member](prompt, duration));

test('the variant enumerations hold their values in read-only, hidden properties', () => {
  for (const [name, entries] of [
    ['JsStableAudioVariant', [['Small', 'small'], ['Open10', 'open1_0']]],
    ['JsMusicgenVariant', [['Small', 'small'], ['Medium', 'medium'], ['Large', 'large']]],
  ]) {
    const enumeration = v[name];
    assert.deepEqual(Object.getOwnPropertyNames(enumeration), entries.map(([key]) => key), name);
    assert.deepEqual(Object.keys(enumeration), [], name);
    for (const [key, value] of entries) {
      assert.deepEqual(Object.getOwnPropertyDescriptor(enumeration, key),
        { value, writable: false, enumerable: false, configurable: false }, `${name}.${key}`);
      assert.equal(Reflect.set(enumeration, key, 'changed'), false);
      assert.equal(enumeration[key], value);
    }
  }
});

test('each factory gives its model id, whatever the repository', () => {
  const cases = [
    [() => AudioGenBackend.create(), 'audiogen-medium'],
    [() => AudioGenBackend.create(undefined), 'audiogen-medium'],
    [() => AudioGenBackend.create(null), 'audiogen-medium'],
    [() => AudioGenBackend.create({ repoId: 'someone/else', revision: 'r', cacheDir: '', maxDurationSeconds: 0 }), 'audiogen-medium'],
    [() => MusicModel.audioGen({ repoId: 'someone/else' }), 'audiogen-medium'],
    [() => MusicgenBackend.create(), 'musicgen-small'],
    [() => MusicgenBackend.create({ variant: v.JsMusicgenVariant.Medium }), 'musicgen-medium'],
    [() => MusicgenBackend.create({ variant: 'large', maxDurationSeconds: NaN }), 'musicgen-large'],
    [() => MusicModel.musicgen(), 'musicgen-small'],
    [() => MusicModel.musicgen({ variant: 'large' }), 'musicgen-large'],
    [() => StableAudioBackend.create(), 'stable-audio'],
    [() => StableAudioBackend.create({ variant: 'open1_0', hfRepo: 'a/b' }), 'stable-audio'],
    [() => MusicModel.stableAudio({ variant: 'open1_0' }), 'stable-audio'],
  ];
  for (const [make, id] of cases) {
    const object = make();
    assert.equal(object.modelId, id, make.toString());
    assert.equal(Reflect.set(object, 'modelId', 'other'), false);
    assert.equal(object.modelId, id);
  }
  // The factories stand on the classes only, and each call makes a new object of its class.
  assert.equal(AudioGenBackend.create().create, undefined);
  assert.ok(MusicModel.stableAudio() instanceof MusicModel);
  assert.ok(MusicgenBackend.create() instanceof MusicgenBackend);
  assert.notEqual(AudioGenBackend.create(), AudioGenBackend.create());
});

test('the Stable Audio configuration takes its defaults by variant, and hfRepo wins', () => {
  const base = { tokenizerPath: 'tokenizer.json', localWeightsPath: null, variant: 'small', cpu: true, f32: true };
  const small = { ...base, hfRepo: 'stabilityai/stable-audio-open-small' };
  const cases = [
    [undefined, small],
    [null, small],
    [{}, small],
    [{ variant: 'open1_0' }, { ...base, variant: 'open1_0', hfRepo: 'stabilityai/stable-audio-open-1.0' }],
    [{ variant: 'open1_0', hfRepo: 'me/mine' }, { ...base, variant: 'open1_0', hfRepo: 'me/mine' }],
    [{ hfRepo: '', tokenizerPath: '/t/tok.json', localWeightsPath: '/w.safetensors' },
      { ...base, hfRepo: '', tokenizerPath: '/t/tok.json', localWeightsPath: '/w.safetensors' }],
  ];
  for (const [options, expected] of cases) {
    assert.deepEqual(v.musicStableAudioConfig(StableAudioBackend.create(options)), expected, JSON.stringify(options));
    assert.deepEqual(v.musicStableAudioConfig(MusicModel.stableAudio(options)), expected, JSON.stringify(options));
  }
  assert.equal(v.musicStableAudioConfig(MusicModel.audioGen()), null);
});

test('options of a wrong type are refused by the factory, naming the key', () => {
  const cases = [
    [() => MusicgenBackend.create({ variant: 'Large' }),
      'value `Large` does not match any variant of enum `JsMusicgenVariant` on JsMusicgenOptions.variant'],
    [() => MusicModel.musicgen({ variant: 'Large' }),
      'value `Large` does not match any variant of enum `JsMusicgenVariant` on JsMusicgenOptions.variant'],
    [() => StableAudioBackend.create({ variant: 'large' }),
      'value `large` does not match any variant of enum `JsStableAudioVariant` on JsStableAudioOptions.variant'],
    [() => MusicgenBackend.create({ variant: 2 }),
      /^Failed to convert napi value into enum `JsMusicgenVariant`\. .* on JsMusicgenOptions\.variant$/],
    [() => AudioGenBackend.create({ maxDurationSeconds: '30' }), / on JsAudioGenOptions\.maxDurationSeconds$/],
    [() => MusicModel.audioGen({ maxDurationSeconds: '30' }), / on JsAudioGenOptions\.maxDurationSeconds$/],
    [() => MusicgenBackend.create({ maxDurationSeconds: '30' }), / on JsMusicgenOptions\.maxDurationSeconds$/],
    [() => AudioGenBackend.create({ repoId: 7 }), / on JsAudioGenOptions\.repoId$/],
    [() => AudioGenBackend.create({ revision: true }), / on JsAudioGenOptions\.revision$/],
    [() => MusicgenBackend.create({ cacheDir: {} }), / on JsMusicgenOptions\.cacheDir$/],
    [() => MusicModel.stableAudio({ localWeightsPath: 1 }), / on JsStableAudioOptions\.localWeightsPath$/],
    // A key holding null is refused as a value of the wrong type, not taken for a missing one.
    [() => AudioGenBackend.create({ repoId: null }), /`Null` into rust type `String` on JsAudioGenOptions\.repoId$/],
    [() => MusicModel.audioGen({ maxDurationSeconds: null }), / on JsAudioGenOptions\.maxDurationSeconds$/],
    [() => MusicgenBackend.create({ variant: null }),
      /^Failed to convert napi value into enum `JsMusicgenVariant`\. .* on JsMusicgenOptions\.variant$/],
    [() => MusicModel.musicgen({ cacheDir: null }), / on JsMusicgenOptions\.cacheDir$/],
    [() => StableAudioBackend.create({ hfRepo: null }), / on JsStableAudioOptions\.hfRepo$/],
    [() => MusicModel.stableAudio({ variant: null }), / on JsStableAudioOptions\.variant$/],
  ];
  for (const [make, message] of cases) assert.throws(make, { message }, make.toString());
});

// Every class, over a back-end that records what reaches it.
const fakeObjects = (spec = {}) => [
  ['StableAudioBackend', () => v.musicOverFake('StableAudioBackend', spec)],
  ['MusicModel (Stable Audio)', () => v.musicOverFake('MusicModel', { ...spec, stableAudio: true })],
  ['MusicModel', () => v.musicOverFake('MusicModel', spec)],
  ['AudioGenBackend', () => v.musicOverFake('AudioGenBackend', spec)],
  ['MusicgenBackend', () => v.musicOverFake('MusicgenBackend', spec)],
];

test('bad arguments throw at once, before any promise, on every member of every class', () => {
  const bad = [
    ['an undefined prompt', [undefined, 1], /Failed to convert JavaScript value `Undefined` into rust type `String`/],
    ['a numeric prompt', [5, 1], /into rust type `String`/],
    ['a string duration', ['p', '10'], /into rust type `f64`/],
    ['no duration', ['p'], /into rust type `f64`/],
  ];
  const real = [
    ['StableAudioBackend.create', () => StableAudioBackend.create()],
    ['AudioGenBackend.create', () => AudioGenBackend.create()],
    ['MusicgenBackend.create', () => MusicgenBackend.create()],
    ['MusicModel.musicgen', () => MusicModel.musicgen()],
  ];
  for (const [name, make, fake] of [...real, ...fakeObjects().map((entry) => [...entry, true])]) {
    const object = make();
    for (const member of members) {
      for (const [what, args, message] of bad) {
        assert.throws(() => call(object, member, ...args), { message }, `${name}.${member} with ${what}`);
      }
      if (isStream(member)) {
        for (const onChunk of [undefined, 'f', {}]) {
          assert.throws(() => object[member]('p', 1, onChunk), Error, `${name}.${member} onChunk ${onChunk}`);
        }
      }
      // A method borrowed by an object of another class refuses it.
      assert.throws(() => object[member].call({}, 'p', 1, () => {}), Error, `${name}.${member} borrowed`);
    }
    // The record is this fake's until the next one is made.
    if (fake) assert.deepEqual(v.musicFakeRecord(), { loads: 0, calls: [] }, name);
  }
});

test('the prompt passes unchanged and the duration as its nearest 32-bit float, each member to its own operation', async () => {
  const operations = { generateMusic: 'music', generateSfx: 'sfx', streamGenerateMusic: 'streamMusic', streamGenerateSfx: 'streamSfx' };
  for (const [name, make] of fakeObjects()) {
    const object = make();
    for (const member of members) await call(object, member, '  a prompt\n', 10.1);
    await object.generateMusic('huge', 1e39);
    const stableAudio = name.includes('Stable Audio') || name === 'StableAudioBackend';
    assert.deepEqual(v.musicFakeRecord(), {
      loads: stableAudio ? 1 : 0,
      calls: [...members.map((member) => ({ operation: operations[member], prompt: '  a prompt\n', duration: Math.fround(10.1) })),
        { operation: 'music', prompt: 'huge', duration: 'inf' }],
    }, name);
  }
});

test('a generation resolves with the music result object', async () => {
  const cases = [
    [{ byteCount: 6, sampleRate: 16000, channels: 1, duration: 0.25 },
      { format: 'wav', sampleRate: 16000, channels: 1, durationSeconds: 0.25 }],
    [{ byteCount: 3, sampleRate: 44100, channels: 2, duration: 0.1 },
      { format: 'wav', sampleRate: 44100, channels: 2, durationSeconds: Math.fround(0.1) }],
    // No duration reported: the key is absent, not undefined.
    [{ byteCount: 0, sampleRate: 32000, channels: 1 }, { format: 'wav', sampleRate: 32000, channels: 1 }],
  ];
  for (const [spec, expected] of cases) {
    for (const [name, make] of fakeObjects(spec)) {
      for (const member of ['generateMusic', 'generateSfx']) {
        const result = await make()[member]('p', 1);
        assert.ok(result.bytes instanceof Uint8Array, name);
        assert.deepEqual([...result.bytes], [...Array(spec.byteCount).keys()], name);
        const { bytes, ...rest } = result;
        assert.deepEqual(rest, expected, `${name}.${member}`);
        assert.deepEqual(Object.keys(result), ['bytes', 'format', 'sampleRate', 'channels', ...('duration' in spec ? ['durationSeconds'] : [])]);
      }
    }
  }
});

// Runs a stream member and collects its chunks, with whether the promise had settled by each.
async function collect(object, member, prompt = 'p', duration = 1) {
  const chunks = [];
  let settled = false;
  const done = object[member](prompt, duration, (chunk) => chunks.push({ chunk, settled }));
  const outcome = await done.then((value) => ({ value }), (error) => ({ error }));
  settled = true;
  return { chunks, outcome };
}

test('a stream delivers each chunk in order before its promise resolves with undefined', async () => {
  const cases = [
    ['three chunks, the last shorter', { chunks: [4, 4, 2] }, false],
    ['chunks with a latency', { chunks: [3, 1], latency: 0.1 }, true],
    ['more chunks than the queue holds', { chunks: Array(11).fill(2) }, false],
  ];
  for (const [what, spec, latency] of cases) {
    for (const [name, make] of fakeObjects(spec)) {
      for (const member of ['streamGenerateMusic', 'streamGenerateSfx']) {
        const { chunks, outcome } = await collect(make(), member);
        assert.deepEqual(outcome, { value: undefined }, `${name} ${what}`);
        assert.equal(chunks.length, spec.chunks.length, `${name} ${what}`);
        chunks.forEach(({ chunk, settled }, i) => {
          assert.equal(settled, false);
          assert.ok(chunk.samples instanceof Float32Array);
          assert.deepEqual([...chunk.samples], Array(spec.chunks[i]).fill(i));
          assert.equal(chunk.isFinal, i === spec.chunks.length - 1);
          assert.deepEqual(Object.keys(chunk), latency ? ['samples', 'isFinal', 'latencySeconds'] : ['samples', 'isFinal']);
          if (latency) assert.equal(chunk.latencySeconds, Math.fround(spec.latency));
        });
      }
    }
  }
});

test('a stream without chunks resolves without calling onChunk; a failed one keeps the chunks before its error', async () => {
  for (const [name, make] of fakeObjects({ chunks: [] })) {
    const { chunks, outcome } = await collect(make(), 'streamGenerateMusic');
    assert.deepEqual([chunks, outcome], [[], { value: undefined }], name);
  }
  for (const [name, make] of fakeObjects({ chunks: [2, 2, 2], streamError: { kind: 4, text: 'decoder broke' } })) {
    const { chunks, outcome } = await collect(make(), 'streamGenerateSfx');
    assert.equal(chunks.length, 3, name);
    assert.ok(chunks.every(({ chunk, settled }) => !chunk.isFinal && !settled), name);
    assert.ok(outcome.error instanceof v.MusicCandleError, name);
    assert.equal(outcome.error.message, 'libtorch error: decoder broke');
  }
  for (const [name, make] of fakeObjects({ chunks: [2], openError: { kind: 5, text: 'prompt is empty' } })) {
    const { chunks, outcome } = await collect(make(), 'streamGenerateMusic');
    assert.deepEqual(chunks, [], name);
    assert.ok(outcome.error instanceof v.MusicInvalidInputError, name);
    assert.equal(outcome.error.message, 'invalid input: prompt is empty');
  }
});

test('an object dropped while its calls run keeps them whole, and is collected once they settle', async () => {
  const collected = new Set();
  const registry = new FinalizationRegistry((name) => collected.add(name));
  const running = fakeObjects({ loadDelayMs: 50, byteCount: 3, chunks: [2, 1] }).map(([name, make]) => {
    const object = make();
    registry.register(object, name);
    const chunks = [];
    return Promise.all([object.generateMusic('p', 1),
      object.streamGenerateSfx('p', 1, (chunk) => chunks.push([...chunk.samples]))])
      .then(([result, ended]) => [name, [...result.bytes], ended, chunks]);
  });
  await collectGarbage();
  for (const [name, bytes, ended, chunks] of await Promise.all(running)) {
    assert.deepEqual([bytes, ended, chunks], [[0, 1, 2], undefined, [[0, 0], [1]]], name);
  }
  await eventually(() => collected.size === running.length);
});

test('a music error rejects with the class of its kind and its display text alone', async () => {
  const cases = [
    [{ kind: 0 }, 'MusicEngineNotAvailableError', /^vornek_audio_music was built without the engine feature/],
    [{ kind: 1, text: 'later' }, 'MusicNotYetImplementedError', /^later$/],
    [{ kind: 2, repo: 'me/mine', text: 'refused' }, 'MusicHfHubError', /^hf-hub fetch failed for me\/mine: refused$/],
    [{ kind: 3, code: 2 }, 'MusicIoError', /^io error: No such file or directory \(os error 2\)$/],
    [{ kind: 4, text: 'bad shape' }, 'MusicCandleError', /^libtorch error: bad shape$/],
    [{ kind: 5, text: 'prompt is empty' }, 'MusicInvalidInputError', /^invalid input: prompt is empty$/],
    [{ kind: 6, text: 'tokenizer load failed: gone' }, 'MusicError', /^tokenizer load failed: gone$/],
  ];
  for (const [error, className, message] of cases) {
    for (const [name, make] of fakeObjects({ generateError: error })) {
      const rejected = await make().generateSfx('p', 1).catch((e) => e);
      assert.equal(Object.getPrototypeOf(rejected), v[className].prototype, `${name}: ${className}`);
      assert.ok(rejected instanceof v.MusicError);
      assert.match(rejected.message, message);
      assert.deepEqual(Object.keys(rejected).filter((key) => key !== 'name'), [], name);
    }
  }
});

const stableAudioForms = [
  ['StableAudioBackend', (spec, options) => v.musicOverFake('StableAudioBackend', spec, options)],
  ['MusicModel.stableAudio', (spec, options) => v.musicOverFake('MusicModel', { ...spec, stableAudio: true }, options)],
];

test('calls started together on a fresh Stable Audio object share one load', async () => {
  for (const [name, make] of stableAudioForms) {
    const object = make({ loadDelayMs: 50, byteCount: 1 });
    const results = await Promise.all([object.generateMusic('a', 1), object.generateSfx('b', 2),
      object.streamGenerateMusic('c', 3, () => {})]);
    assert.equal(results.length, 3);
    assert.equal(v.musicFakeRecord().loads, 1, name);
    await object.generateMusic('d', 1);
    assert.deepEqual(v.musicFakeRecord().calls.map((c) => c.prompt).sort(), ['a', 'b', 'c', 'd'], name);
    assert.equal(v.musicFakeRecord().loads, 1, name);
  }
});

test('a failed Stable Audio load rejects that call and the next call loads again', async () => {
  for (const [name, make] of stableAudioForms) {
    const object = make({ failLoads: 2, byteCount: 1 });
    for (const member of ['generateMusic', 'streamGenerateMusic']) {
      const chunks = [];
      const rejected = await call(object, member, 'p', 1, (chunk) => chunks.push(chunk)).catch((e) => e);
      assert.ok(rejected instanceof v.MusicCandleError, `${name}.${member}`);
      assert.equal(rejected.message, 'libtorch error: fake load failed');
      assert.deepEqual(chunks, []);
    }
    assert.equal((await object.generateMusic('p', 1)).bytes.length, 1);
    assert.deepEqual([v.musicFakeRecord().loads, v.musicFakeRecord().calls.length], [3, 1], name);
  }
});

test('a refused request on a fresh Stable Audio object loads the pipeline first, which stays loaded', async () => {
  for (const [name, make] of stableAudioForms) {
    const object = make({ validate: true, byteCount: 1 });
    for (const [prompt, duration, message] of [
      ['', 1, 'invalid input: prompt is empty'],
      [' \t ', 1, 'invalid input: prompt is empty'],
      ['p', 0, 'invalid input: duration_seconds must be positive and finite, got 0'],
    ]) {
      const rejected = await object.generateMusic(prompt, duration).catch((e) => e);
      assert.ok(rejected instanceof v.MusicInvalidInputError, name);
      assert.equal(rejected.message, message);
    }
    assert.equal((await object.generateMusic('p', 60)).bytes.length, 1);
    assert.equal(v.musicFakeRecord().loads, 1, name);
  }
});

test('a throwing onChunk is an uncaught exception that stops neither the stream nor its promise', async () => {
  const script = `
    const { testAddonPath } = require(${JSON.stringify(require.resolve('./helpers'))});
    const v = require(testAddonPath);
    const thrown = [];
    process.on('uncaughtException', (error) => thrown.push(error.message));
    const seen = [];
    const objects = [v.musicOverFake('AudioGenBackend', { chunks: [1, 1, 1] }),
      v.musicOverFake('StableAudioBackend', { chunks: [1, 1, 1] })];
    (async () => {
      const outcomes = [];
      for (const object of objects) {
        const value = await object.streamGenerateMusic('p', 1, (chunk) => {
          seen.push(chunk.samples[0]);
          throw new Error('from onChunk ' + chunk.samples[0]);
        });
        outcomes.push(value === undefined ? 'resolved' : 'other');
      }
      console.log(JSON.stringify({ thrown, seen, outcomes }));
    })();`;
  const out = await jsonFromChild(script, { HOME: scratch });
  assert.deepEqual(out, {
    thrown: ['from onChunk 0', 'from onChunk 1', 'from onChunk 2', 'from onChunk 0', 'from onChunk 1', 'from onChunk 2'],
    seen: [0, 1, 2, 0, 1, 2],
    outcomes: ['resolved', 'resolved'],
  });
});

test('a Stable Audio object whose local weights are missing rejects at each call, naming the path, without the Hub', async (t) => {
  const hub = await startFakeHub(t);
  const weights = path.join(scratch, 'missing', 'weights.safetensors');
  const script = `
    const { testAddonPath } = require(${JSON.stringify(require.resolve('./helpers'))});
    const v = require(testAddonPath);
    (async () => {
      const out = [];
      for (const object of [v.StableAudioBackend.create({ localWeightsPath: ${JSON.stringify(weights)} }),
        v.MusicModel.stableAudio({ localWeightsPath: ${JSON.stringify(weights)} })]) {
        for (const member of ['generateMusic', 'streamGenerateSfx']) {
          const e = await (member === 'generateMusic' ? object[member]('p', 1) : object[member]('p', 1, () => {})).catch((e) => e);
          out.push({ cls: e.name, message: e.message });
        }
      }
      console.log(JSON.stringify(out));
    })();`;
  const out = await jsonFromChild(script, { HOME: scratch, HF_ENDPOINT: hub.endpoint });
  assert.equal(out.length, 4);
  for (const { cls, message } of out) {
    assert.equal(cls, 'MusicCandleError');
    assert.ok(message.startsWith('libtorch error: '), message);
    assert.ok(message.includes(weights), message);
  }
  assert.deepEqual(hub.requests, []);
});

test('a Stable Audio repository that could leave the cache is refused before any request', async (t) => {
  const hub = await startFakeHub(t);
  const script = `
    const { testAddonPath } = require(${JSON.stringify(require.resolve('./helpers'))});
    const v = require(testAddonPath);
    (async () => {
      const out = [];
      for (const hfRepo of ['../escape', 'a/b/c', 'a/..', 'x/y']) {
        for (const object of [v.StableAudioBackend.create({ hfRepo }), v.MusicModel.stableAudio({ hfRepo })]) {
          out.push(await object.generateMusic('p', 1).catch((e) => ({ cls: e.name, message: e.message })));
        }
      }
      console.log(JSON.stringify(out));
    })();`;
  const out = await jsonFromChild(script, { HOME: scratch, HF_ENDPOINT: hub.endpoint });
  const refused = (repo) => ({ cls: 'MusicHfHubError', message: `hf-hub fetch failed for ${repo}: invalid repo id '${repo}'` });
  assert.deepEqual(out.slice(0, 6), ['../escape', '../escape', 'a/b/c', 'a/b/c', 'a/..', 'a/..'].map(refused));
  // A well-formed repository is asked for, and its failure names it.
  for (const outcome of out.slice(6)) {
    assert.equal(outcome.cls, 'MusicCandleError');
    assert.ok(outcome.message.startsWith('libtorch error: hf-hub fetch failed for x/y: '), outcome.message);
  }
  assert.deepEqual(hub.requests.map((r) => r.path), ['/x/y/resolve/main/model.safetensors', '/x/y/resolve/main/model.safetensors']);
});
