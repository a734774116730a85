'use strict';
// The objects model results reach JavaScript as: the completion response every `complete`
// resolves with, and the chunk objects of stream callbacks. The test addon writes them from the
// JSON forms of the native records (writeCompletion) and runs a stream body over given chunks
// (streamChunks).
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath, eventually } = require('./helpers');

const t = require(testAddonPath);

const png = (extra = {}) => ({ media_type: { type: 'png' }, metadata: null, ...extra });
const alwaysKeys = ['toolCalls', 'model', 'images', 'audio', 'videos', 'citations', 'artifacts', 'metadata'];

// Every property written is a plain data property.
function assertPlainData(object, where) {
  for (const key of Object.keys(object)) {
    const d = Object.getOwnPropertyDescriptor(object, key);
    assert.deepEqual([d.writable, d.enumerable, d.configurable, 'value' in d], [true, true, true, true],
      `${where}.${key}`);
    if (d.value && typeof d.value === 'object') assertPlainData(d.value, `${where}.${key}`);
  }
}

test('a full response has every key, the always-present ones first, in order', () => {
  const r = t.writeCompletion({
    content: 'hello',
    tool_calls: [{ id: 'c1', name: 'lookup', arguments: { z: 1, a: [true, null] } }],
    reasoning: { text: 'thought', signature: 'sig', redacted: false, effort: 'high' },
    citations: [{ url: 'https://a.example', title: 'A', snippet: 's', start: 0, end: 5, document_id: 'd',
      metadata: { k: 'v' } }],
    artifacts: [{ kind: 'markdown', content: '# T' }],
    usage: { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3, reasoning_tokens: 4,
      cached_input_tokens: 5, audio_input_tokens: 6, audio_output_tokens: 7 },
    model: 'm-1',
    finish_reason: 'stop',
    cost: 0.25,
    timing: { queue_ms: 1, execution_ms: 2, total_ms: 3 },
    images: [{ media: png({ url: 'https://img.example/1.png' }), width: 64, height: 32 }],
    audio: [{ media: { media_type: { type: 'mp3' }, metadata: null, base64: 'AAA=' }, duration_seconds: 2.5,
      sample_rate: 44100, channels: 2 }],
    videos: [{ media: { media_type: { type: 'mp4' }, metadata: { seed: 7 }, raw_content: 'x', file_size: 12 },
      width: 8, height: 6, duration_seconds: 1.5, fps: 24 }],
    metadata: { provider: 'p' },
  });
  assert.deepEqual(Object.keys(r), [...alwaysKeys, 'content', 'usage', 'finishReason', 'cost', 'timing',
    'reasoning']);
  assertPlainData(r, 'response');
  assert.deepEqual(r.toolCalls, [{ id: 'c1', name: 'lookup', arguments: { a: [true, null], z: 1 } }]);
  assert.deepEqual(Object.keys(r.toolCalls[0].arguments), ['a', 'z']);
  assert.equal(r.model, 'm-1');
  assert.deepEqual(r.images, [{ media: { mediaType: 'image/png', metadata: null, url: 'https://img.example/1.png' },
    width: 64, height: 32 }]);
  assert.deepEqual(Object.keys(r.audio[0]), ['media', 'durationSeconds', 'sampleRate', 'channels']);
  assert.deepEqual(r.audio[0], { media: { mediaType: 'audio/mpeg', metadata: null, base64: 'AAA=' },
    durationSeconds: 2.5, sampleRate: 44100, channels: 2 });
  assert.deepEqual(Object.keys(r.videos[0].media), ['mediaType', 'metadata', 'rawContent', 'fileSize']);
  assert.deepEqual(r.videos[0], { media: { mediaType: 'video/mp4', metadata: { seed: 7 }, rawContent: 'x',
    fileSize: 12 }, width: 8, height: 6, durationSeconds: 1.5, fps: 24 });
  assert.deepEqual(Object.keys(r.citations[0]), ['url', 'metadata', 'title', 'snippet', 'start', 'end',
    'documentId']);
  assert.deepEqual(r.citations[0], { url: 'https://a.example', metadata: { k: 'v' }, title: 'A', snippet: 's',
    start: 0, end: 5, documentId: 'd' });
  assert.deepEqual(r.artifacts, [{ kind: 'markdown', content: '# T' }]);
  assert.deepEqual(r.metadata, { provider: 'p' });
  assert.equal(r.content, 'hello');
  assert.deepEqual(Object.keys(r.usage), ['promptTokens', 'completionTokens', 'totalTokens', 'reasoningTokens',
    'cachedInputTokens', 'audioInputTokens', 'audioOutputTokens']);
  assert.deepEqual(Object.values(r.usage), [1, 2, 3, 4, 5, 6, 7]);
  assert.equal(r.finishReason, 'stop');
  assert.equal(r.cost, 0.25);
  assert.deepEqual(r.timing, { queueMs: 1, executionMs: 2, totalMs: 3 });
  assert.deepEqual(Object.keys(r.timing), ['queueMs', 'executionMs', 'totalMs']);
  // The reasoning object keeps its two always-present keys first.
  assert.deepEqual(Object.keys(r.reasoning), ['text', 'redacted', 'signature', 'effort']);
  assert.deepEqual(r.reasoning, { text: 'thought', redacted: false, signature: 'sig', effort: 'high' });
});

