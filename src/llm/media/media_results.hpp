#pragma once
// The results of the capability operations: audio (speech, music and sound effects), images
// (generation, upscaling and background removal), video, 3D models and transcripts. Each begins
// with its generated items, the timing, cost and usage, and ends with the producer's metadata.
// JSON forms: media_codec.hpp; readers exist for the two that a provider written in JavaScript
// answers as JSON.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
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

struct VideoResult {
  std::vector<GeneratedVideo> videos;
  RequestTiming timing;
  std::optional<double> cost = {};
  std::optional<TokenUsage> usage = {};
  double video_seconds = 0;  //!< seconds of video produced; 0 when unknown
  events::OwnedJson metadata;
  friend bool operator==(const VideoResult&, const VideoResult&) = default;
};

struct ThreeDResult {
  std::vector<Generated3DModel> models;
  RequestTiming timing;
  std::optional<double> cost = {};
  std::optional<TokenUsage> usage = {};
  events::OwnedJson metadata;
  friend bool operator==(const ThreeDResult&, const ThreeDResult&) = default;
};

struct TranscriptionResult {
  std::string text;  //!< the whole transcript
  std::vector<TranscriptionSegment> segments;
  std::optional<std::string> language = {};  //!< detected or requested
  RequestTiming timing;
  std::optional<double> cost = {};
  std::optional<TokenUsage> usage = {};
  double audio_seconds = 0;  //!< seconds of audio transcribed
  events::OwnedJson metadata;
  friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

}  // namespace vornek::llm
