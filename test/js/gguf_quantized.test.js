'use strict';
// The libtorch engine on quantized GGUF files, against llama.cpp on the same files. The random
// llamas of fixtures/local_models.js are written in F32 and quantized by llama.cpp's own
// quantizer; both engines then give the logits of every position of one prompt.
//
// The two cannot agree to the last bits on a quantized file: our engine dequantises the weights
// and multiplies in f32, while llama.cpp rounds the activations too before each product (to f16
// for F16 weights, to 8-bit blocks for the quantized ones). That rounding is at most of the
// order of the weights' own (as fine for F16 and Q8_0, far finer for the 4- and 6-bit types), so
// each type's bound is its own rounding, measured on the fixture: the distance of llama.cpp's
// logits on the quantized file from its logits on the F32 file. A block read in the wrong
// layout (nibble order, a sub-block's scale or minimum, the row a block belongs to) moves the
// logits far beyond it: values swapped within each block of 256 gave an rms of 6.3 against the
// 2.5 of Q4_0's rounding.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, testAddonPath } = require('./helpers');
const { writeTinyLlamaGguf } = require('./fixtures/local_models');

const torchLibrary = path.join(root, 'build', 'vornek_torch.so');
const skip = !fs.existsSync(torchLibrary) && 'this build has no libtorch library';
const t = require(testAddonPath);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-gguf-quantized-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The tiny llama as the other tests have it (rows of 32 and 64 values: whole blocks of the
// 32-value types only), and a small one whose rows (256 and 512 values) are whole super-blocks
// of the K types.
const FIXTURES = [
  { name: 'tiny', options: { seed: 11 }, types: ['F16', 'Q8_0', 'Q4_0'] },
  {
    name: 'small',
    options: { seed: 12, hidden: 256, heads: 4, feedForward: 512 },
    types: ['F16', 'Q8_0', 'Q4_0', 'Q4_K', 'Q6_K'],
  },
];

// Byte tokens of a short text between the fixtures' control tokens (256 <|im_start|>, 257
// <|im_end|>): 24 positions.
const PROMPT = [256, ...Buffer.from('user\nquantized logits'), 257];

// The root mean square and the largest absolute value of the differences, over every position.
function distance(a, b) {
  assert.equal(a.length, b.length);
  let squares = 0;
  let largest = 0;
  let count = 0;
  for (let p = 0; p < a.length; p++) {
    assert.equal(a[p].length, b[p].length, `position ${p}`);
    for (let i = 0; i < a[p].length; i++) {
      const d = Math.abs(a[p][i] - b[p][i]);
      squares += d * d;
      largest = Math.max(largest, d);
      count++;
    }
  }
  return { rms: Math.sqrt(squares / count), max: largest };
}

const format = ({ rms, max }) => `rms ${rms.toPrecision(3)}, max ${max.toPrecision(3)}`;

for (const fixture of FIXTURES) {
  test(`the ${fixture.name} llama: our logits on each quantized file are llama.cpp's within the type's own rounding`, { skip }, (ctx) => {
    const f32File = path.join(dir, `${fixture.name}-F32.gguf`);
    writeTinyLlamaGguf(f32File, fixture.options);
    const referenceF32 = t.llamaCppPositionLogits(f32File, PROMPT);
    assert.equal(referenceF32.length, PROMPT.length);

    // On the F32 file both compute in f32 and only the order of the sums differs (and with it
    // the kernels of other CPUs): random weights carry each rounding through the layers, which
    // leaves some 1e-6 of the largest logit here (7e-6 on the small llama), far below what any
    // of the types rounds.
    const f32 = distance(t.candleEnginePositionLogits(f32File, PROMPT), referenceF32);
    const scale = Math.max(...referenceF32.flat().map(Math.abs));
    ctx.diagnostic(`F32: ours to llama.cpp ${format(f32)}; largest logit ${scale.toPrecision(3)}`);
    assert.ok(f32.max < 1e-4 * scale, `F32: ${format(f32)}, largest logit ${scale}`);

    for (const type of fixture.types) {
      const file = path.join(dir, `${fixture.name}-${type}.gguf`);
      const types = t.llamaCppQuantize(f32File, file, type);
      // Every matrix in the asked type (none fell back to another for its row width), the
      // norms left in F32.
      for (const [name, written] of Object.entries(types)) {
        assert.equal(written, name.endsWith('norm.weight') ? 'F32' : type, `${type}: ${name}`);
      }
      const reference = t.llamaCppPositionLogits(file, PROMPT);
      const rounding = distance(reference, referenceF32);
      const ours = distance(t.candleEnginePositionLogits(file, PROMPT), reference);
      ctx.diagnostic(`${type}: llama.cpp to its F32 logits ${format(rounding)}; ours to llama.cpp ${format(ours)}`);
      // The bound means something only where the type rounds well above the f32 noise.
      assert.ok(rounding.rms > 100 * f32.rms, `${type}: ${format(rounding)}`);
      assert.ok(ours.rms < rounding.rms && ours.max < rounding.max,
        `${type}: ours to llama.cpp ${format(ours)}, the type's rounding ${format(rounding)}`);
    }
  });
}
