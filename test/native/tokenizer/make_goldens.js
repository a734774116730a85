#!/usr/bin/env node
// Makes the tokenizer test data in data/: the corpus, the nine tokenizer.json fixtures (their
// vocabularies trained here on a text of the same kind, so that merges and pieces are real) and
// the goldens, which the npm package `tokenizers` (the files' own library) computes for every
// corpus text. Run by hand when the data must change (`node test/native/tokenizer/make_goldens.js`);
// its output is committed and the native tests read it, so the tests never need the package.
//
// Golden lines (gzip-compressed), one per corpus text: ids, offsets and the decoded text, tab-separated.
//   ids      space-separated
//   offsets  the reference's character offsets (code points), one "end" per token when it starts
//            where the previous one ended, "begin:end" otherwise
//   decoded  decode(ids, skip special tokens) as a JSON string, or "=" when equal to the text
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { Tokenizer } = require('tokenizers');

const out = path.join(__dirname, 'data');

// Deterministic pseudo-random numbers (mulberry32).
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const english = ('the of and to in is you that it he was for on are as with his they at be this ' +
  'have from or one had by word but not what all were we when your can said there use an each ' +
  'which she do how their if will up other about out many then them these so some her would make ' +
  'like him into time has look two more write go see number no way could people my than first ' +
  'water been call who oil its now find long down day did get come made may part tokenizer model ' +
  'encoding decoding running jumped quickly happiness unbelievable internationalization ' +
  "don't it's we're they've I'm you'll she'd Hello World OpenAI GPT BERT LLaMA JavaScript").split(' ');
const accented = ('café naïve façade Straße über Ærø Øresund São Paulo Tiếng Việt résumé coöperate ' +
  'Ελληνικά русский язык Ünïcödé Kraków Zürich España niño crème brûlée Ångström déjà vu ' +
  'İstanbul ΣΟΦΙΑ ǅemal ﬁnance ﬀ ² ½ Ⅻ ｆｕｌｌｗｉｄｔｈ').split(' ');
const cjk = ('日本語のテキスト 中文文本处理 한국어 텍스트 カタカナ ひらがな 東京 北京 你好世界 ' +
  '漢字 テスト 分かち書き 𠀋 𪚲 ｶﾀｶﾅ').split(' ');
const emoji = ['😀', '👍🏽', '👨‍👩‍👧‍👦', '🇫🇷', '❤️', '🤖', '🎉', '🙈🙉🙊', '✨', '🏳️‍🌈', '🧑🏿‍💻'];
const controls = ['\t', '\n', '\r\n', '\u0007', '\u001b', '\u200b', '\u00ad', '\ufeff', '\u0000',
  '\u0085', '\u2028', '\u00a0', '\u3000', '\u202f'];
const punctuation = [',', '.', '!', '?', ';', ':', "'", '"', '(', ')', '[', ']', '{', '}', '-', '—',
  '…', '«', '»', '¿', '¡', '@', '#', '$', '%', '^', '&', '*', '_', '=', '+', '<', '>', '/', '\\',
  '|', '~', '`', '§', '€', '£', '¥', '©', '®', '™'];
const specials = ['<|endoftext|>', '<|im_start|>', '<|im_end|>', '<s>', '</s>', '<unk>', '[CLS]',
  '[SEP]', '[MASK]', '<pad>'];
const snippets = ['def f(x): return x**2', 'https://example.com/path?q=1&r=2', 'user@example.org',
  'if (a && b) { c++; }', 'SELECT * FROM t WHERE id = 42;', '1,234,567.89', '2024-12-19T06:05:00Z',
  '+1 (555) 010-9999', '#hashtag @mention', 'e\u0301t\u00e9', 'a\u0308bc', '\u1100\u1161\u11a8'];

function pick(r, list) {
  return list[Math.floor(r() * list.length)];
}