test('absent members are missing keys, never null or undefined', () => {
  const rows = [
    // [description, expected keys after the always-present ones, checks]
    [{ model: 'm' }, [], (r) => {
      assert.equal('content' in r, false);
      for (const list of ['toolCalls', 'images', 'audio', 'videos', 'citations', 'artifacts']) {
        assert.deepEqual(r[list], [], list);
      }
      assert.equal(r.metadata, null);
    }],
    [{ model: 'm', content: '' }, ['content'], (r) => assert.equal(r.content, '')],
    // A usage with only the three required counts still shows all seven.
    [{ model: 'm', usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } }, ['usage'], (r) => {
      assert.deepEqual(r.usage, { promptTokens: 10, completionTokens: 5, totalTokens: 15, reasoningTokens: 0,
        cachedInputTokens: 0, audioInputTokens: 0, audioOutputTokens: 0 });
    }],
    [{ model: 'm', timing: { total_ms: 42 } }, ['timing'], (r) => assert.deepEqual(r.timing, { totalMs: 42 })],
    [{ model: 'm', timing: {} }, ['timing'], (r) => assert.deepEqual(r.timing, {})],
    [{ model: 'm', cost: 0 }, ['cost'], (r) => assert.equal(r.cost, 0)],
    [{ model: 'm', finish_reason: 'length', reasoning: { text: '', redacted: true, signature: 's' } },
      ['finishReason', 'reasoning'], (r) => {
        assert.deepEqual(Object.keys(r.reasoning), ['text', 'redacted', 'signature']);
        assert.deepEqual(r.reasoning, { text: '', redacted: true, signature: 's' });
      }],
    [{ model: 'm', tool_calls: [{ id: 'c', name: 'n', arguments: null }] }, [],
      (r) => assert.deepEqual(r.toolCalls, [{ id: 'c', name: 'n', arguments: null }])],
    [{ model: 'm', images: [{ media: png() }] }, [], (r) => {
      assert.deepEqual(r.images, [{ media: { mediaType: 'image/png', metadata: null } }]);
    }],
    [{ model: 'm', citations: [{ url: 'u' }] }, [], (r) => {
      assert.deepEqual(Object.keys(r.citations[0]), ['url', 'metadata']);
      assert.equal(r.citations[0].metadata, null);
    }],
  ];
  for (const [description, optional, check] of rows) {
    const r = t.writeCompletion(description);
    assert.deepEqual(Object.keys(r), [...alwaysKeys, ...optional], JSON.stringify(description));
    for (const key of Object.keys(r)) assert.notEqual(r[key], undefined, key);
    check(r);
  }
});

test('media numbers are widened as JavaScript shows them, and media types become MIME texts', () => {
  const r = t.writeCompletion({
    model: 'm',
    audio: [
      { media: png(), duration_seconds: 1.1 },
      { media: { media_type: { type: 'wav' }, metadata: null }, duration_seconds: 2.5, channels: 1 },
      { media: { media_type: { type: 'other', mime: 'audio/x-thing' }, metadata: null } },
    ],
    videos: [{ media: { media_type: { type: 'glb' }, metadata: null, file_size: 2 ** 53 + 1 }, fps: 29.97 }],
  });
  // 1.1 as a 32-bit float; 2.5 is exact.
  assert.equal(r.audio[0].durationSeconds, 1.100000023841858);
  assert.equal(r.audio[1].durationSeconds, 2.5);
  assert.equal(r.audio[1].channels, 1);
  assert.equal('channels' in r.audio[0], false);
  assert.deepEqual(r.audio.map((a) => a.media.mediaType), ['image/png', 'audio/wav', 'audio/x-thing']);
  assert.equal(r.videos[0].media.mediaType, 'model/gltf-binary');
  assert.equal(r.videos[0].media.fileSize, 2 ** 53);
  assert.equal(r.videos[0].fps, Math.fround(29.97));
  assert.equal(r.citations.length, 0);
});

