#pragma once
// MusicGen's token generation: the prompt encoded by T5, four parallel streams of EnCodec codes
// sampled with the delay pattern and classifier-free guidance, the delay removed and the codes
// decoded to mono samples. No state of its own between calls; the caller holds the model lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "audio/music/music_error.hpp"
#include "audio/music/music_torch_api.hpp"
#include "audio/music/musicgen_config.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::audio::music {

//! The clip's mono samples at the codec's rate: ceil(duration × 50) code frames, each hop
//! samples long. Failures: "tokenizer encode failed: {}" (Other), "tokenizer returned 0 ids for
//! prompt" (InvalidInput, before any model work), the model's errors and "delay-pattern undelay
//! failed" (Tensor). Blocking, minutes of CPU at the published sizes: run it on the blocking
//! pool.
std::expected<std::vector<float>, MusicError> generate_samples(const tokenizer::Tokenizer& tokenizer,
                                                               TorchMusicGen& model,
                                                               const MusicGenConfig& config,
                                                               std::string_view prompt,
                                                               float duration_seconds);

}  // namespace vornek::audio::music