function longWord(r) {
  const letters = 'abcdefghijklmnopqrstuvwxyzéü';
  const n = 40 + Math.floor(r() * 160);
  let w = '';
  for (let i = 0; i < n; i++) w += letters[Math.floor(r() * letters.length)];
  return w;
}

function number(r) {
  const k = r();
  if (k < 0.4) return String(Math.floor(r() * 1000));
  if (k < 0.7) return String(Math.floor(r() * 1e9));
  return (r() * 1000).toFixed(3);
}

// One text: a few words of mixed kinds, joined by spaces or by odd white space.
function text(r) {
  const kind = r();
  if (kind < 0.01) return '';
  if (kind < 0.02) return pick(r, [' ', '  ', '\n', '\t \t']);
  const parts = [];
  const n = 1 + Math.floor(r() * 8);
  for (let i = 0; i < n; i++) {
    const k = r();
    if (k < 0.45) parts.push(pick(r, english));
    else if (k < 0.55) parts.push(pick(r, accented));
    else if (k < 0.62) parts.push(pick(r, cjk));
    else if (k < 0.68) parts.push(pick(r, emoji));
    else if (k < 0.72) parts.push(pick(r, controls));
    else if (k < 0.80) parts.push(pick(r, punctuation));
    else if (k < 0.85) parts.push(number(r));
    else if (k < 0.88) parts.push(pick(r, specials));
    else if (k < 0.92) parts.push(pick(r, snippets));
    else if (k < 0.935) parts.push(longWord(r));
    else parts.push(pick(r, english) + pick(r, punctuation));
  }
  let s = '';
  for (let i = 0; i < parts.length; i++) {
    if (i > 0) {
      const k = r();
      s += k < 0.8 ? ' ' : k < 0.9 ? '' : pick(r, ['  ', '   ', '\n', ' \n ', '\t', '    ']);
    }
    s += parts[i];
  }
  const edge = r();
  if (edge < 0.05) s = '  ' + s;
  else if (edge < 0.1) s = s + '   ';
  return s;
}

function texts(seed, count) {
  const r = rng(seed);
  const list = [];
  for (let i = 0; i < count; i++) list.push(text(r));
  return list;
}

// A tokenizer of `parts` with a stand-in model, to run the reference's normalizer and
// pre-tokenizer over the training text.
function splitter(parts) {
  const stub = { type: 'WordLevel', vocab: { x: 0 }, unk_token: 'x' };
  return Tokenizer.fromString(JSON.stringify({
    version: '1.0', truncation: null, padding: null, added_tokens: [], normalizer: parts.normalizer ?? null,
    pre_tokenizer: parts.pre_tokenizer ?? null, post_processor: null, decoder: null, model: stub,
  }));
}

function words(parts, training) {
  const t = splitter(parts);
  const counts = new Map();
  for (const line of training) {
    let s = line;
    if (t.getNormalizer()) s = t.getNormalizer().normalizeString(s);
    const pieces = t.getPreTokenizer() ? t.getPreTokenizer().preTokenizeString(s).map((p) => p[0]) : [s];
    for (const w of pieces) if (w) counts.set(w, (counts.get(w) || 0) + 1);
  }
  return counts;
}

