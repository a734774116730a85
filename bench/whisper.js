'use strict';
// whisper.cpp transcription through WhisperCppProvider against the plainest whisper_full call on
// the same file and model: a random whisper model of the tiny model's shape (state 384, 4
// layers, 6 heads, 16-bit weights, about 60 MB) written by fixtures/local_models.js into a
// temporary model cache, and a 30 s WAV (a tone under noise, 16 kHz mono). Each round, in turn:
// - `transcribe` on the loaded provider (wall time of the call: the file read and WAV decoding,
//   the hops to and from the blocking thread, a fresh whisper state, the run, the segments);
// - bench/whisper_full.cpp, a separate process that loads the model and times whisper_full alone
//   with the same parameters and whisper's default thread count.
// Prints the real-time factor (seconds of work per second of audio) of each per round and as
// medians, and the ratio baseline / ours (1 means no cost of our own).
//
// Run by hand:
//   cmake -S . -B build -DVORNEK_BENCH=ON && cmake --build build --target vornek whisper_full_bench
//   taskset -c 2-5 node bench/whisper.js [rounds=5]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { root, addonPath } = require('../test/js/helpers');
const { writeTinyWhisperModel, writeWav } = require('../test/js/fixtures/local_models');
const { uniformStream } = require('../test/js/seeded_random');

const rounds = Number(process.argv[2] ?? 5);
const baseline = process.env.VORNEK_WHISPER_BENCH ?? path.join(root, 'build', 'bench', 'whisper_full_bench');
const { WhisperCppProvider } = require(addonPath);

const kSeconds = 30;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-whisper-bench-'));
  try {
    const model = writeTinyWhisperModel(top, 'tiny', { state: 384, layers: 4, heads: 6 });
    const noise = uniformStream(7);
    const wav = writeWav(path.join(top, 'speech.wav'), {
      samples: Array.from({ length: 16000 * kSeconds },
        (_, i) => 0.2 * Math.sin((2 * Math.PI * 220 * i) / 16000) + 0.05 * (noise() * 2 - 1)),
    });
    const provider = await WhisperCppProvider.create({ model: 'tiny', cacheDir: top });
    await provider.load();
    await provider.transcribe({ audioUrl: wav });  // warm-up
    const ours = [];
    const theirs = [];
    for (let round = 0; round < rounds; round++) {
      const start = process.hrtime.bigint();
      const result = await provider.transcribe({ audioUrl: wav });
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      const plain = JSON.parse(execFileSync(baseline, [model, wav, '1'], { encoding: 'utf8' }));
      ours.push(seconds / kSeconds);
      theirs.push(plain.seconds[0] / kSeconds);
      console.log(`round ${round + 1}: ours RTF ${(seconds / kSeconds).toFixed(4)} (${result.segments.length} ` +
        `segments), whisper_full RTF ${(plain.seconds[0] / kSeconds).toFixed(4)} (${plain.segments} segments)`);
    }
    const [a, b] = [median(ours), median(theirs)];
    console.log(`median RTF: ours ${a.toFixed(4)}, whisper_full ${b.toFixed(4)}, ratio ${(b / a).toFixed(3)}`);
  } finally {
    fs.rmSync(top, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
