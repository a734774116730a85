'use strict';
// ChatMessage, its content parts and role enumeration, and the readers of message and part
// arrays that every entry point taking a conversation shares.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const { ChatMessage, JsRole, ToolCall, countMessageTokens, readConversations, chatMessageFromJson,
  chatMessagesToJson } = t;

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

const stringError = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;
const notAMessage = 'Failed to recover `JsChatMessage` type from napi value';
const url = (u) => ({ sourceType: 'url', url: u });

test('the constructor reads role, content and parts', () => {
  const empty = new ChatMessage({});
  assert.equal(empty.role, 'user');
  assert.equal(empty.content, '');
  for (const key of ['name', 'toolCallId', 'toolResult', 'toolResultView']) assert.equal(empty[key], null, key);

  const withParts = new ChatMessage({ content: 'hi', parts: [] });
  assert.equal(withParts.content, null);
  assert.equal(new ChatMessage({ role: JsRole.Assistant, content: 'x' }).role, 'assistant');
  assert.equal(new ChatMessage({ role: undefined, content: undefined }).content, '');
  assert.ok(new ChatMessage({}) instanceof ChatMessage);
  fails(() => new ChatMessage(), 'ObjectExpected', 'Failed to get property with field `role` on ChatMessageOptions.role');

  const rows = [
    [{ role: 'User' }, 'InvalidArg', 'Invalid role: "User". Must be one of: system, user, assistant, tool'],
    [{ role: '' }, 'InvalidArg', 'Invalid role: "". Must be one of: system, user, assistant, tool'],
    [{ role: null }, 'StringExpected', `${stringError('Null')} on ChatMessageOptions.role`],
    [{ content: 5 }, 'StringExpected', `${stringError('Number 5 ')} on ChatMessageOptions.content`],
    [{ parts: 'abc' }, 'ArrayExpected', 'Failed to get Array length on ChatMessageOptions.parts'],
    [{ parts: [{}] }, 'InvalidArg', 'Missing field `partType` on ChatMessageOptions.parts'],
    // The role is judged before the parts are given their meaning, after they are read.
    [{ role: 'bot', parts: [{ partType: 'Image' }] }, 'InvalidArg',
      'Invalid role: "bot". Must be one of: system, user, assistant, tool'],
    [{ role: 'bot', parts: [{ partType: 1 }] }, 'StringExpected',
      `${stringError('Number 1 ')} on JsContentPart.partType on ChatMessageOptions.parts`],
    [{ parts: [{ partType: 'Image' }] }, 'InvalidArg',
      'Invalid content part type: "Image". Must be "text", "image", "audio", "video", or "file"'],
  ];
  for (const [options, code, message] of rows) fails(() => new ChatMessage(options), code, message);
  assert.throws(() => ChatMessage({}), /cannot be invoked without 'new'/);
});

