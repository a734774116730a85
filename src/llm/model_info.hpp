#pragma once
// What a model can do and what it costs, as the model information handed in from JavaScript
// says: twelve capability flags, all required, and four prices, each optional. JSON forms:
// model_info_codec.hpp.

#include <expected>
#include <optional>

#include "codec/error.hpp"
#include "codec/fwd.hpp"

namespace vornek::llm {

struct ModelCapabilities {
  bool chat = false;
  bool streaming = false;
  bool tool_use = false;
  bool structured_output = false;  //!< output constrained to a schema
  bool vision = false;             //!< image input
  bool image_generation = false;
  bool embeddings = false;
  bool video_generation = false;
  bool text_to_speech = false;
  bool speech_to_text = false;
  bool audio_generation = false;
  bool three_d_generation = false;
  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;

  //! Reads the flags; the first one absent, in the order above, fails.
  static std::expected<ModelCapabilities, codec::CodecError> deserialize(codec::JsonValue value);
};

//! The prices of model information, in US dollars, any of them unknown. Its messages call it
//! "ModelPricing"; the pricing registry's entry, whose token prices are always known, is a
//! record of its own.
struct ModelInfoPricing {
  std::optional<double> input_per_million = {};   //!< per million input tokens
  std::optional<double> output_per_million = {};  //!< per million output tokens
  std::optional<double> per_image = {};
  std::optional<double> per_second = {};  //!< of audio or video
  friend bool operator==(const ModelInfoPricing&, const ModelInfoPricing&) = default;

  //! Reads optional prices: null is none; an array gives all four (null allowed).
  static std::expected<std::optional<ModelInfoPricing>, codec::CodecError> deserialize(
      codec::JsonValue value);
};

}  // namespace vornek::llm
