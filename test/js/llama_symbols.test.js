'use strict';
// llama.cpp, whisper.cpp and ggml are linked statically into the addons: none of their symbols
// may be exported, or another addon of the process that brings its own llama.cpp, whisper.cpp
// or ggml would bind to ours, or ours to it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { addonPath, testAddonPath } = require('./helpers');

test('the addons export no llama.cpp, whisper.cpp, ggml or GGUF symbol', () => {
  for (const file of [addonPath, testAddonPath]) {
    const dynamic = execFileSync('nm', ['-D', '--defined-only', file], {
      encoding: 'utf8',
      maxBuffer: 64 * 1024 * 1024,
    });
    const names = dynamic.split('\n').map((line) => line.trim().split(/\s+/).pop());
    const leaked = names.filter((name) => /^(llama_|whisper_|ggml_|gguf_)/.test(name ?? ''));
    assert.deepEqual(leaked, [], `${file} exports ${leaked.slice(0, 5).join(', ')}`);
    // And both are in there, as local symbols: the check above is not met by their absence.
    const all = execFileSync('nm', ['--defined-only', file], { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
    assert.match(all, /^[0-9a-f]+ t llama_decode$/m, file);
    assert.match(all, /^[0-9a-f]+ t whisper_full_with_state$/m, file);
  }
});