test('artifacts keep their kind words; only json keeps its value and only custom carries its kind', () => {
  const r = t.writeCompletion({
    model: 'm',
    artifacts: [
      { kind: 'svg', content: '<svg/>', title: 'Logo' },
      { kind: 'svg', content: '<svg/>' },
      { kind: 'code_block', content: 'x = 1', language: 'py', filename: 'a.py' },
      { kind: 'code_block', content: 'x = 1' },
      { kind: 'markdown', content: '*m*' },
      { kind: 'mermaid', content: 'graph TD' },
      { kind: 'html', content: '<p/>' },
      { kind: 'latex', content: 'x^2' },
      { kind: 'json', content: { b: [1, 2], a: null } },
      { kind: 'json', content: [3, 'x'] },
      { kind: 'json', content: '{"a":1}' },
      { kind: 'custom', name: 'chart', content: 'data', metadata: { w: 1 } },
      { kind: 'custom', name: 'plain', content: 'data' },
    ],
  });
  assert.deepEqual(r.artifacts, [
    { kind: 'svg', content: '<svg/>', title: 'Logo' },
    { kind: 'svg', content: '<svg/>' },
    { kind: 'code_block', content: 'x = 1', language: 'py', filename: 'a.py' },
    { kind: 'code_block', content: 'x = 1' },
    { kind: 'markdown', content: '*m*' },
    { kind: 'mermaid', content: 'graph TD' },
    { kind: 'html', content: '<p/>' },
    { kind: 'latex', content: 'x^2' },
    { kind: 'json', content: { a: null, b: [1, 2] } },
    { kind: 'json', content: [3, 'x'] },
    { kind: 'json', content: '{"a":1}' },
    { kind: 'custom', content: 'data', metadata: { w: 1 }, customKind: 'chart' },
    { kind: 'custom', content: 'data', metadata: null, customKind: 'plain' },
  ]);
  assert.deepEqual(Object.keys(r.artifacts[2]), ['kind', 'content', 'language', 'filename']);
  assert.deepEqual(Object.keys(r.artifacts[11]), ['kind', 'content', 'metadata', 'customKind']);
});

test('each response is written afresh: changing one object changes no other', () => {
  const description = { model: 'm', metadata: { n: 1 }, tool_calls: [{ id: 'c', name: 'n', arguments: { a: 1 } }] };
  const first = t.writeCompletion(description);
  first.metadata.n = 2;
  first.toolCalls[0].arguments.a = 2;
  const second = t.writeCompletion(description);
  assert.deepEqual(second.metadata, { n: 1 });
  assert.deepEqual(second.toolCalls[0].arguments, { a: 1 });
});

// Runs a stream over `chunks` and answers the objects the callback saw, once the stream has
// resolved and every chunk has arrived.
async function streamed(chunks) {
  const seen = [];
  const settled = await t.streamChunks(function (chunk) {
    seen.push({ chunk, self: this, args: arguments.length });
  }, chunks);
  assert.equal(settled, undefined);
  await eventually(() => seen.length === chunks.length);
  for (const { self, args } of seen) {
    assert.equal(self, null);
    assert.equal(args, 1);
  }
  return seen.map(({ chunk }) => chunk);
}

