'use strict';
// ModelClient against a fake model server on 127.0.0.1 (fake_model_server.js): the payload
// bytes each call sends, requests that never leave, what each reply becomes, the two streams,
// the one-call-at-a-time lock, uploads and the two factories, plain and over TLS.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const grpc = require('@grpc/grpc-js');
const { addonPath } = require('./helpers');
const { startFakeModelServer, sleep, asBuffer, varint } = require('./fake_model_server');

const { ModelClient } = require(addonPath);

const hex = (buf) => [...buf].map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');

async function connected(t, options) {
  const fake = await startFakeModelServer(options);
  t.after(() => fake.close());
  const client = await ModelClient.connect(`http://127.0.0.1:${fake.port}`);
  return { fake, client };
}

// Every unary call answers a reply the test does not look at here.
const okReplies = {
  Load: '00 01', Unload: '00 01', IsLoaded: '00 01 01', Status: '00 01 00',
  Complete: '00 01 00 00 00 00 00', Embed: '00 01 00 00', Transcribe: '00 01 00 00 00',
  TextToSpeech: '00 01 00 00 00', GenerateMusic: '00 01 00 00 00', GenerateImage: '00 01 00',
  LoadFromHf: '00 01 00', LoadAdapter: '00 01 00 00 00', UnloadAdapter: '00 01', ListAdapters: '00 01 00',
};
function answerAll(fake) {
  for (const [method, reply] of Object.entries(okReplies)) fake.scripts[method] = async () => reply;
}

