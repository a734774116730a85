#pragma once
// The results of the audio and image operations (speech, music and sound effects; images,
// upscaling and background removal), as a provider written in JavaScript answers them.
// JSON forms: media_codec.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/media/generated_media.hpp"
#include "llm/request_timing.hpp"
#include "llm/token_usage.hpp"

namespace vornek::llm {

struct AudioResult {
  std::vector<GeneratedAudio> audio;
  RequestTiming timing;
  std::optional<double> cost = {};  //!< US dollars, when known
  std::optional<TokenUsage> usage = {};
  double audio_seconds = 0;  //!< seconds of audio produced; 0 when unknown
  events::OwnedJson metadata;
  friend bool operator==(const AudioResult&, const AudioResult&) = default;

  static std::expected<AudioResult, codec::CodecError> deserialize(codec::JsonValue value);
};

struct ImageResult {
  std::vector<GeneratedImage> images;
  RequestTiming timing;
  std::optional<double> cost = {};
  std::optional<TokenUsage> usage = {};
  std::uint32_t image_count = 0;
  events::OwnedJson metadata;
  friend bool operator==(const ImageResult&, const ImageResult&) = default;

  static std::expected<ImageResult, codec::CodecError> deserialize(codec::JsonValue value);
};

}  // namespace vornek::llm