// Plain byte-pair training over word counts: `n` merges, each the most frequent adjacent pair
// (ties broken by the pair's text, so the result never depends on map order).
function trainMerges(wordCounts, alphabet, n, prefix = '', suffix = '') {
  const wordsList = [];
  for (const [w, c] of wordCounts) {
    const chars = [...w];
    if (!chars.every((ch) => alphabet.has(ch))) continue;
    const symbols = chars.map((ch, i) => (i > 0 ? prefix + ch : ch));
    symbols[symbols.length - 1] += suffix;
    wordsList.push({ symbols, count: c });
  }
  const merges = [];
  for (let m = 0; m < n; m++) {
    const pairs = new Map();
    for (const w of wordsList) {
      for (let i = 0; i + 1 < w.symbols.length; i++) {
        const key = w.symbols[i] + '\uffff' + w.symbols[i + 1];
        pairs.set(key, (pairs.get(key) || 0) + w.count);
      }
    }
    let best = null;
    let bestCount = 1;
    for (const [k, c] of pairs) if (c > bestCount || (c === bestCount && best !== null && k < best)) best = k, bestCount = c;
    if (best === null) break;
    const [a, b] = best.split('\uffff');
    merges.push([a, b]);
    const joined = a + (prefix && b.startsWith(prefix) ? b.slice(prefix.length) : b);
    for (const w of wordsList) {
      const next = [];
      for (let i = 0; i < w.symbols.length; i++) {
        if (i + 1 < w.symbols.length && w.symbols[i] === a && w.symbols[i + 1] === b) next.push(joined), i++;
        else next.push(w.symbols[i]);
      }
      w.symbols = next;
    }
  }
  return merges;
}

function added(id, content, special, extra = {}) {
  return { id, content, single_word: false, lstrip: false, rstrip: false, normalized: !special, special, ...extra };
}

function tokenizerJson(parts) {
  return {
    version: '1.0', truncation: parts.truncation ?? null, padding: parts.padding ?? null,
    added_tokens: parts.added_tokens ?? [], normalizer: parts.normalizer ?? null,
    pre_tokenizer: parts.pre_tokenizer ?? null, post_processor: parts.post_processor ?? null,
    decoder: parts.decoder ?? null, model: parts.model,
  };
}

const training = texts(7, 3000);

// 1. Byte-level BPE, as Qwen2's files have it: NFC, the split pattern, bytes as characters.
function byteLevelBpe() {
  const qwenPattern = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
  const parts = {
    normalizer: { type: 'NFC' },
    pre_tokenizer: { type: 'Sequence', pretokenizers: [
      { type: 'Split', pattern: { Regex: qwenPattern }, behavior: 'Isolated', invert: false },
      { type: 'ByteLevel', add_prefix_space: false, trim_offsets: false, use_regex: false }] },
  };
  const alphabet = require('tokenizers').byteLevelAlphabet();
  // The GPT-2 order: the byte values' own order.
  const order = [];
  for (let b = 0; b < 256; b++) order.push(b);
  const charOf = (b) => {
    const visible = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    if (visible) return String.fromCodePoint(b);
    let k = 0;
    for (let x = 0; x < b; x++) if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174)) k++;
    return String.fromCodePoint(256 + k);
  };
  const vocab = {};
  order.forEach((b) => (vocab[charOf(b)] = b));
  if (Object.keys(vocab).length !== alphabet.length) throw new Error('byte alphabet mismatch');
  const merges = trainMerges(words(parts, training), new Set(Object.keys(vocab)), 1500);
  for (const [a, b] of merges) if (!(a + b in vocab)) vocab[a + b] = Object.keys(vocab).length;
  const n = Object.keys(vocab).length;
  return tokenizerJson({
    ...parts,
    added_tokens: [added(n, '<|endoftext|>', true), added(n + 1, '<|im_start|>', true), added(n + 2, '<|im_end|>', true)],
    post_processor: { type: 'ByteLevel', add_prefix_space: false, trim_offsets: false, use_regex: false },
    decoder: { type: 'ByteLevel', add_prefix_space: false, trim_offsets: false, use_regex: false },
    model: { type: 'BPE', dropout: null, unk_token: null, continuing_subword_prefix: '', end_of_word_suffix: '',
      fuse_unk: false, byte_fallback: false, ignore_merges: false, vocab, merges: merges.map(([a, b]) => a + ' ' + b) },
  });
}