test('the factories build their message shapes', () => {
  const text = (m) => [m.role, m.content, m.name, m.toolCallId];
  assert.deepEqual(text(ChatMessage.user('u')), ['user', 'u', null, null]);
  assert.deepEqual(text(ChatMessage.system('s')), ['system', 's', null, null]);
  assert.deepEqual(text(ChatMessage.assistant('a')), ['assistant', 'a', null, null]);

  const tool = ChatMessage.tool('ok');
  assert.deepEqual(text(tool), ['tool', 'ok', null, null]);
  assert.equal(tool.toolResult, null);
  assert.deepEqual(tool.toolResultView, { data: 'ok' });
  assert.deepEqual(ChatMessage.toolResultParts('c1', 'f', [{ partType: 'image', image: { source: url('u') } }])
    .toolResultView, { data: '' });
  assert.equal(ChatMessage.user('x').toolResultView, null);

  const fromParts = ChatMessage.toolResultParts('call-1', 'lookup', [{ partType: 'text', text: 'r' }]);
  assert.deepEqual(text(fromParts), ['tool', 'r', 'lookup', 'call-1']);

  // The media factories put the text first, empty or not; each counts as text alone.
  const media = [
    ChatMessage.userImageUrl('', 'http://i'),
    ChatMessage.userImageUrl('', 'http://i', null),
    ChatMessage.userImageUrl('', 'http://i', 'image/png'),
    ChatMessage.userImageBase64('look', 'AAAA', 'image/png'),
    ChatMessage.userAudio('', 'http://a'),
    ChatMessage.userAudioBase64('', 'AAAA', 'audio/wav'),
    ChatMessage.userVideo('', 'http://v'),
    ChatMessage.userVideoBase64('', 'AAAA', 'video/mp4'),
  ];
  assert.deepEqual(media.map((m) => [m.role, m.content]), [['user', ''], ['user', ''], ['user', ''],
    ['user', 'look'], ['user', ''], ['user', ''], ['user', ''], ['user', '']]);
  // An empty text with one medium: 3 + 4 + 0.
  assert.equal(countMessageTokens([media[0]]), 7);

  const withParts = ChatMessage.userParts([{ partType: 'text', text: 'a' },
    { partType: 'image', image: { source: url('u') } }, { partType: 'text', text: 'b' }]);
  assert.equal(withParts.content, 'a\nb');
  assert.equal(ChatMessage.userParts([{ partType: 'image', image: { source: url('u') } }]).content, null);
  assert.equal(ChatMessage.userParts([{ partType: 'text' }, { partType: 'text', text: '' }]).content, '\n');

  const rows = [
    [() => ChatMessage.user(), 'StringExpected', stringError('Undefined')],
    [() => ChatMessage.user(1), 'StringExpected', stringError('Number 1 ')],
    [() => ChatMessage.userImageUrl('t', 'u', 5), 'StringExpected', stringError('Number 5 ')],
    [() => ChatMessage.userImageBase64('t', 'd'), 'StringExpected', stringError('Undefined')],
    [() => ChatMessage.userParts({}), 'ArrayExpected', 'Failed to get Array length'],
    [() => ChatMessage.toolResultParts('c', 'n', [{ partType: 'file' }]), 'InvalidArg',
      'Content part with partType "file" must include a `file` field'],
  ];
  for (const [fn, code, message] of rows) fails(fn, code, message);
});

test('factories called on a subclass give instances of the subclass', () => {
  class Note extends ChatMessage {
    constructor() {
      super({ content: 'ignored' });
      this.extra = 1;
    }
    shout() {
      return this.content.toUpperCase();
    }
  }
  for (const make of [() => Note.user('hi'), () => Note.userImageUrl('hi', 'u'), () => Note.userParts([{ partType: 'text', text: 'hi' }])]) {
    const note = make();
    assert.ok(note instanceof Note);
    assert.equal(note.shout(), 'HI');
    assert.equal(note.extra, 1);
  }
  const direct = new Note();
  assert.equal(direct.content, 'ignored');
  // The instance counts as a message wherever one is taken.
  assert.equal(countMessageTokens([Note.user('abcdefg')]), 9);
});

test('getters are read-only accessors and the roles an enumeration object', () => {
  const m = ChatMessage.user('u');
  assert.throws(() => { m.role = 'system'; }, TypeError);
  assert.equal(m.role, 'user');
  assert.equal(Object.getOwnPropertyDescriptor(ChatMessage.prototype, 'role').set, undefined);
  assert.throws(() => ChatMessage.prototype.role, { message: 'Failed to unwrap exclusive reference of `JsChatMessage` type from napi value' });

  assert.deepEqual(Object.keys(JsRole), []);
  assert.deepEqual(Object.getOwnPropertyNames(JsRole), ['System', 'User', 'Assistant', 'Tool']);
  assert.deepEqual(['System', 'User', 'Assistant', 'Tool'].map((k) => JsRole[k]), ['system', 'user', 'assistant', 'tool']);
  assert.throws(() => { JsRole.User = 'x'; }, TypeError);
  assert.equal(JsRole.User, 'user');
  assert.throws(() => { delete JsRole.User; }, TypeError);

  // The role as an enumeration value elsewhere: exactly the four words.
  assert.deepEqual(['system', 'user', 'assistant', 'tool'].map(t.readChatRole), ['system', 'user', 'assistant', 'tool']);
  fails(() => t.readChatRole('User'), 'InvalidArg', 'value `User` does not match any variant of enum `JsChatRole`');
  fails(() => t.readChatRole(1), 'StringExpected',
    `Failed to convert napi value into enum \`JsChatRole\`. StringExpected, ${stringError('Number 1 ')}`);
});

