'use strict';
// The three training dataset classes: what `fromPath` accepts and how it refuses, in the order
// of its checks (options, maxSeqLen before the disk, the tokenizer, the device, then the data
// file row by row, the chat template last), for each class with its own texts.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, collectGarbage } = require('./helpers');

const { JsonlDataset, RatedJsonlDataset, PreferenceJsonlDataset } = require(addonPath);

const TOKENIZER = path.join(__dirname, '..', 'native', 'tokenizer', 'data', 'bpe_byte_level.json');
const CHATML = '{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}'
  + '{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}';
const HI = [{ role: 'user', content: 'hi' }];

// Per class: its name as messages give it, the loader's word for its files, and rows.
const CLASSES = [
  {
    cls: JsonlDataset, kind: '',
    good: { prompt: 'a', completion: 'b' },
    noContent: { prompt: 'a' },
    noContentText: 'row at {}:3 must have either `messages` or both `prompt` and `completion`',
    emptyMessages: { messages: [], prompt: 'a', completion: 'b' },
    chat: { messages: [...HI, { role: 'assistant', content: 'yo' }] },
  },
  {
    cls: RatedJsonlDataset, kind: 'rated ',
    good: { prompt: 'a', completion: 'b', label: true },
    noContent: { completion: 'b', label: true },
    noContentText: 'rated row at {}:3 must have either `prompt` or `messages`',
    emptyMessages: { messages: [], prompt: 'a', completion: 'b', label: true },
    chat: { messages: HI, completion: 'b', label: false },
  },
  {
    cls: PreferenceJsonlDataset, kind: 'preference ',
    good: { prompt: 'a', chosen: 'b', rejected: 'c' },
    noContent: { chosen: 'b', rejected: 'c' },
    noContentText: 'preference row at {}:3 must have either `prompt` or `messages`',
    emptyMessages: { messages: [], prompt: 'a', chosen: 'b', rejected: 'c' },
    chat: { messages: HI, chosen: 'b', rejected: 'c' },
  },
];

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-datasets-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeLines(dir, lines) {
  const file = path.join(dir, `data-${fs.readdirSync(dir).length}.jsonl`);
  fs.writeFileSync(file, lines.map((line) => (typeof line === 'string' ? line : JSON.stringify(line))).join('\n'));
  return file;
}

