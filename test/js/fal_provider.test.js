'use strict';
// FalProvider and FalEmbeddingModel against a fake fal queue on 127.0.0.1: construction, the job
// queue members, the media and audio members, queued chat and embeddings, and what the queue
// URLs may carry. The queue polls once a second, so every waiting call costs at least a second:
// the tests start their calls together and await them at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { isDeepStrictEqual } = require('node:util');
const { addonPath, addonInChild } = require('./helpers');

const v = require(addonPath);
const { FalProvider, FalEmbeddingModel, ChatMessage } = v;

const key = 'fal-key-Zq8v3LmN0pX';

// The fake queue. Jobs are scripted per model (the path of the submission): `statuses` answered
// in turn (the last one repeats; default ["COMPLETED"]), `result` (default {ok: true}),
// `cancelStatus` (default 200), `requestId`, `submitReply` ({status, json}) and `statusUrl` /
// `responseUrl` to send instead of this server's own URLs. Every request is recorded.
async function startFakeFal(t) {
  const scripts = new Map();
  const jobs = new Map();
  const requests = [];
  let nextId = 1;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://fake');
      const request = { method: req.method, target: req.url, path: url.pathname, query: url.searchParams,
        authorization: req.headers.authorization, body: text ? JSON.parse(text) : undefined };
      requests.push(request);
      const reply = (status, json) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(json));
      };
      const [modelPart, rest] = url.pathname.slice(1).split('/requests/');
      if (rest === undefined) {
        if (req.method !== 'POST') return reply(404, { detail: 'no such route' });
        const script = scripts.get(modelPart) ?? {};
        if (script.submitReply) return reply(script.submitReply.status, script.submitReply.json);
        const id = script.requestId ?? `req-${nextId++}`;
        jobs.set(id, { script, polls: 0 });
        const own = `${base}/${modelPart}/requests/${id}`;
        return reply(200, { request_id: id, status_url: script.statusUrl ?? `${own}/status`,
          response_url: script.responseUrl ?? own });
      }
      const [id, tail] = rest.split('/');
      const job = jobs.get(decodeURIComponent(id));
      if (!job) return reply(404, { detail: 'no such job' });
      const statuses = job.script.statuses ?? ['COMPLETED'];
      if (req.method === 'GET' && tail === 'status') {
        const status = statuses[Math.min(job.polls++, statuses.length - 1)];
        return reply(200, typeof status === 'string' ? { status } : status);
      }
      if (req.method === 'GET' && tail === undefined) return reply(200, job.script.result ?? { ok: true });
      if (req.method === 'PUT' && tail === 'cancel') return reply(job.script.cancelStatus ?? 200, { detail: 'cancel' });
      return reply(404, { detail: 'no such route' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return {
    url: base,
    requests,
    job: (model, script = {}) => scripts.set(model, script),
    lines: () => requests.map((r) => `${r.method} ${r.target}`),
  };
}

const providerFor = (fake, options = {}) => FalProvider.create({ apiKey: key, baseUrl: fake.url, ...options });
const plainError = (prefix) => (error) => {
  assert.equal(Object.getPrototypeOf(error), Error.prototype);
  assert.ok(error.message.startsWith(prefix), error.message);
  assert.equal(error.provider, undefined);
  return true;
};

test('create: defaults, options and the errors of each option', () => {
  assert.throws(() => new FalProvider(), { message: 'Class contains no `constructor`, can not new it!' });
  assert.throws(() => new FalEmbeddingModel(), { message: 'Class contains no `constructor`, can not new it!' });
  assert.equal(FalProvider.create({ apiKey: key }).modelId, 'anthropic/claude-sonnet-4.5');
  assert.equal(FalProvider.create({ apiKey: key, model: '' }).modelId, '');
  assert.equal(FalProvider.create({ apiKey: key, model: 'm', endpoint: 'any_llm', enterprise: true }).modelId, 'm');
  class Sub extends FalProvider {}
  assert.ok(Sub.create({ apiKey: key }) instanceof Sub);
  // Another native class as the receiver would get the provider wrapped into its own instance.
  assert.throws(() => FalProvider.create.call(v.ChatMessage, { apiKey: key }),
    { message: 'Failed to initialize class `FalProvider`' });

  const cases = [
    [{ apiKey: key, endpoint: 'chat' },
      'value `chat` does not match any variant of enum `JsFalLlmEndpointKind` on JsFalOptions.endpoint'],
    [{ apiKey: key, enterprise: 1 }, /^.+ on JsFalOptions\.enterprise$/],
    [{ apiKey: null }, /^.+ on JsFalOptions\.apiKey$/],
    // Keys are read in order: the key's error wins over a later one.
    [{ apiKey: null, endpoint: 'chat' }, /^.+ on JsFalOptions\.apiKey$/],
    [{ apiKey: key, autoRouteModality: 'yes' }, /^.+ on JsFalOptions\.autoRouteModality$/],
  ];
  for (const [options, message] of cases) assert.throws(() => FalProvider.create(options), { message }, JSON.stringify(options));
  for (const error of [() => FalProvider.create({ apiKey: null }), () => FalProvider.create({ apiKey: key, enterprise: 1 })]) {
    assert.throws(error, (e) => !e.message.includes(key));
  }
});

test('JsFalLlmEndpointKind: five fixed texts, each a route create accepts', () => {
  const kinds = v.JsFalLlmEndpointKind;
  assert.deepEqual(Object.getOwnPropertyNames(kinds).map((k) => [k, kinds[k]]), [
    ['OpenAiChat', 'open_ai_chat'], ['OpenAiResponses', 'open_ai_responses'], ['OpenAiEmbeddings', 'open_ai_embeddings'],
    ['OpenRouter', 'open_router'], ['AnyLlm', 'any_llm']]);
  assert.deepEqual(Object.keys(kinds), []);
  for (const name of Object.getOwnPropertyNames(kinds)) {
    const d = Object.getOwnPropertyDescriptor(kinds, name);
    assert.equal(d.writable || d.configurable || d.enumerable, false, name);
    assert.equal(FalProvider.create({ apiKey: key, endpoint: kinds[name], model: name }).modelId, name);
  }
  assert.equal(FalProvider.create({ apiKey: key, endpoint: null }).modelId, 'anthropic/claude-sonnet-4.5');
});

test('create without a key: the defaults with FAL_KEY, an AuthError without', () => {
  const withKey = addonInChild(`(v) => [undefined, null, {}].map((o) =>
    (o === undefined ? v.FalProvider.create() : v.FalProvider.create(o)).modelId)`, { FAL_KEY: 'k' });
  assert.deepEqual(withKey, Array(3).fill('anthropic/claude-sonnet-4.5'));
  const without = addonInChild(`(v) => { try { v.FalProvider.create(); return 'made'; }
    catch (e) { return [e instanceof v.AuthError, e.message]; } }`, {});
  assert.equal(without[0], true);
  assert.match(without[1], /^authentication failed: no API key for fal/);
});

test('the queue members: submit, status, result, awaitCompletion, run and cancel', async (t) => {
  const fake = await startFakeFal(t);
  const fal = providerFor(fake);
  fake.job('fal-ai/done', { requestId: 'done-1', result: { images: [1] },
    statuses: ['IN_QUEUE', { status: 'IN_PROGRESS' }, { status: 'COMPLETED', metrics: { inference_time: 0.25 } }] });
  fake.job('fal-ai/ran', { result: { images: [1] } });
  fake.job('fal-ai/queued', { requestId: 'q-1', statuses: ['IN_QUEUE'] });
  fake.job('fal-ai/running', { requestId: 'r-1', statuses: ['IN_PROGRESS'] });
  fake.job('fal-ai/failed', { requestId: 'f-1', statuses: [{ status: 'COMPLETED', error: 'out of memory' }] });
  fake.job('fal-ai/gone', { requestId: 'g-1', cancelStatus: 400 });
  fake.job('fal-ai/refused', { requestId: 'x-1', cancelStatus: 500 });

  const before = Date.now();
  const handle = await fal.submit({ model: 'fal-ai/done', input: { prompt: 'p' }, webhook: 'https://hook/x?a=1&b=2' });
  assert.deepEqual(Object.keys(handle), ['id', 'provider', 'model', 'submittedAt']);
  assert.equal(handle.id, 'done-1');
  assert.equal(handle.provider, 'fal');
  assert.equal(handle.model, 'fal-ai/done');
  assert.match(handle.submittedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
  assert.ok(Math.abs(Date.parse(handle.submittedAt) - before) < 60000);
  assert.equal(fake.requests[0].query.get('fal_webhook'), 'https://hook/x?a=1&b=2');
  assert.deepEqual(fake.requests[0].body, { prompt: 'p' });
  assert.equal(fake.requests[0].authorization, `Key ${key}`);

  const submitted = await Promise.all(['queued', 'running', 'failed', 'gone', 'refused'].map(
    (m) => fal.submit({ model: `fal-ai/${m}`, input: null })));
  const [queued, running, failed, gone, refused] = submitted;
  assert.deepEqual(await Promise.all([fal.status(queued), fal.status(running), fal.status(failed)]),
    ['queued', 'running', 'failed']);
  // The job moves on with each status request: queued, running, then completed.
  assert.equal(await fal.status(handle), 'queued');
  assert.equal(await fal.status(handle), 'running');
  assert.equal(await fal.status(handle), 'completed');

  const [result, awaited, ran, failure] = await Promise.allSettled([
    fal.result(handle), fal.awaitCompletion(handle), fal.run({ model: 'fal-ai/ran', input: {} }), fal.result(failed)]);
  assert.equal(result.status, 'fulfilled');
  assert.deepEqual(result.value.output, { images: [1] });
  assert.deepEqual(result.value.job, handle);
  assert.equal(result.value.timing.executionMs, 250);
  assert.equal(typeof result.value.timing.totalMs, 'number');
  assert.deepEqual(result.value.metadata, { status: 'COMPLETED', error: null, metrics: { inference_time: 0.25 },
    queue_position: null, response_url: null });
  assert.deepEqual(awaited.value.output, result.value.output);
  assert.deepEqual(awaited.value.job, result.value.job);
  assert.deepEqual(ran.value.output, { images: [1] });
  assert.equal(ran.value.job.provider, 'fal');
  assert.equal(ran.value.job.model, 'fal-ai/ran');
  assert.equal(failure.status, 'rejected');
  assert.match(failure.reason.message, /out of memory/);

  assert.equal(await fal.cancel(gone), undefined);
  assert.equal(await fal.cancel(handle), undefined);
  await assert.rejects(fal.cancel(refused), (e) => e instanceof v.ProviderError && e.provider === 'fal' && e.status === 500);
  assert.deepEqual(fake.requests.filter((r) => r.method === 'PUT').map((r) => r.target),
    ['/fal-ai/gone/requests/g-1/cancel', '/fal-ai/done/requests/done-1/cancel', '/fal-ai/refused/requests/x-1/cancel']);
  assert.ok(fake.requests.every((r) => r.authorization === `Key ${key}`));
});

test('submittedAt of a given handle comes back in UTC', async (t) => {
  const fake = await startFakeFal(t);
  const fal = providerFor(fake);
  fake.job('m', { requestId: 'r' });
  await fal.submit({ model: 'm', input: {} });
  const rows = [
    ['yesterday', '1970-01-01T00:00:00+00:00'],
    ['2024-05-01T12:00:00+02:00', '2024-05-01T10:00:00+00:00'],
    ['2024-05-01T10:00:00.5Z', '2024-05-01T10:00:00.500+00:00'],
  ];
  const results = await Promise.all(rows.map(([submittedAt]) =>
    fal.result({ id: 'r', provider: 'elsewhere', model: 'm', submittedAt })));
  rows.forEach(([, written], i) =>
    assert.deepEqual(results[i].job, { id: 'r', provider: 'elsewhere', model: 'm', submittedAt: written }));
});

test('queue members throw before any request on a bad argument or receiver', async (t) => {
  const fake = await startFakeFal(t);
  const fal = providerFor(fake);
  const handle = { id: 'r', provider: 'fal', model: 'm', submittedAt: 'x' };
  const missing = (field) => ({ message: `Missing field \`${field}\``, code: 'InvalidArg' });
  const cases = [
    [() => fal.submit({ input: {} }), missing('model')],
    [() => fal.run({ model: 'm' }), missing('input')],
    [() => fal.submit({ model: 5, input: {} }), { message: /^.+ on JsComputeRequest\.model$/ }],
    [() => fal.submit({ model: 'm', input: {}, webhook: null }), { message: /^.+ on JsComputeRequest\.webhook$/ }],
    ...['status', 'result', 'cancel', 'awaitCompletion'].flatMap((member) => [
      [() => fal[member]({ ...handle, submittedAt: undefined }), missing('submittedAt')],
      [() => fal[member]({ provider: 'fal', model: 'm', submittedAt: 'x' }), missing('id')],
      [() => fal[member]({ ...handle, model: 1 }), { message: /^.+ on JsJobHandle\.model$/ }],
      // V8 itself refuses a method's foreign receiver.
      [() => fal[member].call({}, handle), { name: 'TypeError', message: 'Illegal invocation' }],
    ]),
    [() => FalProvider.prototype.modelId,
      { message: 'Failed to unwrap exclusive reference of `JsFalProvider` type from napi value' }],
    [() => Object.getOwnPropertyDescriptor(FalProvider.prototype, 'modelId').get.call(fal.embeddingModel()),
      { message: 'Failed to unwrap exclusive reference of `JsFalProvider` type from napi value' }],
  ];
  for (const [call, expected] of cases) assert.throws(call, expected);
  assert.deepEqual(fake.requests, []);
  for (const absent of ['stream', 'streamWithOptions', 'completeWithOptions']) assert.equal(fal[absent], undefined);
});

// The media and audio members: what each sends to which model, and what comes back. `reply` is
// the job's result document; `check` looks at the resolved value.
const cdn = (name, type) => ({ url: `https://cdn.example/${name}`, ...(type ? { content_type: type } : {}) });
// Rows on one model share its reply.
const imageReply = { images: [{ ...cdn('a.png', 'image/png'), width: 512, height: 256 }, cdn('b')] };
const mediaRows = [
  {
    member: 'generateImage', model: 'fal-ai/flux/schnell',
    request: { prompt: 'cat', width: 512, height: 256, numImages: 2, negativePrompt: 'dog', parameters: { seed: 7 } },
    input: { prompt: 'cat', image_size: { width: 512, height: 256 }, num_images: 2, negative_prompt: 'dog', seed: 7 },
    reply: imageReply,
    check: (r) => {
      assert.equal(r.imageCount, 2);
      assert.deepEqual(r.images.map((i) => [i.media.mediaType, i.media.url, i.width, 'width' in i]),
        [['image/png', 'https://cdn.example/a.png', 512, true], ['image/jpeg', 'https://cdn.example/b', undefined, false]]);
      assert.ok(!('cost' in r) && !('usage' in r) && !('videoSeconds' in r));
    },
  },
  {
    member: 'generateImage', model: 'fal-ai/flux/schnell', request: { prompt: 'cat', width: 512, parameters: [1] },
    input: { prompt: 'cat' }, reply: imageReply, check: () => {},
  },
  ...[['upscaleImage', 'fal-ai/esrgan'], ['upscaleImageAura', 'fal-ai/aura-sr'],
    ['upscaleImageClarity', 'fal-ai/clarity-upscaler'], ['upscaleImageCreative', 'fal-ai/creative-upscaler']]
    .map(([member, model]) => ({
      member, model, request: { imageUrl: 'https://i', scale: 1.1 },
      input: { image_url: 'https://i', scale: 1.100000023841858 }, reply: { image: cdn('up') },
      check: (r) => {
        assert.equal(r.imageCount, 1);
        assert.equal(r.images[0].media.mediaType, 'image/png');
      },
    })),
  {
    member: 'upscaleImageAura', model: 'mine/upscaler', request: { imageUrl: 'u', scale: 1e39, model: 'mine/upscaler' },
    input: { image_url: 'u', scale: null }, reply: { image: cdn('up') }, check: () => {},
  },
  {
    member: 'upscaleImage', model: 'fal-ai/esrgan', request: { imageUrl: 'u', scale: 2, parameters: { scale: 4 } },
    input: { image_url: 'u', scale: 4 }, reply: { image: cdn('up') }, check: () => {},
  },
  {
    member: 'removeBackground', model: 'fal-ai/birefnet', request: { imageUrl: 'u', parameters: null },
    input: { image_url: 'u' }, reply: { image: cdn('cut', 'image/webp') },
    check: (r) => assert.equal(r.images[0].media.mediaType, 'image/webp'),
  },
  {
    member: 'textToVideo', model: 'fal-ai/minimax/video-01',
    request: { prompt: 'waves', durationSeconds: 5.9, imageUrl: 'https://start', width: 9 },
    input: { prompt: 'waves', duration: '5' }, reply: { video: cdn('v.mp4') },
    check: (r) => {
      assert.equal(typeof r.videoSeconds, 'number');
      assert.equal(r.videos[0].media.mediaType, 'video/mp4');
      assert.ok(!('imageCount' in r));
    },
  },
  {
    member: 'imageToVideo', model: 'fal-ai/kling-video/v2.1/pro/image-to-video',
    request: { prompt: 'go', imageUrl: 'https://start', durationSeconds: -3 },
    input: { prompt: 'go', image_url: 'https://start', duration: '0' }, reply: { video: cdn('v') },
    check: (r) => assert.ok('videoSeconds' in r),
  },
  {
    member: 'generate3d', model: 'fal-ai/triposr', request: {}, input: { prompt: '' },
    reply: { model_mesh: cdn('m.glb') },
    check: (r) => {
      assert.deepEqual(Object.keys(r.models[0]), ['media', 'hasTextures', 'hasAnimations']);
      assert.equal(r.models[0].media.mediaType, 'model/gltf-binary');
      assert.ok(!('imageCount' in r) && !('videoSeconds' in r));
    },
  },
  {
    member: 'textToSpeech', model: 'fal-ai/kokoro', request: { text: 'hello', voice: 'af', speed: 1.1 },
    input: { text: 'hello', voice: 'af', speed: 1.100000023841858 }, reply: { audio_url: 'https://cdn.example/s.wav' },
    check: (r) => {
      assert.deepEqual(r.audio.map((c) => [c.media.mediaType, c.media.url]), [['audio/wav', 'https://cdn.example/s.wav']]);
      assert.equal(typeof r.audioSeconds, 'number');
      assert.ok(!('usage' in r));
    },
  },
  ...['generateMusic', 'generateSfx'].map((member) => ({
    member, model: 'fal-ai/stable-audio', request: { prompt: 'drums', durationSeconds: 10.1, parameters: { prompt: 'bass' } },
    input: { prompt: 'bass', duration: 10.100000381469727 }, reply: { audio_file: cdn('m.wav', 'audio/wav') },
    check: (r) => assert.equal(r.audio[0].media.url, 'https://cdn.example/m.wav'),
  })),
  {
    member: 'generateMusic', model: 'mine/music', request: { prompt: 'p', durationSeconds: 1e39, model: 'mine/music' },
    input: { prompt: 'p', duration: null }, reply: { audio: cdn('x') }, check: () => {},
  },
  {
    member: 'transcribe', model: 'fal-ai/whisper', request: { audioUrl: 'https://a', diarize: true, language: 'en' },
    reply: { text: 'hi there', chunks: [{ text: 'hi', timestamp: [0, 0.5] }] },
    check: (r) => {
      assert.equal(r.text, 'hi there');
      assert.deepEqual(r.segments.map((s) => [s.text, s.start, s.end]), [['hi', 0, 0.5]]);
      assert.ok('audioSeconds' in r);
    },
    inputCheck: (input) => {
      assert.equal(input.audio_url, 'https://a');
      assert.equal(input.diarize, true);
    },
  },
];

test('media and audio members: the model, input and result of each', async (t) => {
  const fake = await startFakeFal(t);
  const fal = providerFor(fake);
  // Each row runs on its own model, so the replies cannot cross.
  for (const row of mediaRows) fake.job(row.model, { result: row.reply });
  const settled = await Promise.all(mediaRows.map((row) =>
    fal[row.member](row.request).then((value) => ({ value }), (error) => ({ error }))));
  mediaRows.forEach((row, i) => {
    const what = `${row.member} ${JSON.stringify(row.request)}`;
    assert.equal(settled[i].error, undefined, `${what}: ${settled[i].error?.message}`);
    row.check(settled[i].value);
  });
  const posts = fake.requests.filter((r) => r.method === 'POST');
  assert.equal(posts.length, mediaRows.length);
  // The calls ran together: each row's job is found by its model and input.
  for (const row of mediaRows) {
    const mine = posts.filter((p) => p.path === `/${row.model}`);
    const what = `${row.member} ${JSON.stringify(row.request)}: ${JSON.stringify(mine.map((p) => p.body))}`;
    if (row.input) assert.ok(mine.some((p) => isDeepStrictEqual(p.body, row.input)), what);
    else assert.ok(mine.length > 0, what);
    if (row.inputCheck) row.inputCheck(mine[0].body);
  }
});

test('media members: argument errors throw, imageToVideo without an image rejects before sending', async (t) => {
  const fake = await startFakeFal(t);
  const fal = providerFor(fake);
  const missing = (field) => ({ message: `Missing field \`${field}\``, code: 'InvalidArg' });
  const cases = [
    [() => fal.generateImage({}), missing('prompt')],
    [() => fal.generateImage('cat'), missing('prompt')],
    [() => fal.generateImage({ prompt: 'p', width: '512' }), { message: /^.+ on JsImageRequest\.width$/ }],
    [() => fal.generateImage({ prompt: 'p', negativePrompt: null }), { message: /^.+ on JsImageRequest\.negativePrompt$/ }],
    [() => fal.upscaleImage({ imageUrl: 'u' }), missing('scale')],
    [() => fal.upscaleImageClarity({ scale: 2 }), missing('imageUrl')],
    [() => fal.removeBackground({ imageUrl: 5 }), { message: /^.+ on JsBackgroundRemovalRequest\.imageUrl$/ }],
    [() => fal.textToVideo({ prompt: 'p', durationSeconds: null }), { message: /^.+ on JsVideoRequest\.durationSeconds$/ }],
    [() => fal.generate3d({ format: 1 }), { message: /^.+ on JsThreeDRequest\.format$/ }],
    [() => fal.generateMusic({}), missing('prompt')],
    [() => fal.generateSfx({ prompt: 'p', durationSeconds: null }), { message: /^.+ on JsMusicRequest\.durationSeconds$/ }],
    [() => fal.transcribe({}), missing('audioUrl')],
    [() => fal.textToSpeech({}), missing('text')],
  ];
  for (const [call, expected] of cases) assert.throws(call, expected);
  await assert.rejects(fal.imageToVideo({ prompt: 'p' }),
    (e) => e instanceof v.ValidationError && e.message === 'invalid input: image_url is required for image-to-video');
  assert.deepEqual(fake.requests, []);
});

test('complete on the enterprise any-llm route runs through the queue', async (t) => {
  const fake = await startFakeFal(t);
  fake.job('fal-ai/any-llm/enterprise', { statuses: ['IN_PROGRESS', 'COMPLETED'], result: { output: 'seen' } });
  const fal = providerFor(fake, { model: 'm', endpoint: 'any_llm', enterprise: true });
  const response = await fal.complete([ChatMessage.user('what')]);
  const sent = fake.requests.length;
  assert.equal(response.content, 'seen');
  assert.equal(response.model, 'm');
  assert.equal(fake.requests[0].path, '/fal-ai/any-llm/enterprise');
  assert.equal(fake.requests[0].body.model, 'm');
  assert.throws(() => fal.complete('what'), { message: 'failed to create napi ref' });
  assert.throws(() => fal.complete([{}]), { message: 'Failed to recover `JsChatMessage` type from napi value' });
  assert.equal(fake.requests.length, sent);
});

test('FalEmbeddingModel uses its provider\'s queue and key', async (t) => {
  const fake = await startFakeFal(t);
  fake.job('openrouter/router/openai/v1/embeddings', { result: { data: [{ embedding: [0.1, 2] }, { embedding: [3, 4] }] } });
  const fal = providerFor(fake);
  const embedder = fal.embeddingModel();
  assert.ok(embedder instanceof FalEmbeddingModel);
  assert.equal(embedder.modelId, 'openai/text-embedding-3-small');
  assert.equal(embedder.dimensions, 1536);
  assert.deepEqual(await embedder.embed(['a', 'b']), [[0.10000000149011612, 2], [3, 4]]);
  assert.deepEqual(fake.requests[0].body, { model: 'openai/text-embedding-3-small', input: ['a', 'b'] });
  assert.ok(fake.requests.every((r) => r.authorization === `Key ${key}`));
  assert.throws(() => embedder.embed('x'));

  const refused = await startFakeFal(t);
  refused.job('openrouter/router/openai/v1/embeddings', { submitReply: { status: 401, json: { detail: 'bad key' } } });
  await assert.rejects(providerFor(refused).embeddingModel().embed(['a']), plainError('fal embed: '));
});

test('fal URLs: a job id stays one path segment, a model may not leave its path, reply URLs stay on the queue', async (t) => {
  const fake = await startFakeFal(t);
  const elsewhere = await startFakeFal(t);
  const fal = providerFor(fake);
  const handle = (id, model = 'm') => ({ id, provider: 'fal', model, submittedAt: 'x' });

  await Promise.allSettled([fal.status(handle('../../other/x')), fal.cancel(handle('a?b#c'))]);
  assert.deepEqual(fake.lines().sort(), ['GET /m/requests/..%2F..%2Fother%2Fx/status', 'PUT /m/requests/a%3Fb%23c/cancel']);

  for (const model of ['..', 'a/../b', 'm?x=1', 'm#f', './m']) {
    await assert.rejects(fal.submit({ model, input: {} }), (e) => e instanceof v.ValidationError &&
      e.message.startsWith('invalid input: fal model `'), model);
    await assert.rejects(fal.status(handle('r', model)), v.ValidationError, model);
  }
  assert.equal(fake.requests.length, 2);

  // The reply names another host for the status and the result: the built URLs are used instead.
  fake.job('m', { requestId: 'r', statusUrl: `${elsewhere.url}/m/requests/r/status`, responseUrl: `${elsewhere.url}/m/requests/r` });
  const ran = await fal.run({ model: 'm', input: {}, webhook: 'https://hook/?q=1&r=2#frag' });
  assert.deepEqual(ran.output, { ok: true });
  assert.deepEqual(elsewhere.requests, []);
  const post = fake.requests.find((r) => r.method === 'POST');
  assert.deepEqual([...post.query.keys()], ['fal_webhook']);
  assert.equal(post.query.get('fal_webhook'), 'https://hook/?q=1&r=2#frag');
});