// 2. GPT-2/RoBERTa style on the same vocabulary: the ByteLevel pre-tokenizer's own pattern with
// a prefix space, offsets trimmed of spaces, "<s> … </s>" around; merges in the ["a", "b"] form.
function robertaBpe(base) {
  const model = { ...base.model, merges: base.model.merges.map((m) => m.split(' ')) };
  const vocab = { ...model.vocab };
  const n = Object.keys(vocab).length;
  model.vocab = vocab;
  return tokenizerJson({
    added_tokens: [added(n, '<s>', true), added(n + 1, '</s>', true), added(n + 2, '<mask>', true, { lstrip: true })],
    pre_tokenizer: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
    post_processor: { type: 'RobertaProcessing', sep: ['</s>', n + 1], cls: ['<s>', n], trim_offsets: true, add_prefix_space: true },
    decoder: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
    model,
  });
}

// 3. SentencePiece-style BPE with byte fallback, as Llama and Mistral files have it.
function sentencePieceBpe() {
  const parts = {
    normalizer: { type: 'Sequence', normalizers: [{ type: 'Prepend', prepend: '▁' },
      { type: 'Replace', pattern: { String: ' ' }, content: '▁' }] },
  };
  const t = splitter(parts);
  const counts = new Map();
  const charCounts = new Map();
  for (const line of training) {
    const s = t.getNormalizer().normalizeString(line);
    for (const ch of s) charCounts.set(ch, (charCounts.get(ch) || 0) + 1);
    for (const w of s.split(/(?=▁)/u)) if (w) counts.set(w, (counts.get(w) || 0) + 1);
  }
  const vocab = { '<unk>': 0, '<s>': 1, '</s>': 2 };
  for (let b = 0; b < 256; b++) vocab['<0x' + b.toString(16).toUpperCase().padStart(2, '0') + '>'] = 3 + b;
  const chars = [...charCounts].filter(([ch, c]) => c >= 20 && ch.codePointAt(0) < 0x3000).map(([ch]) => ch).sort();
  for (const ch of chars) if (!(ch in vocab)) vocab[ch] = Object.keys(vocab).length;
  const merges = trainMerges(counts, new Set(chars), 1000);
  for (const [a, b] of merges) if (!(a + b in vocab)) vocab[a + b] = Object.keys(vocab).length;
  return tokenizerJson({
    ...parts,
    added_tokens: [added(0, '<unk>', true), added(1, '<s>', true), added(2, '</s>', true)],
    post_processor: { type: 'TemplateProcessing', single: [{ SpecialToken: { id: '<s>', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } }],
      pair: [{ SpecialToken: { id: '<s>', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '<s>', type_id: 1 } }, { Sequence: { id: 'B', type_id: 1 } }],
      special_tokens: { '<s>': { id: '<s>', ids: [1], tokens: ['<s>'] } } },
    decoder: { type: 'Sequence', decoders: [{ type: 'Replace', pattern: { String: '▁' }, content: ' ' },
      { type: 'ByteFallback' }, { type: 'Fuse' }, { type: 'Strip', content: ' ', start: 1, stop: 0 }] },
    model: { type: 'BPE', dropout: null, unk_token: '<unk>', continuing_subword_prefix: null, end_of_word_suffix: null,
      fuse_unk: true, byte_fallback: true, ignore_merges: false, vocab, merges: merges.map(([a, b]) => a + ' ' + b) },
  });
}