test('content parts: each input gives its part or its exact failure', () => {
  // Parts that convert: read back through a tool result's view would need native tools, so the
  // text of the message and its token estimate show what was built.
  const good = [
    { partType: 'text' },
    { partType: 'text', text: 'x', image: undefined },
    { partType: 'image', image: { source: url('u') } },
    { partType: 'image', image: { source: { sourceType: 'url' } } },
    { partType: 'image', image: { source: { sourceType: 'file', url: '/tmp/a.png', data: 'ignored' } } },
    { partType: 'image', image: { source: { sourceType: 'base64' }, mediaType: 'image/png' } },
    { partType: 'audio', audio: { source: { sourceType: 'handle', handleId: 'h', handleKind: 'THREE-D-MODEL' }, durationSeconds: 0.1 } },
    { partType: 'audio', audio: { source: { sourceType: 'handle', handleId: 'h' }, durationSeconds: 3 } },
    { partType: 'video', video: { source: { sourceType: 'providerFile', provider: 'OpenAI_Compat', id: 'f' } } },
    { partType: 'video', video: { source: { sourceType: 'providerFile', provider: 'openaicompat', id: 'f' } } },
    { partType: 'file', file: { source: url('u'), mediaType: 'application/pdf', filename: 'a.pdf' } },
    // A member the part type does not name is ignored.
    { partType: 'text', text: 't', image: { source: { sourceType: 'nonsense' } } },
  ];
  for (const part of good) assert.ok(ChatMessage.userParts([part]), JSON.stringify(part));

  const image = (source) => ({ partType: 'image', image: { source } });
  const rows = [
    // The shape (the reader).
    [{}, 'InvalidArg', 'Missing field `partType`'],
    [{ partType: null }, 'StringExpected', `${stringError('Null')} on JsContentPart.partType`],
    [{ partType: 'text', text: null }, 'StringExpected', `${stringError('Null')} on JsContentPart.text`],
    [{ partType: 'image', image: {} }, 'InvalidArg', 'Missing field `source` on JsContentPart.image'],
    [image({}), 'InvalidArg', 'Missing field `sourceType` on JsImageContent.source on JsContentPart.image'],
    [{ partType: 'image', image: null }, 'ObjectExpected',
      'Failed to get property with field `source` on JsImageContent.source on JsContentPart.image'],
    [{ partType: 'file', file: { source: null, mediaType: 'a/b' } }, 'ObjectExpected',
      'Failed to get property with field `sourceType` on JsImageSource.sourceType on JsFileContent.source on JsContentPart.file'],
    [{ partType: 'video', video: null }, 'ObjectExpected',
      'Failed to get property with field `source` on JsVideoContent.source on JsContentPart.video'],
    [{ partType: 'file', file: { source: url('u') } }, 'InvalidArg', 'Missing field `mediaType` on JsContentPart.file'],
    [{ partType: 'file', file: { source: url('u'), mediaType: 'a/b', filename: 1 } }, 'StringExpected',
      `${stringError('Number 1 ')} on JsFileContent.filename on JsContentPart.file`],
    [{ partType: 'image', image: { source: url('u'), mediaType: false } }, 'StringExpected',
      `${stringError('Boolean false ')} on JsImageContent.mediaType on JsContentPart.image`],
    [{ partType: 'audio', audio: { source: url('u'), durationSeconds: '3' } }, 'NumberExpected',
      'Failed to convert napi value String into rust type `f64` on JsAudioContent.durationSeconds on JsContentPart.audio'],
    [{ partType: 'audio', audio: { source: { sourceType: 'url', url: 4 } } }, 'StringExpected',
      `${stringError('Number 4 ')} on JsImageSource.url on JsAudioContent.source on JsContentPart.audio`],
    [{ partType: 'video', video: { source: { sourceType: 'handle', handleKind: null } } }, 'StringExpected',
      `${stringError('Null')} on JsImageSource.handleKind on JsVideoContent.source on JsContentPart.video`],
    // The meaning (the conversion).
    [{ partType: 'Image' }, 'InvalidArg',
      'Invalid content part type: "Image". Must be "text", "image", "audio", "video", or "file"'],
    [{ partType: 'image', audio: { source: url('u') } }, 'InvalidArg',
      'Content part with partType "image" must include an `image` field'],
    [{ partType: 'audio' }, 'InvalidArg', 'Content part with partType "audio" must include an `audio` field'],
    [{ partType: 'video' }, 'InvalidArg', 'Content part with partType "video" must include a `video` field'],
    [{ partType: 'file' }, 'InvalidArg', 'Content part with partType "file" must include a `file` field'],
    [image({ sourceType: 'URL' }), 'InvalidArg',
      'Invalid image source type: "URL". Must be one of: url, base64, file, providerFile, handle'],
    [{ partType: 'file', file: { source: { sourceType: 'x' }, mediaType: 'a/b' } }, 'InvalidArg',
      'Invalid file source type: "x". Must be one of: url, base64, file, providerFile, handle'],
    [{ partType: 'audio', audio: { source: { sourceType: 'handle' } } }, 'InvalidArg',
      'audio source with sourceType "handle" must include `handleId`'],
    [image({ sourceType: 'handle', handleId: 'h', handleKind: 'XYZ' }), 'InvalidArg', 'Invalid content kind: "xyz"'],
    [image({ sourceType: 'providerFile' }), 'InvalidArg',
      'image source with sourceType "providerFile" must include `provider`'],
    [image({ sourceType: 'providerFile', id: 'f' }), 'InvalidArg',
      'image source with sourceType "providerFile" must include `provider`'],
    [image({ sourceType: 'providerFile', provider: 'FOO', id: 'f' }), 'InvalidArg', 'Invalid provider: "foo"'],
    [image({ sourceType: 'providerFile', provider: 'FOO' }), 'InvalidArg', 'Invalid provider: "foo"'],
    [image({ sourceType: 'providerFile', provider: 'Gemini' }), 'InvalidArg',
      'image source with sourceType "providerFile" must include `id`'],
  ];
  for (const [part, code, message] of rows) {
    fails(() => ChatMessage.userParts([part]), code, message);
  }
  // Only the first bad part speaks, and only after the good ones before it.
  fails(() => ChatMessage.userParts([{ partType: 'text' }, { partType: 'audio' }, { partType: 'Video' }]),
    'InvalidArg', 'Content part with partType "audio" must include an `audio` field');
  fails(() => ChatMessage.userParts([{ partType: 'text' }, {}, { partType: 'Video' }]),
    'InvalidArg', 'Missing field `partType`');
  fails(() => ChatMessage.userParts(['text']), 'InvalidArg', 'Missing field `partType`');
  fails(() => ChatMessage.userParts([{ partType: 'text' }, undefined]), 'ObjectExpected',
    'Failed to get property with field `partType` on JsContentPart.partType');
});

