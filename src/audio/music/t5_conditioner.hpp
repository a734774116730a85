#pragma once
// The T5 text conditioner: the prompt tokenised to a fixed length and encoded by T5 on libtorch,
// and the two numeric conditions (start and total seconds) of a generation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/music/music_torch_api.hpp"
#include "audio/music/prompt_conditioner.hpp"
#include "audio/music/t5_config.hpp"
#include "tensor/error.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::audio::music {

class T5Conditioner final : public PromptConditioner {
 public:
  //! Builds the encoder from `weights` under `scope` ("conditioner": the encoder under
  //! "text_encoder", the optional projection under "t5_proj") and reads the tokenizer file,
  //! which then pads and truncates every prompt to `max_length` tokens. Failure: the weights'
  //! error, a pad id that is no 32-bit id, or "tokenizer load failed: {the tokenizer's text}".
  static std::expected<std::unique_ptr<T5Conditioner>, tensor::TensorError> load(
      MusicTorchApi& api, const TorchWeightMap& weights, std::string_view scope,
      const T5Config& config, const std::string& tokenizer_path, std::size_t max_length);

  //! The prompt's tokens with the tokenizer's special tokens, "<pad>" up to max_length (mask 0
  //! there only), encoded: [1, max_length, d_model]. The padding is encoded with the rest, not
  //! masked out of the attention, as the model was trained. Failure: "tokenizer encode failed:
  //! {the tokenizer's text}", or the encoder's error.
  std::expected<EncodedPrompt, tensor::TensorError> encode(std::string_view prompt) override;

  T5Conditioner(std::unique_ptr<TorchTextEncoder> encoder, tokenizer::Tokenizer tokenizer)
      : encoder_(std::move(encoder)), tokenizer_(std::move(tokenizer)) {}

 private:
  std::unique_ptr<TorchTextEncoder> encoder_;
  tokenizer::Tokenizer tokenizer_;
};

//! The transformer's numeric conditions for a batch: every element of `seconds_start` is the
//! start second, every element of `seconds_total` the clip's length in seconds.
struct NumericConds {
  std::vector<float> seconds_start;
  std::vector<float> seconds_total;
};

//! `batch_size` copies of each. Failure: "build_numeric_conds called with batch_size=0".
std::expected<NumericConds, tensor::TensorError> build_numeric_conds(std::size_t batch_size,
                                                                     float seconds_start,
                                                                     float seconds_total);

}  // namespace vornek::audio::music