const big = (n) => BigInt(n);
const sent = [
  ['isLoaded', 'IsLoaded', 'ab', '01 02 61 62'],
  ['load', 'Load', { envelope_version: 0, model_id: 'm' }, '01 01 6D'],
  ['load', 'Load', { envelope_version: 2, model_id: 'm' }, '02 01 6D'],
  ['load', 'Load', { envelope_version: 7, model_id: 'm', repo: 'ignored' }, '07 01 6D'],
  ['load', 'Load', [1, 'm'], '01 01 6D'],
  ['unload', 'Unload', { envelope_version: 0, model_id: 'abcde' }, '01 05 61 62 63 64 65'],
  ['status', 'Status', undefined, '01'],
  ['status', 'Status', 'any', '01'],
  ['transcribe', 'Transcribe', { envelope_version: 0, model_id: 'm', audio: [1, 2], mime: 'w', language: 'en', extra_json: '{}' },
    '01 01 6D 02 01 02 01 77 01 02 65 6E 02 7B 7D'],
  ['transcribe', 'Transcribe', { envelope_version: 0, model_id: 'm', audio: [1, 2], mime: 'w', extra_json: '{}' },
    '01 01 6D 02 01 02 01 77 00 02 7B 7D'],
  ['transcribe', 'Transcribe', [1, 'm', 'p', 'w', null, '{}'], '01 01 6D 01 70 01 77 00 02 7B 7D'],
  ['textToSpeech', 'TextToSpeech', { envelope_version: 1, model_id: 'm', text: 'hi', audio_config_json: '{}' },
    '01 01 6D 02 68 69 00 00 00 02 7B 7D'],
  ['textToSpeech', 'TextToSpeech', { envelope_version: 1, model_id: 'm', text: 'hi', voice: 'v', language: 'en',
    sample_rate_hz: 24000, audio_config_json: '{}' }, '01 01 6D 02 68 69 01 01 76 01 02 65 6E 01 C0 BB 01 02 7B 7D'],
  ['generateMusic', 'GenerateMusic', { envelope_version: 1, model_id: 'm', prompt: 'p', duration_secs: 10, seed: 300,
    extra_json: '{}' }, '01 01 6D 01 70 01 00 00 20 41 01 AC 02 02 7B 7D'],
  ['generateMusic', 'GenerateMusic', { envelope_version: 1, model_id: 'm', prompt: 'p', extra_json: '{}' },
    '01 01 6D 01 70 00 00 02 7B 7D'],
  ['generateMusic', 'GenerateMusic', [1, 'm', 'p', null, null, '{}'], '01 01 6D 01 70 00 00 02 7B 7D'],
  ['generateMusic', 'GenerateMusic', { envelope_version: 1, model_id: 'm', prompt: 'p', duration_secs: 0.1, extra_json: '' },
    '01 01 6D 01 70 01 CD CC CC 3D 00 00'],
  ['generateMusic', 'GenerateMusic', { envelope_version: 1, model_id: 'm', prompt: 'p', duration_secs: 1e39, extra_json: '' },
    '01 01 6D 01 70 01 00 00 80 7F 00 00'],
  ['generateMusic', 'GenerateMusic', { envelope_version: 1, model_id: 'm', prompt: 'p', seed: 4294967295, extra_json: '' },
    '01 01 6D 01 70 00 01 FF FF FF FF 0F 00'],
  ['generateMusic', 'GenerateMusic', { envelope_version: 1, model_id: 'm', prompt: 'p', seed: big(4294967296), extra_json: '' },
    '01 01 6D 01 70 00 01 80 80 80 80 10 00'],
  ['generateImage', 'GenerateImage', { envelope_version: 1, model_id: 'm', prompt: 'p', image_config_json: '{}' },
    '01 01 6D 01 70 00 00 00 00 00 02 7B 7D'],
  ['generateImage', 'GenerateImage', { envelope_version: 1, model_id: 'm', prompt: 'p', negative_prompt: 'n', width: 512,
    height: 512, num_images: 2, seed: 42, image_config_json: '{}' },
  '01 01 6D 01 70 01 01 6E 01 80 04 01 80 04 01 02 01 2A 02 7B 7D'],
  ['loadFromHf', 'LoadFromHf', { envelope_version: 1, model_id: 'm', repo: 'r', extra_options_json: '' },
    '01 01 6D 01 72 00 00 00 00 00 00'],
  ['loadFromHf', 'LoadFromHf', { envelope_version: 1, model_id: 'm', repo: 'r', memory_estimate_bytes: 300,
    backend_hint: 'LlamaCpp', gguf_file: 'f', revision: 'v', extra_options_json: '' },
  '01 01 6D 01 72 01 AC 02 01 03 01 01 66 01 01 76 00 00'],
  ['loadFromHf', 'LoadFromHf', { envelope_version: 1, model_id: 'm', repo: 'r', memory_estimate_bytes: big(8589934592),
    extra_options_json: '' }, '01 01 6D 01 72 01 80 80 80 80 20 00 00 00 00 00'],
  ['loadAdapter', 'LoadAdapter', { envelope_version: 0, model_id: 'm', adapter_dir: 'd', adapter_id: 'a', scale: 1 },
    '01 01 6D 01 64 01 61 00 00 80 3F'],
  ['loadAdapter', 'LoadAdapter', { envelope_version: 300, model_id: 'm', adapter_dir: 'd', adapter_id: 'a', scale: 1 },
    'AC 02 01 6D 01 64 01 61 00 00 80 3F'],
  ['unloadAdapter', 'UnloadAdapter', [0, 'm', 'a'], '01 01 6D 01 61'],
  ['listAdapters', 'ListAdapters', { envelope_version: 0, model_id: 'm' }, '01 01 6D'],
  ['embed', 'Embed', { envelope_version: 1, model_id: 'm', inputs: ['a'], extra_json: [] }, '01 01 6D 01 01 61 00 00'],
  ['complete', 'Complete', { envelope_version: 1, model_id: 'm', messages: [], stop: [], response_format_json: '',
    extra_json: '', tags: {} }, '01 01 6D 00 00 00 00 00 00 00 00'],
  ['complete', 'Complete', { envelope_version: 1, model_id: 'm', messages: [], temperature: 0.5, stop: [],
    response_format_json: '', extra_json: '', tags: { z: '1', a: '2' } },
  '01 01 6D 00 00 01 00 00 00 3F 00 00 00 00 02 01 61 01 32 01 7A 01 31'],
];