test('chunk objects: three lists always, then only the texts the chunk has', async () => {
  const chunks = await streamed([
    { delta: 'Hel' },
    { delta: '' },
    { reasoning_delta: 'hmm' },
    { finish_reason: 'stop' },
    { delta: 'x', finish_reason: 'length', reasoning_delta: 'r' },
    { tool_calls: [{ id: 'c', name: 'f', arguments: { q: 'v', a: 1 } }] },
    { citations: [{ url: 'u' }, { url: 'v', start: 0, end: 3, title: 't' }] },
    { artifacts: [{ kind: 'json', content: { b: 1, a: 2 } }, { kind: 'code_block', content: 'c', language: 'js' },
      { kind: 'custom', name: 'k', content: 'c' }] },
  ]);
  const lists = { toolCalls: [], citations: [], artifacts: [] };
  assert.deepEqual(chunks[0], { ...lists, delta: 'Hel' });
  assert.deepEqual(Object.keys(chunks[0]), ['toolCalls', 'citations', 'artifacts', 'delta']);
  assert.equal('finishReason' in chunks[0], false);
  assert.equal('reasoningDelta' in chunks[0], false);
  assert.deepEqual(chunks[1], { ...lists, delta: '' });
  assert.deepEqual(Object.keys(chunks[2]), ['toolCalls', 'citations', 'artifacts', 'reasoningDelta']);
  assert.deepEqual(Object.keys(chunks[3]), ['toolCalls', 'citations', 'artifacts', 'finishReason']);
  assert.equal('delta' in chunks[3], false);
  assert.deepEqual(Object.keys(chunks[4]), ['toolCalls', 'citations', 'artifacts', 'delta', 'finishReason',
    'reasoningDelta']);
  assert.deepEqual(chunks[4], { ...lists, delta: 'x', finishReason: 'length', reasoningDelta: 'r' });
  assert.deepEqual(chunks[5].toolCalls, [{ id: 'c', name: 'f', arguments: { a: 1, q: 'v' } }]);
  assert.deepEqual(chunks[6].citations, [{ url: 'u', metadata: null },
    { url: 'v', metadata: null, title: 't', start: 0, end: 3 }]);
  // The same artifact writer as a completion's: a json artifact's content is the value itself.
  assert.deepEqual(chunks[7].artifacts, [{ kind: 'json', content: { a: 2, b: 1 } },
    { kind: 'code_block', content: 'c', language: 'js' },
    { kind: 'custom', content: 'c', metadata: null, customKind: 'k' }]);
  for (const chunk of chunks) assertPlainData(chunk, 'chunk');
});

test('a citation position is written as a signed 64-bit number', async () => {
  const [chunk] = await streamed([{ citations: [{ url: 'u', start: 2 ** 53, end: 2 ** 40 }] }]);
  assert.deepEqual(chunk.citations[0], { url: 'u', metadata: null, start: 2 ** 53, end: 2 ** 40 });
});

test('a callback that throws on every chunk sees them all, and the stream still resolves', async () => {
  const uncaught = [];
  const onUncaught = (error) => uncaught.push(error);
  // node:test installs its own handler; ours sees the same exceptions first.
  const others = process.listeners('uncaughtException');
  process.removeAllListeners('uncaughtException');
  process.on('uncaughtException', onUncaught);
  try {
    const deltas = [];
    const count = 25;
    const descriptions = Array.from({ length: count }, (_, i) => ({ delta: `d${i}` }));
    const resolved = await t.streamChunks((chunk) => {
      deltas.push(chunk.delta);
      throw new Error(`boom ${chunk.delta}`);
    }, descriptions);
    assert.equal(resolved, undefined);
    await eventually(() => deltas.length === count && uncaught.length === count);
    assert.deepEqual(deltas, descriptions.map((d) => d.delta));
    assert.deepEqual(uncaught.map((e) => e.message), descriptions.map((d) => `boom ${d.delta}`));
  } finally {
    process.removeListener('uncaughtException', onUncaught);
    for (const listener of others) process.on('uncaughtException', listener);
  }
});

test('what a chunk callback returns is ignored, a rejected promise included', async () => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  const others = process.listeners('unhandledRejection');
  process.removeAllListeners('unhandledRejection');
  process.on('unhandledRejection', onUnhandled);
  try {
    let calls = 0;
    await t.streamChunks(() => {
      calls += 1;
      return Promise.reject(new Error(`rejected ${calls}`));
    }, [{ delta: 'a' }, { delta: 'b' }]);
    await eventually(() => calls === 2 && unhandled.length === 2);
    assert.deepEqual(unhandled.map((e) => e.message), ['rejected 1', 'rejected 2']);
  } finally {
    process.removeListener('unhandledRejection', onUnhandled);
    for (const listener of others) process.on('unhandledRejection', listener);
  }
});
