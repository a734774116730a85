'use strict';
// The voice-conversion classes as JavaScript sees them: the factories and their options, the
// members' argument reading, and (over the test addon's fake back-end) the result object and its
// header reading, the stream's hold-back of one block and the error classes; the listing,
// registration and voice lookup of the real back-end over voice directories of the test's own.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { testAddonPath, jsonFromChild, eventually } = require('./helpers');
const { writeVoice } = require('./fixtures/audio_fixtures');

const v = require(testAddonPath);
const { RvcBackend, VcModel } = v;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-vc-'));
process.env.HOME = scratch;
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const factories = [['RvcBackend.create', (options) => RvcBackend.create(options)],
  ['VcModel.rvc', (options) => VcModel.rvc(options)]];
const noChunk = () => {};

const kRegistrationText = 'on-the-fly RVC voice registration requires training; precomputed voice profiles '
  + 'must be placed under $VORNEK_RVC_VOICE_DIR/<voice_id>/ (containing model.pth, index.bin, and optional meta.toml)';

test('the factories give their back-end the settings of the options', () => {
  const defaults = { topK: 8, retrievalBlend: 0.75, rvcVersion: 'v2' };
  const cases = [
    [[], defaults], [[undefined], defaults], [[null], defaults], [[{}], defaults],
    [[{ topK: undefined, retrievalBlend: undefined, rvcVersion: undefined }], defaults],
    [[{ topK: 0 }], { ...defaults, topK: 1 }],
    [[{ topK: 3 }], { ...defaults, topK: 3 }],
    [[{ retrievalBlend: 1.7 }], { ...defaults, retrievalBlend: 1 }],
    [[{ retrievalBlend: -0.2 }], { ...defaults, retrievalBlend: 0 }],
    [[{ retrievalBlend: 0.3 }], { ...defaults, retrievalBlend: Math.fround(0.3) }],
    [[{ retrievalBlend: 1e39 }], { ...defaults, retrievalBlend: 1 }],
    [[{ rvcVersion: ' V1 ' }], { ...defaults, rvcVersion: 'v1' }],
    [[{ rvcVersion: '\u00a0v1\u2003\n' }], { ...defaults, rvcVersion: 'v1' }],
    [[{ rvcVersion: '1' }], { ...defaults, rvcVersion: 'v1' }],
    [[{ rvcVersion: 'v2' }], defaults], [[{ rvcVersion: '' }], defaults], [[{ rvcVersion: '   ' }], defaults],
    [[{ rvcVersion: 'v11' }], defaults], [[{ rvcVersion: 'v 1' }], defaults],
  ];
  for (const [name, make] of factories) {
    for (const [args, expected] of cases) {
      const object = make(...args);
      assert.deepEqual(v.vcSettings(object), expected, `${name}(${JSON.stringify(args)})`);
      assert.equal(object.modelId, 'rvc');
    }
    assert.ok(make() instanceof (name.startsWith('Rvc') ? RvcBackend : VcModel));
  }
});

test('a bad option fails the factory with the key it came from, and a NaN blend is refused', () => {
  const cases = [
    [{ topK: null }, 'topK'], [{ topK: '3' }, 'topK'],
    [{ retrievalBlend: null }, 'retrievalBlend'], [{ retrievalBlend: '0.5' }, 'retrievalBlend'],
    [{ rvcVersion: null }, 'rvcVersion'], [{ rvcVersion: 1 }, 'rvcVersion'],
  ];
  for (const [name, make] of factories) {
    for (const [options, key] of cases) {
      assert.throws(() => make(options), (e) => e.message.endsWith(` on JsRvcOptions.${key}`),
        `${name}(${JSON.stringify(options)})`);
    }
    // The keys fail in their order: a NaN blend before a bad version.
    for (const options of [{ retrievalBlend: NaN }, { retrievalBlend: NaN, rvcVersion: 5 }]) {
      assert.throws(() => make(options),
        { message: 'retrievalBlend must not be NaN on JsRvcOptions.retrievalBlend' }, name);
    }
  }
});

test('instances come only from the factories', () => {
  for (const cls of [RvcBackend, VcModel]) {
    assert.throws(() => new cls(), { message: 'Class contains no `constructor`, can not new it!' });
  }
  const { create } = RvcBackend;
  const { rvc } = VcModel;
  assert.throws(() => create(), (e) => e.message.includes('`create`'));
  assert.throws(() => rvc(), (e) => e.message.includes('`rvc`'));
  // A factory called on the other class would wrap its native object in a foreign instance.
  assert.throws(() => create.call(VcModel), { message: 'Failed to initialize class `RvcBackend`' });
  assert.throws(() => rvc.call(RvcBackend), { message: 'Failed to initialize class `VcModel`' });
});