test('each call sends its record as the payload, fields in order', async (t) => {
  const { fake, client } = await connected(t);
  answerAll(fake);
  for (const [member, method, argument, bytes] of sent) {
    await client[member](argument);
    const last = fake.calls.at(-1);
    assert.equal(last.method, method, member);
    assert.equal(hex(last.payload), bytes, `${member} ${JSON.stringify(argument, (k, v) => (typeof v === 'bigint' ? `${v}n` : v))}`);
  }
});

test('requests that do not decode reject before anything reaches the server', async (t) => {
  const { fake, client } = await connected(t);
  answerAll(fake);
  const refused = [
    ['load', { model_id: 'm' }, 'failed to decode LoadRequest: missing field `envelope_version`'],
    ['load', null, 'failed to decode LoadRequest: invalid type: null, expected struct LoadRequest'],
    ['load', [1], 'failed to decode LoadRequest: invalid length 1, expected struct LoadRequest with 2 elements'],
    ['unload', { envelope_version: -1, model_id: 'm' }, 'failed to decode UnloadRequest: invalid value: integer `-1`, expected u32'],
    ['unload', { envelope_version: 1.5, model_id: 'm' }, 'failed to decode UnloadRequest: invalid type: floating point `1.5`, expected u32'],
    ['transcribe', [1, 'm', 'p', null, null, '{}'], 'failed to decode TranscribeRequest: invalid type: null, expected a string'],
    ['transcribe', [1, 'm', 'p', 'w', null], 'failed to decode TranscribeRequest: invalid length 5, expected struct TranscribeRequest with 6 elements'],
    ['transcribe', [1, 'm', [1, 256], 'w', null, ''], 'failed to decode TranscribeRequest: invalid value: integer `256`, expected u8'],
    ['generateMusic', [1, 'm', 'p', null, null],
      'failed to decode GenerateMusicRequest: invalid length 5, expected struct GenerateMusicRequest with 6 elements'],
    ['generateMusic', [1, 'm', 'p', null, null, '{}', 7],
      'failed to decode GenerateMusicRequest: invalid length 7, expected fewer elements in array'],
    ['generateMusic', { envelope_version: 1, model_id: 'm', prompt: 'p', seed: 4294967296, extra_json: '' },
      'failed to decode GenerateMusicRequest: invalid type: floating point `4294967296.0`, expected u64'],
    ['loadFromHf', { envelope_version: 1, model_id: 'm', repo: 'r', backend_hint: 'llamacpp', extra_options_json: '' },
      /^failed to decode LoadFromHfRequest: unknown variant `<redacted>`/],
    ['loadFromHf', { envelope_version: 1, model_id: 'm', repo: 'r', memory_estimate_bytes: 8589934592, extra_options_json: '' },
      /^failed to decode LoadFromHfRequest: invalid type: floating point/],
  ];
  for (const [member, argument, message] of refused) {
    await assert.rejects(client[member](argument), (e) => {
      assert.ok(typeof message === 'string' ? e.message === message : message.test(e.message), e.message);
      assert.equal(e.code, 'GenericFailure');
      return true;
    }, member);
  }
  assert.equal(fake.calls.length, 0);
  // A value without a JSON form throws at the call; a missing string throws too.
  assert.throws(() => client.load(), { code: 'InvalidArg' });
  assert.throws(() => client.load(undefined, 1), { code: 'InvalidArg' });
  assert.throws(() => client.isLoaded(), { code: 'StringExpected' });
  assert.throws(() => client.status(5), { code: 'StringExpected' });
  assert.throws(() => ModelClient.prototype.load.call({}, { envelope_version: 1, model_id: 'm' }),
    { name: 'TypeError', message: 'Illegal invocation' });
  assert.equal(fake.calls.length, 0);
});