test('every provider and content kind name is taken in any letter case', () => {
  const providers = ['openai', 'OPENAI_COMPAT', 'OpenAiCompat', 'azure', 'Anthropic', 'gemini', 'RESPONSES', 'fal'];
  for (const provider of providers) {
    assert.ok(ChatMessage.userParts([{ partType: 'image', image: { source: { sourceType: 'providerFile', provider, id: 'f' } } }]));
  }
  const kinds = ['image', 'AUDIO', 'video', 'document', 'three_d_model', 'Three-D-Model', 'threedmodel', 'cad',
    'archive', 'font', 'code', 'data', 'other'];
  for (const handleKind of kinds) {
    assert.ok(ChatMessage.userParts([{ partType: 'image', image: { source: { sourceType: 'handle', handleId: 'h', handleKind } } }]));
  }
  // Only A to Z are lower-cased; other bytes stay as given in the message.
  fails(() => ChatMessage.userParts([{ partType: 'image', image: { source: { sourceType: 'handle', handleId: 'h', handleKind: 'ÍMAGE' } } }]),
    'InvalidArg', 'Invalid content kind: "Ímage"');
});

test('message arrays: only ChatMessage instances, first failure wins', () => {
  const a = ChatMessage.user('abcdefg');
  assert.equal(countMessageTokens([]), 3);
  // The same instance twice counts twice.
  assert.equal(countMessageTokens([a, a]), 15);
  const rows = [
    ['abc', 'ArrayExpected', 'Failed to get Array length'],
    [{ length: 1, 0: a }, 'ArrayExpected', 'Failed to get Array length'],
    [[{ role: 'user', content: 'x' }], 'InvalidArg', notAMessage],
    [[new ToolCall({ id: 'i', name: 'n', arguments: {} })], 'InvalidArg', notAMessage],
    [[a, a, Object.create(ChatMessage.prototype)], 'InvalidArg', notAMessage],
    [[a, a, 'user'], 'InvalidArg', notAMessage],
    [[a, null], 'InvalidArg', notAMessage],
  ];
  for (const [value, code, message] of rows) fails(() => countMessageTokens(value), code, message);
  // The reader takes elements through the array's own element access.
  const holey = [a];
  holey[2] = a;
  fails(() => countMessageTokens(holey), 'InvalidArg', notAMessage);
});

