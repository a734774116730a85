'use strict';
// Token estimates and counters, the chat window kept under a budget, and the content-reference
// tool inputs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const {
  ChatMessage, ChatWindow, TokenCounter, EstimateCounter, TiktokenCounter, estimateTokens, countMessageTokens,
  imageInput, audioInput, videoInput, fileInput, threeDInput, cadInput, JsContentKind,
} = t;
const o200k = require('gpt-tokenizer/encoding/o200k_base');
const cl100k = require('gpt-tokenizer/encoding/cl100k_base');

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

const stringError = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;
const numberError = (type, native) => `Failed to convert napi value ${type} into rust type \`${native}\``;
const notAMessage = 'Failed to recover `JsChatMessage` type from napi value';
const image = () => ChatMessage.userParts([{ partType: 'image', image: { source: { sourceType: 'url', url: 'u' } } }]);

test('the estimates divide UTF-8 bytes by 3.5, rounding up', () => {
  const rows = [['', 0], ['1234567', 2], ['12345678', 3], ['€', 1], ['é'.repeat(7), 4]];
  for (const [text, expected] of rows) assert.equal(estimateTokens(text), expected, text);
  assert.equal(estimateTokens('12345678', 5), 3);
  assert.equal(estimateTokens('12345678', null), 3);
  assert.equal(countMessageTokens([]), 3);
  assert.equal(countMessageTokens([ChatMessage.user('0123456789')]), 10);
  assert.equal(countMessageTokens([image()]), 7);
  assert.equal(countMessageTokens([ChatMessage.user('x')], 99), 8);
  fails(() => estimateTokens(5), 'StringExpected', stringError('Number 5 '));
  fails(() => estimateTokens('x', 'big'), 'NumberExpected', numberError('String', 'u32'));
  fails(() => countMessageTokens([], {}), 'NumberExpected', numberError('Object', 'u32'));
  // The messages are read before the second argument.
  fails(() => countMessageTokens([{}], 'big'), 'InvalidArg', notAMessage);
});

test('EstimateCounter counts with its own ratio and context size', () => {
  assert.equal(new EstimateCounter().contextSize(), 128000);
  assert.equal(new EstimateCounter(null).contextSize(), 128000);
  assert.equal(new EstimateCounter(4096).contextSize(), 4096);
  const ratio4 = EstimateCounter.withRatio(1000, 4);
  assert.ok(ratio4 instanceof EstimateCounter);
  assert.equal(ratio4.contextSize(), 1000);
  assert.equal(ratio4.countTokens('123456789'), 3);
  assert.equal(ratio4.countMessageTokens([ChatMessage.user('123456789')]), 10);
  assert.equal(ratio4.remainingTokens([ChatMessage.user('123456789')]), 990);

  const small = new EstimateCounter(10);
  const ten = ChatMessage.user('0123456789');
  assert.equal(small.countMessageTokens([ten, ten]), 17);
  assert.equal(small.remainingTokens([ten, ten]), 0);
  assert.equal(small.remainingTokens([]), 7);
  // The ratio is not judged: zero makes every text the largest count, seen in its low 32 bits.
  assert.equal(EstimateCounter.withRatio(10, 0).countTokens('x'), 4294967295);

  class Mine extends EstimateCounter {}
  assert.ok(Mine.withRatio(5, 1) instanceof Mine);

  const rows = [
    [() => new EstimateCounter('10'), 'NumberExpected', numberError('String', 'u32')],
    [() => EstimateCounter.withRatio(10), 'NumberExpected', numberError('Undefined', 'f64')],
    [() => EstimateCounter.withRatio(null, 4), 'NumberExpected', numberError('Null', 'u32')],
    [() => small.countTokens(null), 'StringExpected', stringError('Null')],
    [() => small.countMessageTokens('x'), 'ArrayExpected', 'Failed to get Array length'],
    [() => small.remainingTokens([ten, {}]), 'InvalidArg', notAMessage],
  ];
  for (const [fn, code, message] of rows) fails(fn, code, message);
});