test('replies become plain objects with sorted keys, or tagged errors', async (t) => {
  const { fake, client } = await connected(t);
  const cases = [
    ['isLoaded', 'm', 'IsLoaded', '00 01 01', true],
    ['isLoaded', 'm', 'IsLoaded', '00 01 00', false],
    ['isLoaded', 'm', 'IsLoaded', '00 09 01 FF', true],
    ['status', undefined, 'Status', '00 01 01 01 6D 01 80 08 01 00 01 01 61 CD CC 4C 3F 01 64 05', {
      envelope_version: 1,
      models: [{ adapters: [{ adapter_id: 'a', memory_bytes: 5, scale: 0.800000011920929, source_dir: 'd' }], id: 'm',
        loaded: true, memory_estimate_bytes: 1024, pool: { Gpu: 0 } }],
    }],
    ['status', null, 'Status', '00 01 01 01 6D 00 FF FF FF FF FF FF FF FF FF 01 02 00', {
      envelope_version: 1,
      models: [{ adapters: [], id: 'm', loaded: false, memory_estimate_bytes: 18446744073709551615n, pool: 'Remote' }],
    }],
    ['complete', { envelope_version: 1, model_id: 'm', messages: [], stop: [], response_format_json: '', extra_json: '', tags: {} },
      'Complete', '00 01 02 68 69 01 03 00 01 04 73 74 6F 70 00',
      { completion_tokens: null, envelope_version: 1, finish_reason: 'stop', prompt_tokens: 3, text: 'hi', tool_calls_json: [] }],
    ['embed', [1, 'm', [], null, ''], 'Embed', '00 01 01 02 00 00 C0 7F 00 00 80 3F 00',
      { envelope_version: 1, prompt_tokens: null, vectors: [[null, 1]] }],
    ['embed', [1, 'm', [], null, ''], 'Embed', '00 01 02 02 00 00 80 3F CD CC 4C 3F 00 01 02',
      { envelope_version: 1, prompt_tokens: 2, vectors: [[1, 0.800000011920929], []] }],
    ['embed', [1, 'm', [], null, ''], 'Embed', '00 01 02 03 00 00 80 7F 00 00 80 FF 00 00 00 80 01 00 00 C0 FF 00',
      { envelope_version: 1, prompt_tokens: null, vectors: [[null, null, -0], [null]] }],
    ['transcribe', [1, 'm', '', 'w', null, ''], 'Transcribe', '00 01 02 68 69 01 02 65 6E 02 5B 5D',
      { envelope_version: 1, language: 'en', segments_json: [91, 93], text: 'hi' }],
    ['textToSpeech', [1, 'm', 't', null, null, null, ''], 'TextToSpeech', '00 01 01 77 02 01 02 00',
      { data: [1, 2], envelope_version: 1, mime: 'w', sample_rate_hz: null }],
    ['generateImage', [1, 'm', 'p', null, null, null, null, null, ''], 'GenerateImage',
      '00 01 01 09 69 6D 61 67 65 2F 70 6E 67 03 89 50 4E',
      { envelope_version: 1, images: [{ data: [137, 80, 78], mime: 'image/png' }] }],
    ['loadFromHf', [1, 'm', 'r', null, null, null, null, null, ''], 'LoadFromHf', '00 01 02',
      { chosen_backend: 'Candle', envelope_version: 1 }],
    ['loadAdapter', [1, 'm', 'd', 'a', 1], 'LoadAdapter', '00 01 01 61 AC 02 01',
      { adapter_id: 'a', envelope_version: 1, memory_bytes: 300, mount_strategy: 'Rebuilt' }],
    ['listAdapters', [1, 'm'], 'ListAdapters', '00 01 01 01 61 00 00 00 3F 01 64 80 08',
      { adapters: [{ adapter_id: 'a', memory_bytes: 1024, scale: 0.5, source_dir: 'd' }], envelope_version: 1 }],
  ];
  for (const [member, argument, method, reply, expected] of cases) {
    fake.scripts[method] = async () => reply;
    const got = await client[member](argument);
    assert.deepEqual(got, expected, `${member} ${reply}`);
    if (typeof got === 'object') assert.deepEqual(Object.keys(got), Object.keys(got).sort());
  }
  const failing = [
    ['01 05 02 6E 6F 00', '[ControlPlaneRpcError] model rpc error (code 5): no'],
    ['', '[ControlPlaneEncodeError] compact encoding failed: Hit the end of buffer, expected more data'],
    ['02', /^\[ControlPlaneEncodeError\] compact encoding failed: /],
    ['00 01 04', /^\[ControlPlaneEncodeError\] /],
    [{ code: 5, details: 'nope' },
      "[ControlPlaneTransportError] gRPC transport error: code: 'Some requested entity was not found', message: \"nope\""],
  ];
  for (const [reply, message] of failing) {
    fake.scripts.LoadFromHf = async () => reply;
    await assert.rejects(client.loadFromHf([1, 'm', 'r', null, null, null, null, null, '']), (e) => {
      assert.ok(typeof message === 'string' ? e.message === message : message.test(e.message), e.message);
      assert.equal(Object.getPrototypeOf(e), Error.prototype);
      assert.equal(e.code, 'GenericFailure');
      return true;
    });
  }
  fake.scripts.LoadAdapter = async () => '00 01 01 61 AC 02 03';
  await assert.rejects(client.loadAdapter([1, 'm', 'd', 'a', 1]), /^Error: \[ControlPlaneEncodeError\]/);
  // A failed call leaves the client usable.
  fake.scripts.IsLoaded = async () => '00 01 01';
  assert.equal(await client.isLoaded('m'), true);
});