test('conversation lists read each conversation in order', () => {
  const u = ChatMessage.user('u');
  const s = ChatMessage.system('s');
  assert.deepEqual(readConversations([]), []);
  assert.deepEqual(readConversations([[s, u], [], [u]]), [['system', 'user'], [], ['user']]);
  fails(() => readConversations({}), 'ArrayExpected', 'Failed to get Array length');
  fails(() => readConversations([[u], 'x']), 'ArrayExpected', 'Failed to get Array length');
  fails(() => readConversations([[u], [u, {}]]), 'InvalidArg', notAMessage);
});

test('a claimed length reserves nothing before the first element fails', () => {
  const huge = () => {
    const array = [];
    array.length = 2 ** 32 - 1;
    return array;
  };
  const before = process.memoryUsage().rss;
  const rows = [
    [() => countMessageTokens(huge()), notAMessage],
    [() => ChatMessage.userParts(huge()), 'Failed to get property with field `partType` on JsContentPart.partType'],
    [() => new ChatMessage({ parts: huge() }),
      'Failed to get property with field `partType` on JsContentPart.partType on ChatMessageOptions.parts'],
    [() => ChatMessage.toolResultParts('c', 'n', huge()),
      'Failed to get property with field `partType` on JsContentPart.partType'],
    [() => readConversations(huge()), 'Failed to get Array length'],
    [() => readConversations([huge()]), notAMessage],
  ];
  for (const [fn, message] of rows) {
    const started = process.hrtime.bigint();
    assert.throws(fn, { message });
    assert.ok(process.hrtime.bigint() - started < 1_000_000_000n, message);
  }
  // Room for 2^32 - 1 elements would be tens of gigabytes: even an allocation the system grants
  // lazily, or one it refuses (which fails with another message), shows above.
  assert.ok(process.memoryUsage().rss - before < 256 * 1024 * 1024);
});

test('parts become the native parts they name', () => {
  const m = ChatMessage.userParts([
    { partType: 'text' },
    { partType: 'image', image: { source: { sourceType: 'file', url: '/tmp/a.png', data: 'ignored' } } },
    { partType: 'audio', audio: { source: { sourceType: 'handle', handleId: 'h', handleKind: 'THREE-D-MODEL' }, durationSeconds: 0.1 } },
    { partType: 'video', video: { source: { sourceType: 'providerFile', provider: 'OpenAICompat', id: 'f' }, mediaType: 'video/mp4' } },
    { partType: 'file', file: { source: { sourceType: 'base64' }, mediaType: 'application/pdf', filename: 'a.pdf' } },
    { partType: 'image', image: { source: { sourceType: 'handle', handleId: 'g' } } },
  ]);
  assert.deepEqual(chatMessagesToJson([m]), [{
    role: 'user',
    content: [
      { type: 'text', text: '' },
      { type: 'image', source: { type: 'file', path: '/tmp/a.png' } },
      // 0.1 as the nearest 32-bit float.
      { type: 'audio', source: { type: 'handle', handle: { id: 'h', kind: 'three_d_model' } }, duration_seconds: Math.fround(0.1) },
      { type: 'video', source: { type: 'provider_file', provider: 'openai_compat', id: 'f' }, media_type: 'video/mp4' },
      { type: 'file', source: { type: 'base64', data: '' }, media_type: 'application/pdf', filename: 'a.pdf' },
      { type: 'image', source: { type: 'handle', handle: { id: 'g', kind: 'other' } } },
    ],
  }]);
  const media = [ChatMessage.userImageUrl('t', 'http://i', null), ChatMessage.userAudioBase64('', 'QQ==', 'audio/wav')];
  assert.deepEqual(chatMessagesToJson(media).map((j) => j.content), [
    [{ type: 'text', text: 't' }, { type: 'image', source: { type: 'url', url: 'http://i' } }],
    [{ type: 'text', text: '' }, { type: 'audio', source: { type: 'base64', data: 'QQ==' }, media_type: 'audio/wav' }],
  ]);
  const tool = ChatMessage.toolResultParts('c1', 'f', []);
  assert.deepEqual(chatMessagesToJson([tool]), [{ role: 'tool', content: [], tool_call_id: 'c1', name: 'f' }]);
});

