#pragma once
// The request records of the capability operations (speech, music and sound effects, voice
// cloning, images, upscaling, video, transcription, 3D models, background removal) and their
// JSON forms. Each ends with `parameters`, extra provider-specific settings (null when the caller
// gives none) that stay one key of the record's own JSON form. `model`, where present, overrides
// the provider's default model for that operation.
//
// The JSON forms (tables in compute_codec.hpp):
// - request_to_json writes an object keyed by field name; an optional field without a value is
//   left out, `parameters` is always written (null included), a 32-bit float is widened to 64
//   bits and a non-finite one written as null.
// - request_from_json reads an object by key (unknown keys ignored, the first missing required
//   field failing with "missing field `{}`") or an array by position, which may stop early only
//   where every remaining field has a default: `parameters` everywhere, `audio_source` and
//   `diarize` of TranscriptionRequest and `prompt` of ThreeDRequest. Null is none for an optional
//   field and kept as it is by `parameters`; elsewhere it is refused with the type message.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/content/content_write_error.hpp"
#include "llm/content/image_source.hpp"

namespace vornek::llm {

struct SpeechRequest {
  std::string text;
  std::optional<std::string> voice = {};
  std::optional<std::string> voice_url = {};  //!< a reference recording to match
  std::optional<std::string> language = {};
  std::optional<float> speed = {};  //!< speaking rate
  std::optional<std::string> model = {};
  events::OwnedJson parameters = {};
  friend bool operator==(const SpeechRequest&, const SpeechRequest&) = default;
};

//! Serves both music and sound effects.
struct MusicRequest {
  std::string prompt;
  std::optional<float> duration_seconds = {};  //!< the wanted length
  std::optional<std::string> model = {};
  events::OwnedJson parameters = {};
  friend bool operator==(const MusicRequest&, const MusicRequest&) = default;
};

struct VoiceCloneRequest {
  std::string name;
  std::vector<std::string> reference_urls = {};  //!< the recordings the voice is cloned from
  std::optional<std::string> language = {};
  std::optional<std::string> description = {};
  events::OwnedJson parameters = {};
  friend bool operator==(const VoiceCloneRequest&, const VoiceCloneRequest&) = default;
};

struct ImageRequest {
  std::string prompt;
  std::optional<std::string> negative_prompt = {};
  std::optional<std::uint32_t> width = {};
  std::optional<std::uint32_t> height = {};
  std::optional<std::uint32_t> num_images = {};  //!< how many images to make
  std::optional<std::string> model = {};
  events::OwnedJson parameters = {};
  friend bool operator==(const ImageRequest&, const ImageRequest&) = default;
};

struct UpscaleRequest {
  std::string image_url;
  float scale = 0;  //!< the upscaling factor
  std::optional<std::string> model = {};
  events::OwnedJson parameters = {};
  friend bool operator==(const UpscaleRequest&, const UpscaleRequest&) = default;
};

//! Serves both text-to-video and image-to-video (where `image_url` is the start frame).
struct VideoRequest {
  std::string prompt;
  std::optional<std::string> image_url = {};
  std::optional<float> duration_seconds = {};
  std::optional<std::string> negative_prompt = {};
  std::optional<std::uint32_t> width = {};
  std::optional<std::uint32_t> height = {};
  std::optional<std::string> model = {};
  events::OwnedJson parameters = {};
  friend bool operator==(const VideoRequest&, const VideoRequest&) = default;
};

struct TranscriptionRequest {
  std::string audio_url;
  //! Where the audio comes from when it is not a plain URL (a stored handle, a file, inline data).
  std::optional<ImageSource> audio_source = {};
  std::optional<std::string> language = {};
  bool diarize = false;  //!< asks for speaker labels on the segments
  std::optional<std::string> model = {};
  events::OwnedJson parameters = {};
  friend bool operator==(const TranscriptionRequest&, const TranscriptionRequest&) = default;
};

struct ThreeDRequest {
  std::string prompt = {};  //!< may be empty (an image-only request)
  std::optional<std::string> image_url = {};
  std::optional<std::string> format = {};  //!< the wanted 3D file format
  std::optional<std::string> model = {};
  events::OwnedJson parameters = {};
  friend bool operator==(const ThreeDRequest&, const ThreeDRequest&) = default;
};

struct BackgroundRemovalRequest {
  std::string image_url;
  std::optional<std::string> model = {};
  events::OwnedJson parameters = {};
  friend bool operator==(const BackgroundRemovalRequest&,
                         const BackgroundRemovalRequest&) = default;
};

//! A request's JSON object. Fails only for an `audio_source` file path that is not UTF-8.
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const SpeechRequest& request);
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const MusicRequest& request);
std::expected<codec::JsonValue, ContentWriteError> request_to_json(
    const VoiceCloneRequest& request);
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const ImageRequest& request);
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const UpscaleRequest& request);
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const VideoRequest& request);
std::expected<codec::JsonValue, ContentWriteError> request_to_json(
    const TranscriptionRequest& request);
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const ThreeDRequest& request);
std::expected<codec::JsonValue, ContentWriteError> request_to_json(
    const BackgroundRemovalRequest& request);

//! Reads request record R (one of the nine above) from a JSON value, which it consumes; the
//! failure is the reader's, without a position: `request_from_json<SpeechRequest>(value)`.
template <class R>
std::expected<R, codec::CodecError> request_from_json(codec::JsonValue value);

}  // namespace vornek::llm
