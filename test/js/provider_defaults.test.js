'use strict';
// The provider-defaults classes and LlmProviderDefaults: what the settings hold, who shares them,
// and what `extract` sends to a model (a custom provider recording its requests) and makes of its answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath, addonInChild } = require('./helpers');

const t = require(testAddonPath);
const {
  ChatMessage, Model, ProviderDefaults, BaseProviderDefaults, EmbeddingProviderDefaults, LlmProviderDefaults,
} = t;

const HOOKED = ['VideoProviderDefaults', 'ThreeDProviderDefaults', 'AudioMusicProviderDefaults',
  'AudioSpeechProviderDefaults', 'ImageUpscaleProviderDefaults', 'VoiceCloningProviderDefaults',
  'TranscriptionProviderDefaults', 'ImageGenerationProviderDefaults', 'BackgroundRemovalProviderDefaults'];

const tool = (name, description = `${name} tool`) => ({ name, description, parameters: { type: 'object' } });
const unwrap = (type) => ({ message: `Failed to unwrap exclusive reference of \`${type}\` type from napi value` });
const recover = (type) => ({ message: `Failed to recover \`${type}\` type from napi value` });
// A Model over a custom provider whose `complete` records each request and answers `reply`.
function recordingModel(reply = { model: 'recorder', content: '{"ok":true}' }) {
  const requests = [];
  const model = Model.custom({
    async complete(request) {
      requests.push(request);
      return reply;
    },
  }, 'recorder');
  return { model, requests };
}

test('ProviderDefaults: settings read back as stored, absent as null or empty', () => {
  const d = new ProviderDefaults();
  assert.deepEqual([d.systemPrompt, d.tools, d.responseFormat, d.hasBeforeCompletion], [null, [], null, false]);
  const cases = [
    ['systemPrompt', '', ''],
    ['systemPrompt', 'be brief', 'be brief'],
    ['systemPrompt', null, null],
    ['systemPrompt', undefined, null],
    ['tools', [tool('a'), tool('b')], [tool('a'), tool('b')]],
    ['tools', null, []],
    ['tools', undefined, []],
    ['responseFormat', 'text', 'text'],
    ['responseFormat', 3, 3],
    ['responseFormat', { type: 'json_object' }, { type: 'json_object' }],
    ['responseFormat', null, null],
  ];
  for (const [key, value, expected] of cases) {
    d[key] = value;
    assert.deepEqual(d[key], expected, `${key} = ${JSON.stringify(value)}`);
  }
  const full = new ProviderDefaults(new BaseProviderDefaults(), 'p', [tool('x')], { type: 'json_object' }, () => {});
  assert.deepEqual([full.systemPrompt, full.tools, full.responseFormat, full.hasBeforeCompletion],
    ['p', [tool('x')], { type: 'json_object' }, true]);
});

test('ProviderDefaults: getters answer copies', () => {
  const d = new ProviderDefaults(null, null, [tool('a')], { nested: { n: 1 } });
  const tools = d.tools;
  tools.push(tool('b'));
  tools[0].name = 'changed';
  d.responseFormat.nested.n = 2;
  assert.deepEqual(d.tools, [tool('a')]);
  assert.deepEqual(d.responseFormat, { nested: { n: 1 } });
  assert.notEqual(d.tools, d.tools);
  assert.deepEqual(Object.getOwnPropertyDescriptor(d.tools[0], 'name'),
    { value: 'a', writable: true, enumerable: true, configurable: true });
});

test('hooks are held and reported, read back as undefined, and refused unless functions', () => {
  const d = new ProviderDefaults();
  d.beforeModel = () => {};
  assert.equal(d.hasBeforeCompletion, true);
  assert.throws(() => { d.beforeModel = 5; });
  assert.equal(d.hasBeforeCompletion, true, 'a refused hook leaves the old one');
  assert.equal(d.beforeModel, undefined);
  d.beforeModel = null;
  assert.equal(d.hasBeforeCompletion, false);

  const base = new BaseProviderDefaults(() => {});
  assert.deepEqual([base.hasBeforeRequest, base.beforeRequest], [true, undefined]);
  base.beforeRequest = undefined;
  assert.equal(base.hasBeforeRequest, false);
  assert.throws(() => new BaseProviderDefaults('not a function'));

  for (const name of HOOKED) {
    const Cls = t[name];
    const plain = new Cls();
    const hooked = new Cls(base, () => {});
    assert.deepEqual([plain.hasBefore, hooked.hasBefore, hooked.before], [false, true, undefined], name);
    plain.before = () => {};
    hooked.before = null;
    assert.deepEqual([plain.hasBefore, hooked.hasBefore], [true, false], name);
    assert.throws(() => { plain.before = {}; }, undefined, name);
    assert.equal(plain.hasBefore, true, name);
  }
});