test('a member throws at once on a bad receiver or argument, and starts nothing', () => {
  const model = v.vcModelOverFake({});
  const cases = [
    ['convertVoice', [1, 'voice']], ['convertVoice', ['a.wav']], ['convertVoice', ['a.wav', null]],
    ['registerTargetVoice', ['one']],
    ['streamConvertPcm', [[1, 2], 'voice', noChunk]], ['streamConvertPcm', [new Float64Array(2), 'voice', noChunk]],
    ['streamConvertPcm', [new Float32Array(2), 7, noChunk]], ['streamConvertPcm', [new Float32Array(2), 'voice', 5]],
    ['streamConvertPcm', [new Float32Array(2), 'voice']],
  ];
  for (const [member, args] of cases) {
    assert.throws(() => model[member](...args), Error, `${member}(${args.map(String)})`);
  }
  // Arguments convert in their order: with every one wrong, the first one's failure is seen.
  assert.throws(() => model.convertVoice(1, 2),
    { message: 'Failed to convert JavaScript value `Number 1 ` into rust type `String`' });
  assert.throws(() => model.streamConvertPcm([1], 7, 5), { message: 'Get TypedArray info failed' });
  const record = v.vcFakeRecord();
  assert.deepEqual([record.converts, record.registrations, record.streams], [[], [], []]);
  // Another class's instance is refused: the methods by the host's receiver check, the getter
  // by its unwrap, which names the class's native type.
  for (const [cls, native, other] of [[RvcBackend, 'JsRvcBackend', model], [VcModel, 'JsVcModel', RvcBackend.create()]]) {
    const message = `Failed to unwrap exclusive reference of \`${native}\` type from napi value`;
    assert.throws(() => cls.prototype.listTargetVoices.call(other), { name: 'TypeError', message: 'Illegal invocation' });
    const { get } = Object.getOwnPropertyDescriptor(cls.prototype, 'modelId');
    assert.throws(() => get.call(other), { message });
    assert.throws(() => get.call({}), { message });
  }
});

test('a call that fails at once does not keep its object alive', async () => {
  let collected = 0;
  const registry = new FinalizationRegistry(() => collected++);
  for (const make of [() => RvcBackend.create(), () => VcModel.rvc()]) {
    (() => {
      const object = make();
      registry.register(object);
      assert.throws(() => object.convertVoice(1, 'voice'));
      assert.throws(() => object.streamConvertPcm(new Float32Array(2), 'voice', 5));
      assert.throws(() => object.registerTargetVoice('one'));
    })();
  }
  await eventually(() => collected === 2);
});

// A WAV file of `samples` bytes of data after the given chunks: [tag, body bytes, declared size?].
function riff(chunks) {
  const parts = [Buffer.from('RIFF'), Buffer.alloc(4), Buffer.from('WAVE')];
  for (const [tag, body, declared] of chunks) {
    const header = Buffer.alloc(8);
    header.write(tag, 0, 'latin1');
    header.writeUInt32LE(declared ?? body.length, 4);
    parts.push(header, body);
    if (body.length % 2 === 1 && declared === undefined) parts.push(Buffer.alloc(1));
  }
  const bytes = Buffer.concat(parts);
  bytes.writeUInt32LE(bytes.length - 8, 4);
  return bytes;
}

function fmt({ channels = 1, rate = 16000, bits = 16, size = 16 } = {}) {
  const body = Buffer.alloc(size);
  body.writeUInt16LE(1, 0);
  body.writeUInt16LE(channels, 2);
  body.writeUInt32LE(rate, 4);
  if (size >= 16) body.writeUInt16LE(bits, 14);
  return ['fmt ', body];
}

const data = (length) => ['data', Buffer.alloc(length, 1)];