// 4. WordPiece, as BERT's files have it, with the file's truncation.
function wordPiece() {
  const parts = {
    normalizer: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true },
    pre_tokenizer: { type: 'BertPreTokenizer' },
  };
  const counts = words(parts, training);
  const vocab = { '[PAD]': 0, '[UNK]': 1, '[CLS]': 2, '[SEP]': 3, '[MASK]': 4 };
  const add = (t) => { if (!(t in vocab)) vocab[t] = Object.keys(vocab).length; };
  const charCounts = new Map();
  for (const [w, c] of counts) for (const ch of w) charCounts.set(ch, (charCounts.get(ch) || 0) + c);
  const chars = [...charCounts].filter(([, c]) => c >= 3).map(([ch]) => ch).sort();
  for (const ch of chars) add(ch);
  for (const ch of chars) add('##' + ch);
  const frequent = [...counts].filter(([w]) => [...w].length > 1).sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
  for (const [w] of frequent.slice(0, 400)) add(w);
  const subwords = new Map();
  for (const [w, c] of counts) {
    const cs = [...w];
    for (let i = 1; i < cs.length; i++) for (let len = 2; len <= 4 && i + len <= cs.length; len++) {
      const s = '##' + cs.slice(i, i + len).join('');
      subwords.set(s, (subwords.get(s) || 0) + c);
    }
  }
  for (const [s] of [...subwords].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).slice(0, 600)) add(s);
  return tokenizerJson({
    ...parts,
    truncation: { direction: 'Right', max_length: 48, strategy: 'LongestFirst', stride: 0 },
    added_tokens: ['[PAD]', '[UNK]', '[CLS]', '[SEP]', '[MASK]'].map((t, i) => added(i, t, true)),
    post_processor: { type: 'BertProcessing', sep: ['[SEP]', 3], cls: ['[CLS]', 2] },
    decoder: { type: 'WordPiece', prefix: '##', cleanup: true },
    model: { type: 'WordPiece', unk_token: '[UNK]', continuing_subword_prefix: '##', max_input_chars_per_word: 100, vocab },
  });
}

// 5. Unigram with the Metaspace pre-tokenizer, as SentencePiece unigram files have it (with
// NFKC in place of their precompiled normalizer).
function unigram() {
  const parts = {
    normalizer: { type: 'Sequence', normalizers: [{ type: 'NFKC' }, { type: 'Replace', pattern: { Regex: ' {2,}' }, content: ' ' }] },
    pre_tokenizer: { type: 'Metaspace', replacement: '▁', prepend_scheme: 'always', split: true },
  };
  const counts = words(parts, training);
  const pieceCounts = new Map();
  for (const [w, c] of counts) {
    const cs = [...w];
    for (let i = 0; i < cs.length; i++) for (let len = 1; len <= 6 && i + len <= cs.length; len++) {
      const s = cs.slice(i, i + len).join('');
      pieceCounts.set(s, (pieceCounts.get(s) || 0) + c * len);
    }
  }
  const chosen = [...pieceCounts].filter(([s, c]) => [...s].length === 1 ? c >= 3 : c >= 12)
    .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).slice(0, 2500);
  const total = chosen.reduce((n, [, c]) => n + c, 0);
  const vocab = [['<unk>', 0], ['</s>', 0], ['<pad>', 0]];
  for (const [s, c] of chosen) vocab.push([s, Math.round(Math.log(c / total) * 1e4) / 1e4]);
  return tokenizerJson({
    ...parts,
    added_tokens: [added(0, '<unk>', true), added(1, '</s>', true), added(2, '<pad>', true)],
    post_processor: { type: 'TemplateProcessing', single: [{ Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } }],
      pair: [{ Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } }, { Sequence: { id: 'B', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } }],
      special_tokens: { '</s>': { id: '</s>', ids: [1], tokens: ['</s>'] } } },
    decoder: { type: 'Metaspace', replacement: '▁', prepend_scheme: 'always', split: true },
    model: { type: 'Unigram', unk_id: 0, vocab, byte_fallback: false },
  });
}