test('constructor arguments convert in order; a failure stores nothing', () => {
  const video = new t.VideoProviderDefaults();
  const cases = [
    [() => new ProviderDefaults({}), recover('JsBaseProviderDefaults')],
    [() => new ProviderDefaults(video), recover('JsBaseProviderDefaults')],
    [() => new ProviderDefaults({}, 5), recover('JsBaseProviderDefaults')],
    [() => new ProviderDefaults(null, 5)],
    [() => new ProviderDefaults(null, 'p', [{ name: 'x' }]), { message: /Missing field `description`/ }],
    [() => new ProviderDefaults(null, 'p', [], () => {})],
    [() => new ProviderDefaults(null, 'p', [], null, 'hook')],
    [() => new t.VideoProviderDefaults({}), recover('JsBaseProviderDefaults')],
    [() => new t.VideoProviderDefaults(video), recover('JsBaseProviderDefaults')],
    [() => new EmbeddingProviderDefaults({}), recover('JsBaseProviderDefaults')],
  ];
  for (const [make, expected] of cases) assert.throws(make, expected, make.toString());
  assert.ok(new EmbeddingProviderDefaults(new BaseProviderDefaults()));
  assert.ok(new EmbeddingProviderDefaults());
});

test('accessors refuse a foreign `this`, naming their native type', () => {
  const accessor = (Cls, key) => Object.getOwnPropertyDescriptor(Cls.prototype, key);
  const base = new BaseProviderDefaults();
  const cases = [
    [() => accessor(ProviderDefaults, 'hasBeforeCompletion').get.call(base), 'JsProviderDefaults'],
    [() => accessor(ProviderDefaults, 'systemPrompt').set.call({}, 'x'), 'JsProviderDefaults'],
    [() => accessor(BaseProviderDefaults, 'beforeRequest').set.call(new ProviderDefaults(), () => {}),
      'JsBaseProviderDefaults'],
    [() => accessor(t.VideoProviderDefaults, 'hasBefore').get.call(new t.ThreeDProviderDefaults()),
      'JsVideoProviderDefaults'],
    [() => accessor(LlmProviderDefaults, 'defaults').get.call({}), 'JsBaseProvider'],
    [() => accessor(LlmProviderDefaults, 'providerId').get.call(new ProviderDefaults()), 'JsBaseProvider'],
  ];
  for (const [call, type] of cases) assert.throws(call, unwrap(type), call.toString());
  // Methods carry their class's signature: the engine refuses other receivers before the call.
  const illegal = { name: 'TypeError', message: 'Illegal invocation' };
  assert.throws(() => LlmProviderDefaults.prototype.withSystemPrompt.call(new ProviderDefaults(), 'x'), illegal);
  assert.throws(() => LlmProviderDefaults.prototype.extract.call({}, {}, []), illegal);
});

test('LlmProviderDefaults without a concrete model', async () => {
  class JsModel extends Model {
    constructor() {
      super({ modelId: 'subclass' });
    }
  }
  for (const wrapper of [new LlmProviderDefaults(), new LlmProviderDefaults(null, null), new LlmProviderDefaults(new JsModel())]) {
    assert.deepEqual([wrapper.providerId, wrapper.modelId], ['base', '']);
    await assert.rejects(wrapper.extract({ type: 'object' }, []), {
      message: 'LlmProviderDefaults.extract requires a concrete inner Model; subclass-only providers should '
        + 'override `complete` and call `extract` from there',
      code: 'GenericFailure',
    });
  }
  assert.throws(() => new LlmProviderDefaults({}), recover('JsModel'));
  assert.throws(() => new LlmProviderDefaults(null, new BaseProviderDefaults()), recover('JsProviderDefaults'));
});

