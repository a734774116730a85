#pragma once
// The T5 text conditioner: the prompt tokenised to a fixed length and encoded by T5 on libtorch.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "audio/music/music_torch_api.hpp"
#include "audio/music/prompt_conditioner.hpp"
#include "audio/music/t5_config.hpp"
#include "tensor/error.hpp"

namespace vornek::music {

class T5Conditioner final : public PromptConditioner {
 public:
  //! Builds the encoder from `weights` under `scope` ("conditioner": the encoder under
  //! "text_encoder", the optional projection under "t5_proj") and reads the tokenizer file.
  static std::expected<std::unique_ptr<T5Conditioner>, tensor::TensorError> load(
      MusicTorchApi& api, const TorchWeightMap& weights, std::string_view scope,
      const T5Config& config, const std::string& tokenizer_path, std::size_t max_length);

  std::expected<EncodedPrompt, tensor::TensorError> encode(std::string_view prompt) override;
};

}  // namespace vornek::music