test('TokenCounter refuses every member a subclass leaves alone, after reading its argument', () => {
  const base = new TokenCounter();
  const rows = [
    [() => base.contextSize(), 'GenericFailure', 'subclass must override contextSize()'],
    [() => base.countTokens('x'), 'GenericFailure', 'subclass must override countTokens()'],
    [() => base.countMessageTokens([]), 'GenericFailure', 'subclass must override countMessageTokens()'],
    [() => base.remainingTokens([ChatMessage.user('x')]), 'GenericFailure', 'subclass must override remainingTokens()'],
    [() => base.countTokens(5), 'StringExpected', stringError('Number 5 ')],
    [() => base.countMessageTokens([{}]), 'InvalidArg', notAMessage],
    [() => base.remainingTokens(1), 'ArrayExpected', 'Failed to get Array length'],
  ];
  for (const [fn, code, message] of rows) fails(fn, code, message);
  assert.throws(() => base.contextSize(), (e) => e.constructor === Error);
  // A receiver of another class never reaches the member.
  assert.throws(() => TokenCounter.prototype.countTokens.call(new EstimateCounter(), 'x'),
    { name: 'TypeError', message: 'Illegal invocation' });

  class Words extends TokenCounter {
    countTokens(text) {
      return text.split(' ').length;
    }
  }
  const words = new Words();
  assert.equal(words.countTokens('a b c'), 3);
  fails(() => words.contextSize(), 'GenericFailure', 'subclass must override contextSize()');
  assert.ok(!(new EstimateCounter() instanceof TokenCounter));
});

test('TiktokenCounter counts as the published encodings do', () => {
  assert.throws(() => new TiktokenCounter(), { message: 'Class contains no `constructor`, can not new it!' });
  const gpt4o = TiktokenCounter.forModel('gpt-4o');
  const gpt4 = TiktokenCounter.forModel('gpt-4');
  assert.ok(gpt4o instanceof TiktokenCounter);
  const corpus = [
    '', 'hello world', 'Hello, World! 123', '  spaces   and\ttabs\n\nnew lines',
    'ünïcödé text – “quotes” and emoji 👍🏽', '中文和日本語のテキスト', 'def f(x):\n    return x ** 2\n',
  ];
  for (const text of corpus) {
    assert.equal(gpt4o.countTokens(text), o200k.encode(text, { allowedSpecial: 'all' }).length, text);
    assert.equal(gpt4.countTokens(text), cl100k.encode(text, { allowedSpecial: 'all' }).length, text);
  }
  assert.equal(gpt4o.countTokens('<|endoftext|>'), o200k.encode('<|endoftext|>', { allowedSpecial: 'all' }).length);
  assert.equal(gpt4o.countTokens('<|endoftext|>'), 1);
  // Anywhere in the text (the peer splits one that follows other text into its characters).
  assert.equal(gpt4o.countTokens('a<|endoftext|>b'), 3);
  assert.equal(gpt4.countTokens('x<|im_start|>y'), 3);
  assert.equal(gpt4o.contextSize(), 128000);

  // Per message: the role, 3 of overhead and the text; 3 more for the reply.
  const messages = [ChatMessage.system('Be brief.'), ChatMessage.user('hello world')];
  const expected = 3 + messages.reduce((sum, m) => sum + o200k.encode(m.role).length + 3 + o200k.encode(m.content).length, 0);
  assert.equal(gpt4o.countMessageTokens(messages), expected);
  assert.equal(gpt4o.countMessageTokens([]), 3);
  assert.equal(gpt4o.remainingTokens(messages), 128000 - expected);

  class Mine extends TiktokenCounter {}
  assert.ok(Mine.forModel('gpt-4o-mini') instanceof Mine);

  assert.throws(() => TiktokenCounter.forModel('llama-3'), (error) => {
    assert.ok(error instanceof t.UnsupportedError);
    assert.equal(error.message,
      'unsupported: Unknown model for token counting: llama-3: No tokenizer found for model llama-3');
    assert.ok(error.message.endsWith('llama-3'));
    return true;
  });
  fails(() => TiktokenCounter.forModel(4), 'StringExpected', stringError('Number 4 '));
  fails(() => gpt4o.countMessageTokens([{}]), 'InvalidArg', notAMessage);
});

test('ChatWindow keeps its messages under the budget', () => {
  const fresh = new ChatWindow(100);
  assert.deepEqual([fresh.length, fresh.tokenCount(), fresh.remainingTokens()], [0, 3, 97]);
  assert.equal(new ChatWindow(2).remainingTokens(), 0);

  // Two messages of 7 bytes cost 6 each: the second alone stays, at 9.
  const window = new ChatWindow(10);
  window.add(ChatMessage.user('1234567'));
  window.add(ChatMessage.assistant('abcdefg'));
  assert.equal(window.length, 1);
  assert.equal(window.tokenCount(), 9);
  assert.equal(window.remainingTokens(), 1);
  assert.deepEqual(window.messages().map((m) => [m.role, m.content]), [['assistant', 'abcdefg']]);

  const rows = [
    [image(), 4],
    [ChatMessage.userParts([{ partType: 'text', text: 'ab' }, { partType: 'text', text: 'cd' }]), 6],
    [ChatMessage.user('é'.repeat(7)), 8],
  ];
  for (const [message, cost] of rows) {
    const one = new ChatWindow(1000);
    one.add(message);
    assert.equal(one.tokenCount(), 3 + cost);
  }

  // System messages are never dropped, even over budget; the budget 0 drops everything else.
  const strict = new ChatWindow(0);
  strict.add(ChatMessage.system('s'.repeat(70)));
  strict.add(ChatMessage.user('hi'));
  strict.add(ChatMessage.system('t'));
  assert.deepEqual(strict.messages().map((m) => m.content), ['s'.repeat(70), 't']);
  assert.equal(strict.remainingTokens(), 0);

  // The oldest non-system messages go first; the order of the rest stays.
  const many = new ChatWindow(30);
  for (const m of [ChatMessage.system('s'), ChatMessage.user('a'), ChatMessage.assistant('b'), ChatMessage.user('c')]) many.add(m);
  many.add(ChatMessage.user('x'.repeat(35)));
  assert.deepEqual(many.messages().map((m) => m.content), ['s', 'c', 'x'.repeat(35)]);

  many.clear();
  assert.deepEqual([many.length, many.tokenCount(), many.remainingTokens()], [0, 3, 27]);
});