test('LlmProviderDefaults: with... methods share one set of defaults with the family', () => {
  const model = t.scriptedModel({ modelId: 'm' });
  const base = new BaseProviderDefaults();
  const given = new ProviderDefaults(base);
  const a = new LlmProviderDefaults(model, given);
  assert.deepEqual([a.providerId, a.modelId], ['m', 'm']);

  // Writes through the constructor's ProviderDefaults reach the wrapper, and back.
  given.systemPrompt = 'from given';
  assert.equal(a.defaults.systemPrompt, 'from given');
  const earlier = a.defaults;
  const b = a.withSystemPrompt('P');
  assert.ok(b instanceof LlmProviderDefaults);
  assert.notEqual(b, a);
  assert.deepEqual([earlier.systemPrompt, given.systemPrompt, b.defaults.systemPrompt], ['P', 'P', 'P']);
  assert.deepEqual([b.providerId, b.modelId], ['m', 'm']);

  // A hook set through the wrapper lands in the base the ProviderDefaults was built from.
  assert.equal(base.hasBeforeRequest, false);
  a.withBeforeRequest(() => {});
  assert.equal(base.hasBeforeRequest, true);
  b.withBeforeModel(() => {});
  assert.equal(given.hasBeforeCompletion, true);

  a.withTools([tool('x'), tool('y')]);
  b.withTools([]);
  assert.deepEqual(given.tools, []);
  a.withResponseFormat({ type: 'json_object' });
  assert.deepEqual(earlier.responseFormat, { type: 'json_object' });
  a.withResponseFormat(null);
  assert.equal(earlier.responseFormat, null);

  // withDefaults re-links the whole family; objects read before keep the old slots.
  const other = new ProviderDefaults(null, 'other');
  b.withDefaults(other);
  assert.equal(a.defaults.systemPrompt, 'other');
  earlier.systemPrompt = 'stale';
  given.systemPrompt = 'stale';
  assert.equal(a.defaults.systemPrompt, 'other');
  other.systemPrompt = 'fresh';
  assert.equal(a.defaults.systemPrompt, 'fresh');
  assert.equal(a.defaults.hasBeforeCompletion, false);
});

test('LlmProviderDefaults: a refused argument changes nothing', () => {
  const a = new LlmProviderDefaults(null, new ProviderDefaults(null, 'kept'));
  const cases = [
    [() => a.withDefaults(null), recover('JsProviderDefaults')],
    [() => a.withDefaults(undefined), recover('JsProviderDefaults')],
    [() => a.withDefaults(new BaseProviderDefaults()), recover('JsProviderDefaults')],
    [() => a.withSystemPrompt(5)],
    [() => a.withSystemPrompt()],
    [() => a.withTools({}), { message: /Failed to get Array length/ }],
    [() => a.withResponseFormat(undefined)],
    [() => a.withResponseFormat(() => {})],
    [() => a.withBeforeModel(null)],
    [() => a.withBeforeRequest(null)],
    [() => a.withBeforeRequest('hook')],
  ];
  for (const [call, expected] of cases) assert.throws(call, expected, call.toString());
  const d = a.defaults;
  assert.deepEqual([d.systemPrompt, d.tools, d.responseFormat, d.hasBeforeCompletion], ['kept', [], null, false]);
});

// Each message the model received as [role, text].
const sent = (request) => request.messages.map((message) => [message.role, message.content]);