// 6. The remaining components on one BPE with an end-of-word suffix: decomposition, accents
// stripped, lower-casing, trimming, a regex replace; words, punctuation runs, single digits and
// splits by a string and by a look-behind; offsets trimmed and a template with type ids; the
// suffix decoder.
function components() {
  const parts = {
    normalizer: { type: 'Sequence', normalizers: [{ type: 'NFKD' }, { type: 'StripAccents' }, { type: 'Lowercase' },
      { type: 'Strip', strip_left: true, strip_right: true }, { type: 'Replace', pattern: { Regex: '\\s+' }, content: ' ' }] },
    pre_tokenizer: { type: 'Sequence', pretokenizers: [{ type: 'Whitespace' }, { type: 'Punctuation', behavior: 'Contiguous' },
      { type: 'Digits', individual_digits: true }, { type: 'Split', pattern: { String: 'th' }, behavior: 'MergedWithPrevious', invert: false },
      { type: 'Split', pattern: { Regex: '(?<=[aeiou])(?=[^aeiou])' }, behavior: 'Removed', invert: false }] },
  };
  const counts = words(parts, training);
  const charCounts = new Map();
  for (const [w, c] of counts) for (const ch of w) charCounts.set(ch, (charCounts.get(ch) || 0) + c);
  const chars = [...charCounts].filter(([, c]) => c >= 5).map(([ch]) => ch).sort();
  const vocab = { '[UNK]': 0, '[CLS]': 1, '[SEP]': 2 };
  for (const ch of chars) for (const t of [ch, ch + '</w>']) if (!(t in vocab)) vocab[t] = Object.keys(vocab).length;
  const merges = trainMerges(counts, new Set(chars), 600, '', '</w>');
  for (const [a, b] of merges) if (!(a + b in vocab)) vocab[a + b] = Object.keys(vocab).length;
  return tokenizerJson({
    ...parts,
    added_tokens: [added(0, '[UNK]', true), added(1, '[CLS]', true), added(2, '[SEP]', true)],
    post_processor: { type: 'Sequence', processors: [{ type: 'ByteLevel', add_prefix_space: false, trim_offsets: true, use_regex: false },
      { type: 'TemplateProcessing', single: [{ SpecialToken: { id: '[CLS]', type_id: 0 } }, { Sequence: { id: 'A', type_id: 1 } }, { SpecialToken: { id: '[SEP]', type_id: 1 } }],
        pair: [{ Sequence: { id: 'A', type_id: 0 } }, { Sequence: { id: 'B', type_id: 1 } }],
        special_tokens: { '[CLS]': { id: '[CLS]', ids: [1], tokens: ['[CLS]'] }, '[SEP]': { id: '[SEP]', ids: [2], tokens: ['[SEP]'] } } }] },
    decoder: { type: 'BPEDecoder', suffix: '</w>' },
    model: { type: 'BPE', dropout: null, unk_token: '[UNK]', continuing_subword_prefix: null, end_of_word_suffix: '</w>',
      fuse_unk: false, byte_fallback: false, ignore_merges: false, vocab, merges: merges.map(([a, b]) => a + ' ' + b) },
  });
}

// 7-9. Variants of the fixtures above for the options they leave off, over the first 500 texts:
// BPE without byte fallback (runs of unknown characters unfused) and with whole-word look-up
// first; Unigram with byte fallback and the Metaspace that prefixes only the text's start and
// does not split; BPE with a continuation prefix on the pieces inside a word.
function bpeUnknown(base) {
  const json = structuredClone(base);
  Object.assign(json.model, { byte_fallback: false, fuse_unk: false, ignore_merges: true });
  json.decoder = { type: 'Sequence', decoders: [{ type: 'Replace', pattern: { String: '▁' }, content: ' ' }, { type: 'Fuse' }, { type: 'Strip', content: ' ', start: 1, stop: 0 }] };
  return json;
}

function unigramByteFallback(base) {
  const json = structuredClone(base);
  for (let b = 0; b < 256; b++) json.model.vocab.push(['<0x' + b.toString(16).toUpperCase().padStart(2, '0') + '>', -30]);
  json.model.byte_fallback = true;
  json.pre_tokenizer = { type: 'Metaspace', replacement: '▁', prepend_scheme: 'first', split: false };
  json.decoder = { type: 'Sequence', decoders: [{ type: 'Metaspace', replacement: '▁', prepend_scheme: 'first', split: false }, { type: 'ByteFallback' }, { type: 'Fuse' }] };
  return json;
}