test('ChatWindow keeps copies and hands out copies', () => {
  const window = new ChatWindow(1000);
  const added = ChatMessage.user('one');
  window.add(added);
  window.add(added);
  const first = window.messages();
  const second = window.messages();
  assert.equal(first.length, 2);
  assert.ok(first[0] instanceof ChatMessage);
  assert.notEqual(first[0], second[0]);
  assert.notEqual(first[0], added);
  assert.equal(first[1].content, 'one');
  // What the window gives back counts as a message again.
  assert.equal(countMessageTokens(first), 3 + 4 + 1 + 4 + 1);

  fails(() => window.add({ role: 'user', content: 'x' }), 'InvalidArg', notAMessage);
  fails(() => window.add(), 'InvalidArg', notAMessage);
  assert.equal(window.length, 2);
  fails(() => new ChatWindow('10'), 'NumberExpected', numberError('String', 'u32'));
  fails(() => new ChatWindow(), 'NumberExpected', numberError('Undefined', 'u32'));
  assert.throws(() => ChatWindow.prototype.tokenCount.call(added), { name: 'TypeError', message: 'Illegal invocation' });
  fails(() => ChatWindow.prototype.length, 'InvalidArg',
    'Failed to unwrap exclusive reference of `JsChatWindow` type from napi value');
  assert.throws(() => { window.length = 5; }, TypeError);
});

test('content inputs build a schema of one content reference', () => {
  const rows = [
    [imageInput, 'image'], [audioInput, 'audio'], [videoInput, 'video'], [fileInput, 'document'],
    [threeDInput, 'three_d_model'], [cadInput, 'cad'],
  ];
  for (const [fn, kind] of rows) {
    const schema = fn('picture', 'The picture to use');
    assert.deepEqual(schema, {
      properties: { picture: { description: 'The picture to use', type: 'string', 'x-vornek-content-ref': { kind } } },
      required: ['picture'],
      type: 'object',
    });
    assert.deepEqual(Object.keys(schema), ['properties', 'required', 'type']);
    assert.deepEqual(Object.keys(schema.properties.picture), ['description', 'type', 'x-vornek-content-ref']);
    const again = fn('picture', 'The picture to use');
    assert.notEqual(again, schema);
    assert.deepEqual(again, schema);
  }
  assert.deepEqual(imageInput('', ''), {
    properties: { '': { description: '', type: 'string', 'x-vornek-content-ref': { kind: 'image' } } },
    required: [''],
    type: 'object',
  });
  fails(() => imageInput('x'), 'StringExpected', stringError('Undefined'));
  fails(() => cadInput(1, 'd'), 'StringExpected', stringError('Number 1 '));
  assert.deepEqual([cadInput, fileInput, audioInput, imageInput, videoInput, threeDInput].map((f) => f.name),
    ['cadInput', 'fileInput', 'audioInput', 'imageInput', 'videoInput', 'threeDInput']);

  const kinds = ['Image', 'Audio', 'Video', 'Document', 'ThreeDModel', 'Cad', 'Archive', 'Font', 'Code', 'Data', 'Other'];
  assert.deepEqual(Object.keys(JsContentKind), []);
  assert.deepEqual(Object.getOwnPropertyNames(JsContentKind), kinds);
  assert.deepEqual(kinds.map((k) => JsContentKind[k]),
    ['image', 'audio', 'video', 'document', 'three_d_model', 'cad', 'archive', 'font', 'code', 'data', 'other']);
  assert.throws(() => { JsContentKind.Image = 'x'; }, TypeError);
  assert.equal(JsContentKind.Image, 'image');
});
