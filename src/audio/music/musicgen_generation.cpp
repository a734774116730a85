#include "audio/music/musicgen_generation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/try.hpp"

namespace vornek::audio::music {

namespace {

using tensor::TensorError;

constexpr float k_musicgen_frames_per_second = 50.0f;

std::expected<std::uint32_t, TensorError> musicgen_token_id(std::int64_t value,
                                                            std::string_view field) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        TensorError::format(fmt::format("{} {} is not a 32-bit token id", field, value)));
  }
  return static_cast<std::uint32_t>(value);
}

// A model that answers with another number of heads or another vocabulary would leave some
// codebooks without tokens or give tokens the codec has no entry for, and the clip would come
// out short or wrong instead of failing.
std::expected<void, TensorError> musicgen_check_logits(
    const std::vector<std::vector<float>>& logits, std::size_t codebooks, std::size_t vocab_size) {
  if (logits.size() != codebooks) {
    return std::unexpected(TensorError::shape(fmt::format(
        "decoder gave logits for {} codebooks, expected {}", logits.size(), codebooks)));
  }
  for (const std::vector<float>& row : logits) {
    if (row.size() != vocab_size) {
      return std::unexpected(TensorError::shape(fmt::format(
          "decoder gave {} logits for a codebook, expected {}", row.size(), vocab_size)));
    }
  }
  return {};
}

// The decoder's counts are signed in the configuration; a negative one counts nothing.
std::size_t musicgen_count(std::int64_t value) {
  return static_cast<std::size_t>(std::max<std::int64_t>(value, 0));
}

struct MusicGenTextStates {
  HostArray conditional;
  HostArray unconditional;
};

std::expected<MusicGenTextStates, TensorError> musicgen_text_states(
    TorchMusicGen& model, const MusicGenConfig& config, std::span<const std::uint32_t> prompt_ids) {
  VORNEK_TRY_VALUE(pad, musicgen_token_id(config.text_encoder.pad_token_id, "pad_token_id"));
  VORNEK_TRY_VALUE(conditional, model.encode_text(prompt_ids));
  // The unconditional branch of the guidance attends to the encoding of a lone pad token.
  const std::uint32_t pad_ids[] = {*pad};
  VORNEK_TRY_VALUE(unconditional, model.encode_text(pad_ids));
  return MusicGenTextStates{std::move(*conditional), std::move(*unconditional)};
}

}  // namespace

