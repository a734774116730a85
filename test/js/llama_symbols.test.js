'use strict';
// llama.cpp and ggml are linked statically into the addons: none of their symbols may be
// exported, or another addon of the process that brings its own llama.cpp (or whisper.cpp's
// ggml) would bind to ours, or ours to it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { addonPath, testAddonPath } = require('./helpers');

test('the addons export no llama.cpp, ggml or GGUF symbol', () => {
  for (const file of [addonPath, testAddonPath]) {
    const dynamic = execFileSync('nm', ['-D', '--defined-only', file], {
      encoding: 'utf8',
      maxBuffer: 64 * 1024 * 1024,
    });
    const names = dynamic.split('\n').map((line) => line.trim().split(/\s+/).pop());
    const leaked = names.filter((name) => /^(llama_|ggml_|gguf_)/.test(name ?? ''));
    assert.deepEqual(leaked, [], `${file} exports ${leaked.slice(0, 5).join(', ')}`);
    // And llama.cpp is in there, as local symbols: the check above is not met by its absence.
    const all = execFileSync('nm', ['--defined-only', file], { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
    assert.match(all, /^[0-9a-f]+ t llama_decode$/m, file);
  }
});