function throwsWith(fn, message, code = 'GenericFailure') {
  assert.throws(fn, (error) => {
    if (message instanceof RegExp) assert.match(error.message, message);
    else assert.equal(error.message, message);
    if (code !== null) assert.equal(error.code, code);
    return true;
  });
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const startsWith = (text) => new RegExp(`^${escape(text)}`);

for (const { cls, kind, good, noContent, noContentText, emptyMessages, chat } of CLASSES) {
  const name = cls.name;
  const loadFailed = (text) => `${name} load failed: dataset error: ${text}`;

  test(`${name}: fromPath makes an opaque instance; the options take their defaults when absent`, (t) => {
    const data = writeLines(tempDir(t), [good]);
    for (const options of [undefined, null, {}, { maxSeqLen: undefined, device: undefined }]) {
      const dataset = cls.fromPath(data, TOKENIZER, options);
      assert.ok(dataset instanceof cls);
      assert.deepEqual(Object.keys(dataset), []);
      assert.equal('fromPath' in dataset, false);
    }
    assert.ok(cls.fromPath(data, TOKENIZER, { maxSeqLen: 1, device: ' CPU ', padTokenId: 7 }) instanceof cls);
    class Mine extends cls {}
    assert.ok(Mine.fromPath(data, TOKENIZER) instanceof Mine);
    throwsWith(() => new cls(), 'Class contains no `constructor`, can not new it!', null);
    const other = cls === JsonlDataset ? RatedJsonlDataset : JsonlDataset;
    throwsWith(() => cls.fromPath.call(other, data, TOKENIZER), `Failed to initialize class \`${name}\``,
      'InvalidArg');
    const detached = cls.fromPath;
    throwsWith(() => detached(data, TOKENIZER), 'Failed to create instance of class `fromPath`', 'InvalidArg');
  });

  test(`${name}: arguments and options that do not convert throw with the field named`, (t) => {
    const data = writeLines(tempDir(t), [good]);
    throwsWith(() => cls.fromPath(5, TOKENIZER), /String/, 'StringExpected');
    throwsWith(() => cls.fromPath(data, null), /String/, 'StringExpected');
    const rows = [
      [{ chatTemplate: 5 }, 'chatTemplate', 'StringExpected'],
      [{ maxSeqLen: null }, 'maxSeqLen', 'NumberExpected'],
      [{ maxSeqLen: '8' }, 'maxSeqLen', 'NumberExpected'],
      [{ device: null }, 'device', 'StringExpected'],
      [{ padTokenId: true }, 'padTokenId', 'NumberExpected'],
    ];
    for (const [options, field, code] of rows) {
      throwsWith(() => cls.fromPath(data, TOKENIZER, options), new RegExp(` on JsJsonlDatasetOptions\\.${field}$`),
        code);
    }
  });

  test(`${name}: maxSeqLen 0, the tokenizer and the device are checked before the data file`, (t) => {
    const dir = tempDir(t);
    const missingData = path.join(dir, 'none.jsonl');
    const missingTokenizer = path.join(dir, 'none.json');
    throwsWith(() => cls.fromPath(missingData, missingTokenizer, { maxSeqLen: 0 }), `${name}.maxSeqLen must be > 0`);
    throwsWith(() => cls.fromPath(missingData, missingTokenizer, { device: 'gpu' }),
      startsWith(`failed to load tokenizer from ${missingTokenizer}: `));
    fs.writeFileSync(path.join(dir, 'bad.json'), '{"model": 1}');
    throwsWith(() => cls.fromPath(missingData, path.join(dir, 'bad.json')),
      startsWith(`failed to load tokenizer from ${path.join(dir, 'bad.json')}: `));
    const devices = [
      ['gpu', "unrecognized device gpu: expected 'cpu', 'cuda', 'cuda:N', or 'metal'"],
      [' cuda:x ', "invalid CUDA device cuda:x: expected 'cuda:N'"],
      ['cuda:', "invalid CUDA device cuda:: expected 'cuda:N'"],
      ['cuda:+', "invalid CUDA device cuda:+: expected 'cuda:N'"],
      ['cuda:-1', "invalid CUDA device cuda:-1: expected 'cuda:N'"],
      ['cuda:18446744073709551616', "invalid CUDA device cuda:18446744073709551616: expected 'cuda:N'"],
      ['CUDA', 'failed to open cuda:0: this build has no CUDA support'],
      ['cuda:+1', 'failed to open CUDA device cuda:+1: this build has no CUDA support'],
      ['metal', 'failed to open metal:0: this build has no Metal support'],
      ['metal:0', "unrecognized device metal:0: expected 'cpu', 'cuda', 'cuda:N', or 'metal'"],
    ];
    for (const [device, message] of devices) {
      throwsWith(() => cls.fromPath(missingData, TOKENIZER, { device }), message);
    }
    throwsWith(() => cls.fromPath(missingData, TOKENIZER),
      startsWith(loadFailed(`failed to read ${kind}jsonl at ${missingData}: `)));
  });

  test(`${name}: rows are checked line by line, blank lines counted`, (t) => {
    const dir = tempDir(t);
    const zero = [[], [''], ['', '  ', '\t']];
    for (const lines of zero) {
      const file = writeLines(dir, lines);
      throwsWith(() => cls.fromPath(file, TOKENIZER), loadFailed(`${kind}jsonl file at ${file} contains zero examples`));
    }
    const bad = [
      [noContent, noContentText],
      [emptyMessages, 'empty messages array at {}:3'],
    ];
    for (const [row, text] of bad) {
      const file = writeLines(dir, [good, '', row, good]);
      throwsWith(() => cls.fromPath(file, TOKENIZER), loadFailed(text.replace('{}', file)));
    }
    const unparsable = writeLines(dir, [good, ' ', '{"prompt": "a",']);
    throwsWith(() => cls.fromPath(unparsable, TOKENIZER),
      startsWith(loadFailed(`${kind}jsonl parse error at ${unparsable}:3: `)));
    // Blank lines between rows are skipped; CRLF endings are read like LF.
    const spaced = path.join(dir, 'spaced.jsonl');
    fs.writeFileSync(spaced, `\r\n${JSON.stringify(good)}\r\n\r\n${JSON.stringify(good)}\r\n`);
    assert.ok(cls.fromPath(spaced, TOKENIZER) instanceof cls);
  });

  test(`${name}: a chat template is compiled after the rows have been read`, (t) => {
    const dir = tempDir(t);
    const chats = writeLines(dir, [chat, good]);
    assert.ok(cls.fromPath(chats, TOKENIZER, { chatTemplate: CHATML }) instanceof cls);
    // Accepted without a template: the run refuses such a row when a batch first holds it.
    assert.ok(cls.fromPath(chats, TOKENIZER) instanceof cls);
    throwsWith(() => cls.fromPath(chats, TOKENIZER, { chatTemplate: '{% for m in messages %}' }),
      startsWith(loadFailed('chat_template compile failed: ')));
    const badRow = writeLines(dir, [chat, '', noContent]);
    throwsWith(() => cls.fromPath(badRow, TOKENIZER, { chatTemplate: '{% for m in messages %}' }),
      loadFailed(noContentText.replace('{}', badRow)));
  });
}

test('a rated row whose label is not a boolean does not parse', (t) => {
  const file = writeLines(tempDir(t), [{ prompt: 'a', completion: 'b', label: 'yes' }]);
  throwsWith(() => RatedJsonlDataset.fromPath(file, TOKENIZER),
    startsWith(`RatedJsonlDataset load failed: dataset error: rated jsonl parse error at ${file}:1: `));
});

test('instances that are collected release their records; the others stay usable', async (t) => {
  const file = writeLines(tempDir(t), [CLASSES[2].good]);
  const kept = PreferenceJsonlDataset.fromPath(file, TOKENIZER);
  for (let i = 0; i < 200; i++) PreferenceJsonlDataset.fromPath(file, TOKENIZER);
  await collectGarbage();
  assert.ok(kept instanceof PreferenceJsonlDataset);
  assert.ok(PreferenceJsonlDataset.fromPath(file, TOKENIZER) instanceof PreferenceJsonlDataset);
});