function bpePrefix() {
  const parts = {
    normalizer: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: false, strip_accents: false, lowercase: false },
    pre_tokenizer: { type: 'BertPreTokenizer' },
  };
  const counts = words(parts, training);
  const charCounts = new Map();
  for (const [w, c] of counts) for (const ch of w) charCounts.set(ch, (charCounts.get(ch) || 0) + c);
  const chars = [...charCounts].filter(([, c]) => c >= 5).map(([ch]) => ch).sort();
  const vocab = { '<unk>': 0, '<cls>': 1 };
  for (const ch of chars) for (const t of [ch, '##' + ch]) if (!(t in vocab)) vocab[t] = Object.keys(vocab).length;
  const merges = trainMerges(counts, new Set(chars), 600, '##');
  for (const [a, b] of merges) {
    const joined = a + b.slice(2);
    if (!(joined in vocab)) vocab[joined] = Object.keys(vocab).length;
  }
  return tokenizerJson({
    ...parts,
    added_tokens: [added(0, '<unk>', true), added(1, '<cls>', true)],
    post_processor: { type: 'TemplateProcessing', single: [{ Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '<cls>', type_id: 2 } }],
      pair: [{ Sequence: { id: 'A', type_id: 0 } }, { Sequence: { id: 'B', type_id: 1 } }],
      special_tokens: { '<cls>': { id: '<cls>', ids: [1], tokens: ['<cls>'] } } },
    decoder: { type: 'WordPiece', prefix: '##', cleanup: false },
    model: { type: 'BPE', dropout: null, unk_token: '<unk>', continuing_subword_prefix: '##', end_of_word_suffix: null,
      fuse_unk: true, byte_fallback: false, ignore_merges: false, vocab, merges: merges.map(([a, b]) => [a, b]) },
  });
}

function offsetsText(offsets) {
  let prev = 0;
  return offsets.map(([b, e]) => {
    const s = b === prev ? String(e) : `${b}:${e}`;
    prev = e;
    return s;
  }).join(' ');
}

async function golden(name, json, corpus, count = corpus.length) {
  const text = JSON.stringify(json);
  fs.writeFileSync(path.join(out, `${name}.json`), text);
  const t = Tokenizer.fromString(text);
  const lines = [];
  for (const s of corpus.slice(0, count)) {
    const e = await t.encode(s);
    const ids = e.getIds();
    const decoded = await t.decode(ids, true);
    lines.push([ids.join(' '), offsetsText(e.getOffsets()), decoded === s ? '=' : JSON.stringify(decoded)].join('\t'));
  }
  // Compressed: the goldens are most of the data, and only the tests read them.
  fs.writeFileSync(path.join(out, `${name}.golden.gz`), zlib.gzipSync(lines.join('\n') + '\n', { level: 9 }));
}

async function main() {
  fs.mkdirSync(out, { recursive: true });
  const corpus = texts(1, 2000);
  fs.writeFileSync(path.join(out, 'corpus.jsonl'), corpus.map((s) => JSON.stringify(s)).join('\n') + '\n');
  const bpe = byteLevelBpe();
  await golden('bpe_byte_level', bpe, corpus);
  await golden('bpe_roberta', robertaBpe(bpe), corpus);
  const fallback = sentencePieceBpe();
  await golden('bpe_byte_fallback', fallback, corpus);
  await golden('wordpiece', wordPiece(), corpus);
  const uni = unigram();
  await golden('unigram', uni, corpus);
  await golden('components', components(), corpus);
  await golden('bpe_unknown', bpeUnknown(fallback), corpus, 500);
  await golden('unigram_byte_fallback', unigramByteFallback(uni), corpus, 500);
  await golden('bpe_prefix', bpePrefix(), corpus, 500);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
