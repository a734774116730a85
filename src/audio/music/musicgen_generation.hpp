#pragma once
// MusicGen's token generation: the prompt encoded by T5, four parallel streams of EnCodec codes
// sampled with the delay pattern and classifier-free guidance, the delay removed and the codes
// decoded to mono samples. No state of its own between calls; the caller holds the model lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/music/delay_pattern.hpp"
#include "audio/music/logits_sampler.hpp"
#include "audio/music/music_error.hpp"
#include "audio/music/music_torch_api.hpp"
#include "audio/music/musicgen_config.hpp"
#include "tensor/error.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::audio::music {

//! The sampling of one generation; the defaults are the values every generation uses.
struct GenerationParams {
  std::optional<double> temperature = 1.0;
  std::optional<double> top_p = 0.9;
  std::optional<std::uint32_t> top_k = 250;
  //! Decoder steps: the frames plus the delay of the last codebook.
  std::size_t max_steps = 0;
  double guidance_scale = 3.0;
  std::uint64_t seed = 0;
};

//! Generated codes without the delay.
struct GeneratedCodes {
  //! codebooks × frames tokens, codebook after codebook.
  std::vector<std::uint32_t> codes;
  std::size_t frames = 0;
  std::size_t codebooks = 0;
};

//! Code frames for `duration_seconds`: ceil(duration × 50) in 32-bit float, 0 for a negative or
//! NaN duration, the largest count for one too long to count.
std::size_t musicgen_frames(float duration_seconds);

//! The clip's mono samples at the codec's rate: ceil(duration × 50) code frames, each hop
//! samples long. Failures: "tokenizer encode failed: {}" (Other), "tokenizer returned 0 ids for
//! prompt" (InvalidInput, before any model work), the model's errors and "delay-pattern undelay
//! failed" (Tensor). Blocking, minutes of CPU at the published sizes: run it on the blocking
//! pool.
std::expected<std::vector<float>, MusicError> generate_samples(
    const tokenizer::Tokenizer& tokenizer, TorchMusicGen& model, const MusicGenConfig& config,
    std::string_view prompt, float duration_seconds);

//! `params.max_steps` decoder steps on `prompt_ids`, with the sampler of `params`.
std::expected<GeneratedCodes, tensor::TensorError> generate_codes(
    TorchMusicGen& model, const MusicGenConfig& config, std::span<const std::uint32_t> prompt_ids,
    const GenerationParams& params);

//! The same with the caller's sampler, which sees every guided logits vector in the order of the
//! draws (codebook after codebook, step after step).
std::expected<GeneratedCodes, tensor::TensorError> generate_codes(
    TorchMusicGen& model, const MusicGenConfig& config, std::span<const std::uint32_t> prompt_ids,
    std::size_t max_steps, double guidance_scale, TokenSampler& sampler);

//! One token per codebook: for codebook k < `active` the sampler's choice on unconditional +
//! (conditional − unconditional) × `guidance_scale`; `start` for the rest, the sampler not
//! asked. Failure: the sampler's, or logits vectors of unequal lengths.
std::expected<std::vector<std::uint32_t>, tensor::TensorError> guided_sample(
    std::span<const std::vector<float>> conditional,
    std::span<const std::vector<float>> unconditional, std::size_t active, double guidance_scale,
    std::uint32_t start, TokenSampler& sampler);

//! The lists without their delay, or "delay-pattern undelay failed" when one is shorter than its
//! delay.
std::expected<GeneratedCodes, tensor::TensorError> undelay_generated_codes(
    const DelayedCodes& lists);

}  // namespace vornek::audio::music
