#pragma once
// The record-codec tables of the model information records (capabilities, prices) and of the
// pricing document's entries. It brings in nlohmann/json.hpp.

#include <type_traits>

#include "codec/record.hpp"
#include "llm/model_info.hpp"
#include "llm/pricing_entry.hpp"

namespace vornek::llm {

constexpr auto codec_record(std::type_identity<ModelCapabilities>) {
  using namespace codec::fields;
  using C = ModelCapabilities;
  return record(
      "ModelCapabilities", field("chat", &C::chat), field("streaming", &C::streaming),
      field("tool_use", &C::tool_use), field("structured_output", &C::structured_output),
      field("vision", &C::vision), field("image_generation", &C::image_generation),
      field("embeddings", &C::embeddings), field("video_generation", &C::video_generation),
      field("text_to_speech", &C::text_to_speech), field("speech_to_text", &C::speech_to_text),
      field("audio_generation", &C::audio_generation),
      field("three_d_generation", &C::three_d_generation));
}

constexpr auto codec_record(std::type_identity<ModelInfoPricing>) {
  using namespace codec::fields;
  using P = ModelInfoPricing;
  return record("ModelPricing", optional("input_per_million", &P::input_per_million),
                optional("output_per_million", &P::output_per_million),
                optional("per_image", &P::per_image), optional("per_second", &P::per_second));
}

// The array form gives all four; only the object form may leave out the last two.
constexpr auto codec_record(std::type_identity<PricingEntry>) {
  using namespace codec::fields;
  using P = PricingEntry;
  return record("PricingEntry", field("input_per_million", &P::input_per_million),
                field("output_per_million", &P::output_per_million),
                optional("per_image", &P::per_image), optional("per_second", &P::per_second));
}

}  // namespace vornek::llm