test('convertVoice resolves with the bytes and what their header says', async () => {
  const plain = riff([fmt({ rate: 22050 }), data(40)]);
  const cases = [
    ['mono 16-bit', plain, 22050, 20 / 22050],
    ['stereo 16-bit', riff([fmt({ channels: 2, rate: 8000 }), data(42)]), 8000, 10 / 8000],
    ['8-bit', riff([fmt({ bits: 8, rate: 11025 }), data(11)]), 11025, 11 / 11025],
    ['odd list chunk between', riff([fmt({ rate: 48000 }), ['LIST', Buffer.alloc(3, 7)], data(96)]), 48000, 48 / 48000],
    ['odd chunk before fmt', riff([['junk', Buffer.alloc(5)], fmt({ rate: 32000 }), data(64)]), 32000, 32 / 32000],
    ['data before fmt', riff([data(30), fmt({ rate: 16000 })]), 16000, 15 / 16000],
    ['a later data before fmt replaces the first', riff([data(30), data(10), fmt()]), 16000, 5 / 16000],
    ['short fmt skipped', riff([fmt({ size: 14, rate: 44100 }), fmt({ rate: 24000 }), data(8)]), 24000, 4 / 24000],
    ['data larger than the file', riff([fmt({ rate: 16000 }), ['data', Buffer.alloc(20), 0xffffffff]]), 16000, 10 / 16000],
    ['fewer than 8 bits', riff([fmt({ bits: 4 }), data(40)]), 0],
    ['no channels', riff([fmt({ channels: 0 }), data(40)]), 0],
    ['rate 0', riff([fmt({ rate: 0 }), data(40)]), 0],
    ['no data', riff([fmt(), ['LIST', Buffer.alloc(30)]]), 0],
    ['only a short fmt', riff([fmt({ size: 14 }), data(40)]), 0],
    ['43 bytes', plain.subarray(0, 43), 0],
    ['not RIFF', Buffer.concat([Buffer.from('RIFX'), plain.subarray(4)]), 0],
    ['not WAVE', Buffer.concat([plain.subarray(0, 8), Buffer.from('AVI '), plain.subarray(12)]), 0],
  ];
  for (const [name, bytes, sampleRate, durationSeconds] of cases) {
    const model = v.vcModelOverFake({ wav: [...bytes] });
    const result = await model.convertVoice('in.wav', 'alto');
    assert.ok(Buffer.isBuffer(result.bytes), name);
    assert.deepEqual(Buffer.from(result.bytes), bytes, name);
    const expected = { bytes: result.bytes, sampleRate };
    if (durationSeconds !== undefined) expected.durationSeconds = durationSeconds;
    assert.deepEqual(result, expected, name);
    assert.deepEqual(Object.keys(result), Object.keys(expected), name);
  }
  assert.deepEqual(v.vcFakeRecord().converts, [['in.wav', 'alto']]);
});

test('each back-end error kind rejects with its class, and the object stays usable', async () => {
  const kinds = [
    ['VcEngineNotAvailableError', 'voice-conversion engine not available: '],
    ['VcModelLoadError', 'model load failed: '], ['VcConversionError', 'voice conversion failed: '],
    ['VcVoiceNotFoundError', 'target voice not found: '], ['VcUnsupportedError', 'capability not supported: '],
  ];
  for (const [kind, [cls, prefix]] of kinds.entries()) {
    const model = v.vcModelOverFake({ error: { kind, text: 'detail' } });
    for (const call of [() => model.convertVoice('a.wav', 'b'), () => model.listTargetVoices(),
      () => model.registerTargetVoice('a', 'b')]) {
      const e = await call().catch((error) => error);
      assert.equal(e.name, cls);
      assert.equal(e.message, `${prefix}detail`);
      assert.ok(e instanceof v[cls] && e instanceof v.VcError && e instanceof v.VornekError, cls);
    }
  }
  const io = v.vcModelOverFake({ error: { kind: 5, code: 2, text: 'No such file or directory' } });
  const e = await io.convertVoice('a.wav', 'b').catch((error) => error);
  assert.equal(e.name, 'VcIoError');
  assert.ok(e.message.startsWith('io: No such file or directory'), e.message);
  const listed = v.vcModelOverFake({ voices: [{ id: 'a', sampleRateHz: 40000, label: 'Alto' }, { id: 'b', sampleRateHz: 48000 }] });
  assert.deepEqual(await listed.listTargetVoices(), [{ id: 'a', sampleRateHz: 40000, label: 'Alto' }, { id: 'b', sampleRateHz: 48000 }]);
});

// Streams `length` samples (sample i = i % 100 / 100) through a fake and records the chunks,
// each with the number of blocks the fake had converted when it reached `onChunk`.
async function stream(length, spec = {}) {
  const model = v.vcModelOverFake({ blockDelayMs: 50, ...spec });
  const samples = Float32Array.from({ length }, (_, i) => (i % 100) / 100);
  const events = [];
  const pending = model.streamConvertPcm(samples, 'alto', (chunk) => {
    events.push({ chunk, converted: v.vcFakeRecord().blocksConverted });
  });
  samples.fill(9);  // copied before the call returned
  const outcome = await pending.then((value) => ({ value }), (error) => ({ error }));
  return { events: [...events], outcome };  // the chunks that had arrived when it settled
}