const completeRequest = { envelope_version: 0, model_id: 'm', messages: [], stop: [], response_format_json: '', extra_json: '', tags: {} };

test('streamComplete sends nothing before the first next(), then yields each chunk', async (t) => {
  const { fake, client } = await connected(t);
  fake.scripts.StreamComplete = async (payload, s) => {
    s.send('00 00 01 02 68 69');
    s.send('00 00 01 01 21');
    s.send('00 01 01 00 01 04 00');
    s.end();
  };
  const it = client.streamComplete(completeRequest);
  assert.deepEqual(Object.keys(it), ['next', 'return']);
  assert.equal(it[Symbol.asyncIterator](), it);
  await sleep(50);
  assert.equal(fake.calls.length, 0);
  const chunks = [];
  for await (const chunk of it) chunks.push(chunk);
  assert.deepEqual(chunks, [
    { Delta: { envelope_version: 1, text: 'hi' } },
    { Delta: { envelope_version: 1, text: '!' } },
    { Done: { completion_tokens: 4, envelope_version: 1, finish_reason: null, prompt_tokens: null } },
  ]);
  assert.equal(hex(fake.calls[0].payload), '01 01 6D 00 00 00 00 00 00 00 00');
  assert.deepEqual(await it.next(), { value: undefined, done: true });
  assert.throws(() => client.streamComplete({ model_id: 'm' }), { code: 'GenericFailure', message: 'failed to decode CompleteRequest: missing field `envelope_version`' });
});

test('two next() calls on a fresh iterator take turns: the second gets the second item', async (t) => {
  const { fake, client } = await connected(t);
  fake.scripts.StreamComplete = async (payload, s) => {
    s.send('00 00 01 01 61');
    s.send('00 00 01 01 62');
    s.end();
  };
  const it = client.streamComplete(completeRequest);
  const [first, second, third] = await Promise.all([it.next(), it.next(), it.next()]);
  assert.deepEqual(first.value, { Delta: { envelope_version: 1, text: 'a' } });
  assert.deepEqual(second.value, { Delta: { envelope_version: 1, text: 'b' } });
  assert.deepEqual(third, { value: undefined, done: true });
  assert.equal(fake.calls.length, 1);
});

