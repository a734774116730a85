#pragma once
// What a music pipeline asks of its text conditioner: a prompt in, the embedding the model is
// conditioned on out. The T5 conditioner implements it; tests put a fake in its place.

#include <expected>
#include <string_view>
#include <vector>

#include "audio/music/music_torch_api.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::music {

struct EncodedPrompt {
  //! [1, max_length, width]
  HostArray embedding;
  //! [max_length]: 1 for a real token, 0 for padding.
  std::vector<float> mask;
};

//! One caller at a time (the encoder keeps state between calls): its owner serialises the calls.
class PromptConditioner {
 public:
  virtual ~PromptConditioner() = default;
  virtual std::expected<EncodedPrompt, tensor::TensorError> encode(std::string_view prompt) = 0;
};

}  // namespace vornek::audio::music
