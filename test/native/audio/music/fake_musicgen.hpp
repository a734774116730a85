#pragma once
// A MusicGen model without a tensor library: the text encoder echoes its ids, the decoder's
// logits come from a script, the codec turns each frame's codes into hop samples. It records
// every call, so a test sees what the generation fed the model and in which order; a guided
// generation's step is recorded as the two passes over the whole sequence fed so far that it
// stands for, the conditional one first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/music/music_torch_api.hpp"
#include "audio/music/musicgen_config.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::music::testing {

class FakeMusicGen final : public TorchMusicGen {
 public:
  //! The logits of one codebook at the last position; `conditional` is false when the decoder
  //! attends to the encoding of the text encoder's lone pad token.
  using LogitsScript =
      std::function<std::vector<float>(bool conditional, std::size_t steps, std::size_t codebook)>;

  struct LogitsCall {
    std::vector<std::uint32_t> ids;
    std::size_t steps = 0;
    bool conditional = false;
  };
  struct DecodeCall {
    std::vector<std::uint32_t> codes;
    std::size_t frames = 0;
  };

  FakeMusicGen(const MusicGenConfig& config, LogitsScript script)
      : codebooks_(static_cast<std::size_t>(config.decoder.num_codebooks)),
        hop_(static_cast<std::size_t>(config.audio_codec.hop_length())),
        pad_states_{static_cast<float>(config.text_encoder.pad_token_id)},
        script_(std::move(script)) {}

  std::vector<std::vector<std::uint32_t>> encoded;
  std::vector<LogitsCall> logits_calls;
  std::vector<DecodeCall> decoded;
  //! When set, the model call with this index (0 the first, encodings, decoder passes and the
  //! codec's decode counted together) fails with `fault`.
  std::optional<std::size_t> fail_call;
  std::string fault = "model fault";

  std::size_t calls() const { return encoded.size() + logits_calls.size() + decoded.size(); }

  std::expected<HostArray, tensor::TensorError> encode_text(
      std::span<const std::uint32_t> ids) override {
    encoded.emplace_back(ids.begin(), ids.end());
    if (failing()) return std::unexpected(tensor::TensorError::library(fault));
    HostArray states{{1, static_cast<std::int64_t>(ids.size()), 1}, {}};
    for (const std::uint32_t id : ids) states.values.push_back(static_cast<float>(id));
    return states;
  }

  std::expected<std::vector<std::vector<float>>, tensor::TensorError> last_logits(
      std::span<const std::uint32_t> ids, std::size_t steps,
      const HostArray& encoder_states) override {
    return scripted_logits(ids, steps, encoder_states.values != pad_states_);
  }

  std::expected<std::unique_ptr<TorchMusicGenSteps>, tensor::TensorError> start_guided(
      const HostArray& conditional, const HostArray& unconditional, std::size_t) override {
    guided_states.push_back({conditional.values, unconditional.values});
    return std::make_unique<Steps>(*this);
  }

  //! Sample i of the clip is the weighted sum of the codes of frame i / hop.
  std::expected<std::vector<float>, tensor::TensorError> decode_codes(
      std::span<const std::uint32_t> codes, std::size_t frames) override {
    decoded.push_back({{codes.begin(), codes.end()}, frames});
    if (failing()) return std::unexpected(tensor::TensorError::library(fault));
    if (codes.size() != codebooks_ * frames) {
      return std::unexpected(tensor::TensorError::shape("codes of the wrong size"));
    }
    std::vector<float> samples(frames * hop_, 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      for (std::size_t k = 0; k < codebooks_; ++k) {
        samples[i] += static_cast<float>(codes[k * frames + i / hop_] * (k + 1));
      }
    }
    return samples;
  }

  std::size_t position_rows() const override { return 2048; }

  //! The values of both texts of each guided generation started.
  std::vector<std::pair<std::vector<float>, std::vector<float>>> guided_states;

 private:
  // The positions fed so far, one row per codebook, flattened into last_logits' layout.
  class Steps final : public TorchMusicGenSteps {
   public:
    explicit Steps(FakeMusicGen& model) : model_(model), rows_(model.codebooks_) {}
    std::expected<GuidedLogits, tensor::TensorError> next(
        std::span<const std::uint32_t> codes) override {
      if (codes.size() != rows_.size()) {
        return std::unexpected(tensor::TensorError::shape("decoder codes of the wrong size"));
      }
      for (std::size_t k = 0; k < rows_.size(); ++k) rows_[k].push_back(codes[k]);
      std::vector<std::uint32_t> ids;
      for (const auto& row : rows_) ids.insert(ids.end(), row.begin(), row.end());
      const std::size_t steps = rows_.empty() ? 0 : rows_[0].size();
      auto conditional = model_.scripted_logits(ids, steps, true);
      if (!conditional) return std::unexpected(std::move(conditional.error()));
      auto unconditional = model_.scripted_logits(ids, steps, false);
      if (!unconditional) return std::unexpected(std::move(unconditional.error()));
      return GuidedLogits{std::move(*conditional), std::move(*unconditional)};
    }

   private:
    FakeMusicGen& model_;
    std::vector<std::vector<std::uint32_t>> rows_;
  };

  std::expected<std::vector<std::vector<float>>, tensor::TensorError> scripted_logits(
      std::span<const std::uint32_t> ids, std::size_t steps, bool conditional) {
    logits_calls.push_back({{ids.begin(), ids.end()}, steps, conditional});
    if (failing()) return std::unexpected(tensor::TensorError::library(fault));
    if (ids.size() != codebooks_ * steps) {
      return std::unexpected(tensor::TensorError::shape("decoder input of the wrong size"));
    }
    std::vector<std::vector<float>> logits;
    for (std::size_t k = 0; k < codebooks_; ++k) logits.push_back(script_(conditional, steps, k));
    return logits;
  }

  // Called once the call at hand is recorded.
  bool failing() const { return fail_call == calls() - 1; }

  std::size_t codebooks_;
  std::size_t hop_;
  std::vector<float> pad_states_;
  LogitsScript script_;
};

}  // namespace vornek::audio::music::testing