test('a stream that fails rejects once, then ends', async (t) => {
  const { fake, client } = await connected(t);
  fake.scripts.StreamComplete = async (payload, s) => {
    s.send('00 00 01 01 61');
    s.send('01 05 02 6E 6F 00');
    s.send('00 00 01 01 62');
    s.end();
  };
  let it = client.streamComplete(completeRequest);
  assert.equal((await it.next()).done, false);
  await assert.rejects(it.next(), { message: '[ControlPlaneRpcError] model rpc error (code 5): no' });
  assert.deepEqual(await it.next(), { value: undefined, done: true });
  // A refused opening rejects the first next(), then the end.
  fake.scripts.StreamComplete = async (payload, s) => s.fail({ code: 14, details: 'down' });
  it = client.streamComplete(completeRequest);
  await assert.rejects(it.next(), {
    message: "[ControlPlaneTransportError] gRPC transport error: code: 'The service is currently unavailable', message: \"down\"",
  });
  assert.deepEqual(await it.next(), { value: undefined, done: true });
});

test('fetchBlob skips the header and yields each Data frame as a Buffer until End', async (t) => {
  const { fake, client } = await connected(t);
  fake.scripts.FetchBlob = async (payload, s) => {
    s.send('00 00 01 01 62 01 03 00');
    s.send('00 01 01 02 AA BB');
    s.send('00 01 01 01 CC');
    s.send('00 02 01');
    s.send('00 01 01 01 DD');  // after End: never read
    s.end();
  };
  const parts = [];
  for await (const part of client.fetchBlob({ envelope_version: 0, blob_id: 'b' })) parts.push(part);
  assert.ok(parts.every(Buffer.isBuffer));
  assert.deepEqual(parts.map(hex), ['AA BB', 'CC']);
  assert.equal(hex(fake.calls[0].payload), '01 01 62 00 00');
  // A close without End ends the iteration too.
  fake.scripts.FetchBlob = async (payload, s) => {
    s.send('00 01 01 01 EE');
    s.end();
  };
  const it = client.fetchBlob([1, 'b', 5, 64]);
  assert.equal(hex((await it.next()).value), 'EE');
  assert.deepEqual(await it.next(), { value: undefined, done: true });
  assert.equal(hex(fake.calls[1].payload), '01 01 62 01 05 01 40');
  assert.throws(() => client.fetchBlob([1, 'b', null]), { message: /^failed to decode FetchBlobRequest: invalid length 3/ });
});

test('leaving a for-await loop early cancels the call on the server', async (t) => {
  const { fake, client } = await connected(t);
  let sent = 0;
  fake.scripts.FetchBlob = async (payload, s) => {
    while (!s.call.cancelled && sent < 10000) {
      s.send('00 01 01 01 AA');
      sent++;
      await sleep(5);
    }
  };
  for await (const part of client.fetchBlob({ envelope_version: 1, blob_id: 'b' })) {
    assert.equal(hex(part), 'AA');
    break;
  }
  const started = Date.now();
  while (!fake.cancelled.includes('FetchBlob') && Date.now() - started < 1000) await sleep(10);
  assert.deepEqual(fake.cancelled, ['FetchBlob']);
  assert.ok(sent < 10000);
});

test('a reader that stops holds the server back, then reads on in order', async (t) => {
  const { fake, client } = await connected(t);
  // Deltas of `size` bytes, each opening with its number; what the client reads ahead and the
  // connection holds must stay far under what the server would send (16 MiB against 32-48 MiB).
  for (const [size, count] of [[32768, 1500], [2048, 16000]]) {
    let written = 0;
    fake.scripts.StreamComplete = async (payload, s) => {
      while (written < count && !s.call.cancelled) {
        const text = Buffer.alloc(size, 0x61);
        text.write(String(written).padStart(8, '0'));
        written++;
        if (!s.call.write(Buffer.concat([Buffer.from([0, 0, 1]), varint(size), text]))) {
          await new Promise((resolve) => s.call.once('drain', resolve));
        }
      }
      s.end();
    };
    const it = client.streamComplete(completeRequest);
    assert.equal((await it.next()).value.Delta.text.slice(0, 8), '00000000');
    await sleep(1000);
    assert.ok(written * size < 16 * 1024 * 1024, `${written} deltas of ${size} bytes written to a reader that stopped`);
    let next = 1;
    for await (const chunk of it) {
      assert.equal(chunk.Delta.text.length, size);
      assert.equal(chunk.Delta.text.slice(0, 8), String(next++).padStart(8, '0'));
    }
    assert.equal(next, count);
  }
});