test('a stream holds back one block: each chunk leaves once the next block is converted, the last one final', async () => {
  const { events, outcome } = await stream(2 * 32000 + 100);
  assert.deepEqual(outcome, { value: undefined });
  assert.deepEqual(events.map(({ chunk }) => [chunk.samples.length, chunk.isFinal]), [[32000, false], [32000, false], [100, true]]);
  assert.deepEqual(events.map(({ converted }) => converted >= 2), [true, true, true]);
  assert.ok(events[1].converted >= 3);
  for (const { chunk } of events) {
    assert.ok(chunk.samples instanceof Float32Array);
    assert.deepEqual(Object.keys(chunk), ['samples', 'isFinal']);
  }
  assert.equal(events[2].chunk.samples[99], Math.fround(Math.fround(0.99) * 2));
  assert.equal(events[1].chunk.samples[1], Math.fround(Math.fround(0.01) * 2));
  assert.deepEqual(v.vcFakeRecord().streams, ['alto']);
  for (const [length, chunks] of [[31999, [[31999, true]]], [32000, [[32000, true]]], [0, []]]) {
    const run = await stream(length);
    assert.deepEqual(run.outcome, { value: undefined }, `${length}`);
    assert.deepEqual(run.events.map(({ chunk }) => [chunk.samples.length, chunk.isFinal]), chunks, `${length}`);
  }
});

test('a failing block discards the held chunk and rejects once the chunks before it have arrived', async () => {
  for (const [failBlock, delivered] of [[2, 1], [1, 0], [0, 0]]) {
    const { events, outcome } = await stream(3 * 32000, { failBlock, error: { kind: 2, text: 'block failed' } });
    assert.equal(events.length, delivered, `block ${failBlock}`);
    assert.ok(events.every(({ chunk }) => !chunk.isFinal));
    assert.equal(outcome.error?.name, 'VcConversionError');
    assert.equal(outcome.error.message, 'voice conversion failed: block failed');
  }
});

test('a throwing onChunk is an uncaught exception that stops neither the stream nor its promise', async () => {
  const script = `
    const { testAddonPath } = require(${JSON.stringify(require.resolve('./helpers'))});
    const v = require(testAddonPath);
    const thrown = [];
    process.on('uncaughtException', (error) => thrown.push(error.message));
    const seen = [];
    const model = v.vcModelOverFake({});
    model.streamConvertPcm(new Float32Array(2 * 32000 + 5), 'alto', (chunk) => {
      seen.push(chunk.samples.length);
      throw new Error('from onChunk ' + seen.length);
    }).then((value) => console.log(JSON.stringify({ thrown, seen, resolved: value === undefined })));`;
  const out = await jsonFromChild(script, { HOME: scratch });
  assert.deepEqual(out, {
    thrown: ['from onChunk 1', 'from onChunk 2', 'from onChunk 3'], seen: [32000, 32000, 5], resolved: true,
  });
});

// The real back-end over a voice directory of the test's own; the directory is read per call.
function voiceDirectory(name) {
  const dir = path.join(scratch, name);
  process.env.VORNEK_RVC_VOICE_DIR = dir;
  return dir;
}

test('registering a voice is refused with the same text on both classes', async () => {
  for (const [name, make] of factories) {
    const e = await make().registerTargetVoice('alto', '/some/where').catch((error) => error);
    assert.equal(e.name, 'VcUnsupportedError', name);
    assert.ok(e instanceof v.VcError);
    assert.equal(e.message, `capability not supported: ${kRegistrationText}`);
  }
  assert.equal(kRegistrationText.length, 192);
});

test('listing finds the voices of the directory the environment names at each call', async () => {
  for (const [name, make] of factories) {
    const object = make();
    voiceDirectory(`missing-${name}`);
    assert.deepEqual(await object.listTargetVoices(), [], name);
    fs.mkdirSync(voiceDirectory(`empty-${name}`));
    assert.deepEqual(await object.listTargetVoices(), [], name);
    const dir = voiceDirectory(`voices-${name}`);
    fs.mkdirSync(path.join(dir, 'alto'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'alto', 'meta.toml'), 'sample_rate_hz = 48000\n');
    const voices = await object.listTargetVoices();
    assert.deepEqual(voices, [{ id: 'alto', sampleRateHz: 48000 }], name);
    assert.equal('label' in voices[0], false);
  }
});

test('convertVoice rejects an unknown voice, then a missing source of a known voice', async () => {
  const dir = voiceDirectory('convert');
  writeVoice(path.join(dir, 'alto'), { sampleRateHz: 40000 });
  for (const [name, make] of factories) {
    const object = make();
    for (let round = 0; round < 2; round++) {
      const e = await object.convertVoice(path.join(scratch, 'in.wav'), 'nobody').catch((error) => error);
      assert.equal(e.name, 'VcVoiceNotFoundError', name);
      assert.ok(e.message.startsWith('target voice not found: nobody: directory '), e.message);
    }
    const e = await object.convertVoice(path.join(scratch, 'absent.wav'), 'alto').catch((error) => error);
    assert.equal(e.name, 'VcIoError', `${name}: ${e.message}`);
    assert.ok(e.message.startsWith('io: '), e.message);
  }
});