test('tool results are written with their override, and parts read back as they were', () => {
  const parts = [
    { type: 'text', text: 'seen' },
    { type: 'image', source: { type: 'url', url: 'http://i' }, media_type: 'image/png' },
    { type: 'audio', source: { type: 'handle', handle: { id: 'h', kind: 'three_d_model', mime_type: 'x/y' } }, duration_seconds: 1.5 },
    { type: 'video', source: { type: 'provider_file', provider: 'openai_compat', id: 'f' } },
    { type: 'file', source: { type: 'file', path: '/p' }, media_type: 'application/pdf' },
  ];
  const message = (role, toolResult) => chatMessageFromJson({ role, content: 'text', tool_result: toolResult });
  const withParts = message('tool', { data: { n: 1 }, llm_override: { kind: 'parts', parts } });
  const written = {
    data: { n: 1 },
    llmOverride: {
      kind: 'parts',
      parts: [
        { partType: 'text', text: 'seen' },
        { partType: 'image', image: { source: { sourceType: 'url', url: 'http://i' }, mediaType: 'image/png' } },
        { partType: 'audio', audio: { source: { sourceType: 'handle', handleId: 'h', handleKind: 'three_d_model' }, durationSeconds: 1.5 } },
        { partType: 'video', video: { source: { sourceType: 'providerFile', provider: 'openai_compat', id: 'f' } } },
        { partType: 'file', file: { source: { sourceType: 'file', url: '/p' }, mediaType: 'application/pdf' } },
      ],
    },
  };
  assert.deepEqual(withParts.toolResult, written);
  assert.deepEqual(withParts.toolResultView, written);
  assert.deepEqual(Object.keys(withParts.toolResult.llmOverride.parts[2].audio), ['source', 'durationSeconds']);
  // A written part read back is the same part, but for what the JavaScript form has no key for.
  const back = chatMessagesToJson([ChatMessage.userParts(written.llmOverride.parts)])[0].content;
  delete parts[2].source.handle.mime_type;
  assert.deepEqual(back, parts);

  const rows = [
    [{ data: 'ok' }, { data: 'ok' }],
    [{ data: null }, { data: null }],
    [{ data: [1], llm_override: { kind: 'text', text: 't' } }, { data: [1], llmOverride: { kind: 'text', text: 't' } }],
    [{ data: 1, llm_override: { kind: 'json', value: null } }, { data: 1, llmOverride: { kind: 'json', value: null } }],
    [{ data: 1, llm_override: { kind: 'provider_raw', provider: 'anthropic', value: { a: [] } } },
      { data: 1, llmOverride: { kind: 'provider_raw', value: { a: [] }, provider: 'anthropic' } }],
  ];
  for (const [toolResult, expected] of rows) {
    const m = message('tool', toolResult);
    assert.deepEqual(m.toolResult, expected);
    assert.deepEqual(Object.keys(m.toolResult), Object.keys(expected));
    if (expected.llmOverride) assert.deepEqual(Object.keys(m.toolResult.llmOverride), Object.keys(expected.llmOverride));
    assert.deepEqual(m.toolResultView, expected);
    // Only tool messages have a view; the result itself is there whatever the role.
    const asUser = message('user', toolResult);
    assert.deepEqual(asUser.toolResult, expected);
    assert.equal(asUser.toolResultView, null);
  }
  // Without a tool result the view holds the text, or "" when there is none.
  assert.deepEqual(chatMessageFromJson({ role: 'tool', content: 'plain' }).toolResultView, { data: 'plain' });
  assert.deepEqual(chatMessageFromJson({ role: 'tool', content: { source: { type: 'url', url: 'u' } } }).toolResultView, { data: '' });
  // Each read is a new object.
  assert.notEqual(withParts.toolResult, withParts.toolResult);
});