test('extract sends the schema as the response format and applies the defaults', async () => {
  const { model, requests } = recordingModel();
  let hookCalls = 0;
  const base = new BaseProviderDefaults(() => { hookCalls += 1; });
  const defaults = new ProviderDefaults(base, 'be strict', [tool('a', 'first'), tool('b'), tool('a', 'second')],
    { type: 'json_object' }, () => { hookCalls += 1; });
  const wrapper = new LlmProviderDefaults(model, defaults);
  const schema = { type: 'object', properties: { ok: { type: 'boolean' } } };

  assert.deepEqual(await wrapper.extract(schema, [ChatMessage.user('hi')]), { ok: true });
  assert.deepEqual(await wrapper.extract(schema, [ChatMessage.system('own'), ChatMessage.user('hi')]), { ok: true });
  defaults.systemPrompt = '';
  assert.deepEqual(await wrapper.extract(7, []), { ok: true });
  defaults.systemPrompt = null;
  assert.deepEqual(await wrapper.extract(schema, []), { ok: true });

  const [withPrompt, withOwn, emptyPrompt, none] = requests;
  assert.deepEqual(withPrompt.response_format,
    { type: 'json_schema', json_schema: { name: 'Extract', schema, strict: true } });
  assert.deepEqual(emptyPrompt.response_format.json_schema.schema, 7);
  assert.deepEqual(withPrompt.tools.map((d) => [d.name, d.description]), [['a', 'first'], ['b', 'b tool']]);
  assert.deepEqual(sent(withPrompt), [['system', 'be strict'], ['user', 'hi']]);
  assert.deepEqual(sent(withOwn), [['system', 'own'], ['user', 'hi']]);
  assert.deepEqual(sent(emptyPrompt), [['system', '']]);
  assert.deepEqual(none.messages, []);
  for (const request of [withPrompt, withOwn, emptyPrompt, none]) {
    assert.equal(request.response_format.type, 'json_schema', 'the defaults\' response format is never sent');
  }
  assert.equal(hookCalls, 0, 'hooks are held, never called');
});

test('extract parses the content as one JSON document', async () => {
  const parseFailure = (raw) => ({
    message: new RegExp(`^LlmProviderDefaults\\.extract: failed to parse model response as JSON \\(.+\\); raw content: ${
      raw.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 's'),
    code: 'GenericFailure',
  });
  const empty = { message: 'LlmProviderDefaults.extract: model returned empty content; unable to parse JSON' };
  const cases = [
    [' \n {"a": [1, 2]}\n ', { a: [1, 2] }],
    ['42', 42],
    ['"text"', 'text'],
    ['', empty],
    [' \n\t\u00a0\u3000', empty],
    [undefined, empty],
    ['{"a":1} done', parseFailure('{"a":1} done')],
    ['```json\n{"a":1}\n```', parseFailure('```json\n{"a":1}\n```')],
    ['{"a":', parseFailure('{"a":')],
  ];
  for (const [content, expected] of cases) {
    const answer = content === undefined ? { model: 'recorder' } : { model: 'recorder', content };
    const wrapper = new LlmProviderDefaults(recordingModel(answer).model);
    const extracted = wrapper.extract({}, [ChatMessage.user('q')]);
    if (expected && typeof expected === 'object' && 'message' in expected) {
      await assert.rejects(extracted, expected, JSON.stringify(answer));
    } else {
      assert.deepEqual(await extracted, expected, JSON.stringify(answer));
    }
  }
});

test('extract rejects with the model error and throws on bad arguments', async () => {
  const model = t.scriptedModel({ replies: [{ error: { variant: 'RateLimited', ms: 2000 } }] });
  const wrapper = new LlmProviderDefaults(model);
  await assert.rejects(wrapper.extract({}, []), (error) => {
    assert.equal(error.name, 'RateLimitError');
    return true;
  });
  assert.throws(() => wrapper.extract(undefined, []));
  assert.throws(() => wrapper.extract({}, {}), { message: /Failed to get Array length/ });
  assert.throws(() => wrapper.extract({}, ['hi']), recover('JsChatMessage'));
  assert.equal(t.scriptedRequests(model).length, 1);
});

test('held hooks never keep the process running', () => {
  // The child ends by itself only if no hook holds the event loop open.
  const held = addonInChild(`(v) => {
    const base = new v.BaseProviderDefaults(() => {});
    const kept = [base, new v.ProviderDefaults(base, null, null, null, () => {}),
      new v.TranscriptionProviderDefaults(base, () => {}), new v.LlmProviderDefaults().withBeforeRequest(() => {})];
    globalThis.kept = kept;
    return kept.length;
  }`);
  assert.equal(held, 4);
});
