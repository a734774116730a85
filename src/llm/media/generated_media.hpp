#pragma once
// The generated media records: a MediaOutput with what is known of its medium, and the timed
// pieces of a transcript. Each is read as a list, as the replies of media operations hold
// them; the first failing element fails the list. JSON forms: media_codec.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "llm/media/media_output.hpp"

namespace vornek::llm {

struct GeneratedImage {
  MediaOutput media;
  std::optional<std::uint32_t> width = {};  //!< pixels
  std::optional<std::uint32_t> height = {};
  friend bool operator==(const GeneratedImage&, const GeneratedImage&) = default;

  static std::expected<std::vector<GeneratedImage>, codec::CodecError> deserialize(
      codec::JsonValue value);
};

struct GeneratedVideo {
  MediaOutput media;
  std::optional<std::uint32_t> width = {};
  std::optional<std::uint32_t> height = {};
  std::optional<float> duration_seconds = {};
  std::optional<float> fps = {};
  friend bool operator==(const GeneratedVideo&, const GeneratedVideo&) = default;

  static std::expected<std::vector<GeneratedVideo>, codec::CodecError> deserialize(
      codec::JsonValue value);
};

struct GeneratedAudio {
  MediaOutput media;
  std::optional<float> duration_seconds = {};
  std::optional<std::uint32_t> sample_rate = {};  //!< Hz
  std::optional<std::uint8_t> channels = {};
  friend bool operator==(const GeneratedAudio&, const GeneratedAudio&) = default;

  static std::expected<std::vector<GeneratedAudio>, codec::CodecError> deserialize(
      codec::JsonValue value);
};

struct Generated3DModel {
  MediaOutput media;
  std::optional<std::uint64_t> vertex_count = {};
  std::optional<std::uint64_t> face_count = {};
  bool has_textures = false;
  bool has_animations = false;
  friend bool operator==(const Generated3DModel&, const Generated3DModel&) = default;

  static std::expected<std::vector<Generated3DModel>, codec::CodecError> deserialize(
      codec::JsonValue value);
};

//! One timed piece of a transcript. Nothing checks that it ends after it starts.
struct TranscriptionSegment {
  double start = 0;  //!< seconds from the beginning of the audio
  double end = 0;
  std::string text;
  std::optional<std::string> speaker = {};  //!< when the transcription told speakers apart
  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;

  static std::expected<std::vector<TranscriptionSegment>, codec::CodecError> deserialize(
      codec::JsonValue value);
};

}  // namespace vornek::llm