std::size_t musicgen_frames(float duration_seconds) {
  const float frames = std::ceil(duration_seconds * k_musicgen_frames_per_second);
  if (!(frames > 0)) return 0;
  // 2^64 is the first float past the largest count; a cast from it or beyond is undefined.
  if (frames >= 0x1p64f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(frames);
}

std::expected<std::vector<std::uint32_t>, TensorError> guided_sample(
    std::span<const std::vector<float>> conditional,
    std::span<const std::vector<float>> unconditional, std::size_t active, double guidance_scale,
    std::uint32_t start, TokenSampler& sampler) {
  const std::size_t codebooks = std::min(conditional.size(), unconditional.size());
  // In the logits' own 32-bit precision, the scale narrowed to it, as the tensor library
  // computes a scalar against a float tensor.
  const auto scale = static_cast<float>(guidance_scale);
  std::vector<std::uint32_t> tokens(codebooks, start);
  std::vector<float> guided;
  for (std::size_t k = 0; k < codebooks && k < active; ++k) {
    const std::vector<float>& c = conditional[k];
    const std::vector<float>& u = unconditional[k];
    if (c.size() != u.size()) {
      return std::unexpected(TensorError::shape(fmt::format(
          "conditional logits of {} values against unconditional of {}", c.size(), u.size())));
    }
    guided.resize(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) guided[i] = u[i] + (c[i] - u[i]) * scale;
    VORNEK_TRY_VALUE(token, sampler.choose(guided));
    tokens[k] = *token;
  }
  return tokens;
}

std::expected<GeneratedCodes, TensorError> undelay_generated_codes(const DelayedCodes& lists) {
  std::optional<UndelayedCodes> undelayed = undelay_codes(lists);
  if (!undelayed) return std::unexpected(TensorError::shape("delay-pattern undelay failed"));
  return GeneratedCodes{std::move(undelayed->codes), undelayed->frames, lists.size()};
}

std::expected<GeneratedCodes, TensorError> generate_codes(
    TorchMusicGen& model, const MusicGenConfig& config, std::span<const std::uint32_t> prompt_ids,
    std::size_t max_steps, double guidance_scale, TokenSampler& sampler) {
  VORNEK_TRY_VALUE(
      start, musicgen_token_id(config.decoder.decoder_start_token_id, "decoder_start_token_id"));
  const std::size_t codebooks = musicgen_count(config.decoder.num_codebooks);
  const std::size_t vocab_size = musicgen_count(config.decoder.vocab_size);
  VORNEK_TRY_VALUE(states, musicgen_text_states(model, config, prompt_ids));
  VORNEK_TRY_VALUE(decoder,
                   model.start_guided(states->conditional, states->unconditional, max_steps));

  DelayedCodes lists = init_delayed_codes(codebooks, *start);
  for (std::size_t step = 0; step < max_steps; ++step) {
    // Earlier positions never change once fed: the decoder holds them, only the newest goes in.
    const std::vector<std::uint32_t> input = delayed_decoder_position(lists, step, *start);
    VORNEK_TRY_VALUE(logits, (*decoder)->next(input));
    for (const auto* half : {&logits->conditional, &logits->unconditional}) {
      if (auto checked = musicgen_check_logits(*half, codebooks, vocab_size); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    // Codebook k waits k steps: its first token belongs to the frame codebook 0 began at step 0.
    const std::size_t active = std::min(step + 1, codebooks);
    VORNEK_TRY_VALUE(tokens, guided_sample(logits->conditional, logits->unconditional, active,
                                           guidance_scale, *start, sampler));
    for (std::size_t k = 0; k < active; ++k) lists[k].push_back((*tokens)[k]);
  }
  return undelay_generated_codes(lists);
}

std::expected<GeneratedCodes, TensorError> generate_codes(TorchMusicGen& model,
                                                          const MusicGenConfig& config,
                                                          std::span<const std::uint32_t> prompt_ids,
                                                          const GenerationParams& params) {
  LogitsSampler sampler(SamplingSettings{.temperature = params.temperature,
                                         .top_k = params.top_k,
                                         .top_p = params.top_p,
                                         .seed = params.seed});
  return generate_codes(model, config, prompt_ids, params.max_steps, params.guidance_scale,
                        sampler);
}

std::expected<std::vector<float>, MusicError> generate_samples(
    const tokenizer::Tokenizer& tokenizer, TorchMusicGen& model, const MusicGenConfig& config,
    std::string_view prompt, float duration_seconds) {
  const std::size_t frames = musicgen_frames(duration_seconds);
  const std::size_t codebooks = musicgen_count(config.decoder.num_codebooks);
  const std::size_t delay = codebooks == 0 ? 0 : codebooks - 1;
  GenerationParams params;
  // Saturating: a count this large never runs to its end, but it must not wrap to a short clip.
  params.max_steps = frames > std::numeric_limits<std::size_t>::max() - delay
                         ? std::numeric_limits<std::size_t>::max()
                         : frames + delay;

  auto encoding = tokenizer.encode(prompt, /*add_special_tokens=*/true);
  if (!encoding) {
    return std::unexpected(
        MusicError::other(fmt::format("tokenizer encode failed: {}", encoding.error().message())));
  }
  if (encoding->ids.empty()) {
    return std::unexpected(MusicError::invalid_input("tokenizer returned 0 ids for prompt"));
  }
  auto codes = generate_codes(model, config, encoding->ids, params);
  if (!codes) return std::unexpected(MusicError::tensor(codes.error()));
  if (codes->frames == 0) return std::vector<float>{};
  auto samples = model.decode_codes(codes->codes, codes->frames);
  if (!samples) return std::unexpected(MusicError::tensor(samples.error()));
  return std::move(*samples);
}

}  // namespace vornek::audio::music