test('one client makes one call at a time; two clients overlap; an open stream holds nothing', async (t) => {
  const { fake, client } = await connected(t);
  const second = await ModelClient.connect(`http://127.0.0.1:${fake.port}`);
  fake.scripts.IsLoaded = async () => {
    await sleep(40);
    return '00 01 01';
  };
  await Promise.all([client.isLoaded('a'), client.isLoaded('b'), client.isLoaded('c')]);
  assert.equal(fake.maxInFlight, 1);
  // Two clients: the fake holds the first call until the second has arrived.
  let release;
  const bothIn = new Promise((resolve) => { release = resolve; });
  fake.scripts.IsLoaded = async () => {
    if (fake.inFlight === 2) release();
    await bothIn;
    return '00 01 01';
  };
  await Promise.all([client.isLoaded('a'), second.isLoaded('b')]);
  assert.equal(fake.maxInFlight, 2);
  // A stream that is open and unread does not hold the lock.
  fake.scripts.StreamComplete = async (payload, s) => {
    s.send('00 00 01 01 61');
  };
  fake.scripts.IsLoaded = async () => '00 01 00';
  const it = client.streamComplete(completeRequest);
  assert.equal((await it.next()).done, false);
  assert.equal(await client.isLoaded('x'), false);
  await it.return();
});

test('uploadBlob sends Begin, one Chunk per buffer, End, and holds the client throughout', async (t) => {
  const { fake, client } = await connected(t);
  fake.scripts.UploadBlob = async (frames) => {
    await sleep(30);
    const id = frames[0].subarray(3, 3 + frames[0][2]);
    return Buffer.concat([Buffer.from([0, 1, id.length]), id, Buffer.from([8])]);
  };
  fake.scripts.IsLoaded = async () => '00 01 01';
  const [receipt] = await Promise.all([
    client.uploadBlob([Buffer.from([1, 2, 3]), Buffer.from([4, 5, 6, 7, 8])], { mime: 'image/png' }),
    client.isLoaded('m'),
  ]);
  assert.deepEqual(Object.keys(receipt), ['blob_id', 'bytes_received', 'envelope_version']);
  assert.match(receipt.blob_id, /^blob-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(receipt.bytes_received, 8);
  const frames = fake.callsOf('UploadBlob')[0].frames.map(hex);
  const id = hex(Buffer.from(receipt.blob_id));
  assert.deepEqual(frames, [`00 01 29 ${id} 01 08 01 09 69 6D 61 67 65 2F 70 6E 67`, '01 01 03 01 02 03',
    '01 01 05 04 05 06 07 08', '02 01']);
  assert.equal(fake.maxInFlight, 1);
  // An empty array: Begin with total 0, then End; an id of the caller's.
  await client.uploadBlob([], { blobId: 'x', mime: 5 });
  assert.deepEqual(fake.callsOf('UploadBlob')[1].frames.map(hex), ['00 01 01 78 01 00 00', '02 01']);
  assert.throws(() => client.uploadBlob(['no buffer']));
  assert.throws(() => client.uploadBlob('no array'), { code: 'ArrayExpected' });
});

test('the factories: errors, subclasses and no constructor', async (t) => {
  assert.throws(() => new ModelClient(), { message: 'Class contains no `constructor`, can not new it!' });
  assert.throws(() => ModelClient.connect(5), { code: 'StringExpected' });
  await assert.rejects(ModelClient.connect('not a uri'),
    { message: '[ControlPlaneTransportError] gRPC transport error: invalid endpoint URI: invalid URI' });
  const dead = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
  await assert.rejects(ModelClient.connect(`http://127.0.0.1:${dead}`),
    { message: '[ControlPlaneTransportError] gRPC transport error: connect: transport error' });
  const fake = await startFakeModelServer();
  t.after(() => fake.close());
  await assert.rejects(ModelClient.connect(`https://127.0.0.1:${fake.port}`),
    { message: '[ControlPlaneTransportError] gRPC transport error: connect: transport error' });
  class Mine extends ModelClient {}
  const mine = await Mine.connect(`http://127.0.0.1:${fake.port}`);
  assert.ok(mine instanceof Mine);
});

// A CA, a server certificate it signed for 127.0.0.1, and a second CA that signed nothing.
function makeCertificates() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-model-tls-'));
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  for (const ca of ['ca', 'other-ca']) {
    openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', file(`${ca}.key`),
      '-out', file(`${ca}.pem`), '-days', '2', '-subj', `/CN=vornek ${ca}`, '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign');
  }
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', file('server.key'),
    '-out', file('server.csr'), '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(file('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
    '-out', file('server.pem'), '-days', '2', '-extfile', file('server.ext'));
  fs.writeFileSync(file('not.pem'), 'this is no certificate\n');
  return { dir, file };
}

test('connectWithTls trusts its CA only, and checks its options first', async (t) => {
  const { dir, file } = makeCertificates();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fake = await startFakeModelServer({
    credentials: grpc.ServerCredentials.createSsl(null,
      [{ private_key: fs.readFileSync(file('server.key')), cert_chain: fs.readFileSync(file('server.pem')) }], false),
  });
  t.after(() => fake.close());
  fake.scripts.IsLoaded = async () => '00 01 01';
  const endpoint = `https://127.0.0.1:${fake.port}`;

  assert.throws(() => ModelClient.connectWithTls(endpoint, {}), { code: 'InvalidArg', message: 'Missing field `caCert`' });
  assert.throws(() => ModelClient.connectWithTls(endpoint, { caCert: null }), { message: / on JsModelClientTlsOptions\.caCert$/ });
  assert.throws(() => ModelClient.connectWithTls(endpoint), { code: 'ObjectExpected', message: 'Failed to get property with field `caCert`' });
  await assert.rejects(ModelClient.connectWithTls(endpoint, { caCert: file('missing.pem') }),
    { message: new RegExp(`^failed to read ca cert ${file('missing.pem').replace(/[.]/g, '\\.')}: `) });
  await assert.rejects(ModelClient.connectWithTls(endpoint, { caCert: file('ca.pem'), clientCert: file('server.pem') }),
    { message: 'clientCert and clientKey must be provided together' });
  await assert.rejects(ModelClient.connectWithTls(endpoint, { caCert: file('not.pem') }),
    { message: '[ControlPlaneTlsError] TLS configuration error: transport error' });
  await assert.rejects(ModelClient.connectWithTls('unix:/tmp/x.sock', { caCert: file('ca.pem') }),
    { message: '[ControlPlaneTlsError] TLS configuration error: cannot apply TLS config for unix domain socket' });
  await assert.rejects(ModelClient.connectWithTls(endpoint, { caCert: file('other-ca.pem') }),
    { message: '[ControlPlaneTransportError] gRPC transport error: connect: transport error' });

  const client = await ModelClient.connectWithTls(endpoint, { caCert: file('ca.pem'), clientKey: undefined });
  assert.equal(await client.isLoaded('m'), true);
  class Mine extends ModelClient {}
  assert.ok(await Mine.connectWithTls(endpoint, { caCert: file('ca.pem') }) instanceof Mine);
});
