// The JSON forms of the capability request records, by the tables of compute_codec.hpp.

#include <nlohmann/json.hpp>

#include <utility>

#include "llm/compute/compute_codec.hpp"

namespace vornek::llm {

namespace {

// Wraps the table-driven value in the `expected` that every `request_to_json` overload answers.
// Nothing here makes an error, so an overload that only forwards to it always answers a value; a
// record holding something JSON cannot carry has to be checked before it gets here.
template <class R>
std::expected<codec::JsonValue, ContentWriteError> request_object(const R& request) {
  return codec::to_value(request);
}

}  // namespace

std::expected<codec::JsonValue, ContentWriteError> request_to_json(const SpeechRequest& request) {
  return request_object(request);
}
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const MusicRequest& request) {
  return request_object(request);
}
std::expected<codec::JsonValue, ContentWriteError> request_to_json(
    const VoiceCloneRequest& request) {
  return request_object(request);
}
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const ImageRequest& request) {
  return request_object(request);
}
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const UpscaleRequest& request) {
  return request_object(request);
}
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const VideoRequest& request) {
  return request_object(request);
}
// The one overload with a failure path, since its record alone can hold a file path.
std::expected<codec::JsonValue, ContentWriteError> request_to_json(
    const TranscriptionRequest& request) {
  // The table's writer cannot fail: the one value JSON cannot carry, a file path that is not
  // UTF-8, is looked for first.
  if (request.audio_source) {
    // Converts the source on its own just to learn whether it can be written: the value is dropped
    // and only the error is used. `request_object` then writes the source again as part of the
    // whole record.
    if (auto source = request.audio_source->to_json_value(); !source)
      return std::unexpected(source.error());
  }
  return request_object(request);
}
std::expected<codec::JsonValue, ContentWriteError> request_to_json(const ThreeDRequest& request) {
  return request_object(request);
}
std::expected<codec::JsonValue, ContentWriteError> request_to_json(
    const BackgroundRemovalRequest& request) {
  return request_object(request);
}

// Takes the value by value and moves it into the reader, so a caller that still needs its JSON
// must pass a copy.
template <class R>
std::expected<R, codec::CodecError> request_from_json(codec::JsonValue value) {
  return codec::from_value<R>(std::move(value));
}

// The template's body is visible only in this source file, so other files can link only against
// the instantiations listed from here on. A new request record needs its own entry, or its callers
// fail at link time.
template std::expected<SpeechRequest, codec::CodecError> request_from_json<SpeechRequest>(
    codec::JsonValue);
template std::expected<MusicRequest, codec::CodecError> request_from_json<MusicRequest>(
    codec::JsonValue);
template std::expected<VoiceCloneRequest, codec::CodecError> request_from_json<VoiceCloneRequest>(
    codec::JsonValue);
template std::expected<ImageRequest, codec::CodecError> request_from_json<ImageRequest>(
    codec::JsonValue);
template std::expected<UpscaleRequest, codec::CodecError> request_from_json<UpscaleRequest>(
    codec::JsonValue);
template std::expected<VideoRequest, codec::CodecError> request_from_json<VideoRequest>(
    codec::JsonValue);
template std::expected<TranscriptionRequest, codec::CodecError>
    request_from_json<TranscriptionRequest>(codec::JsonValue);
template std::expected<ThreeDRequest, codec::CodecError> request_from_json<ThreeDRequest>(
    codec::JsonValue);
template std::expected<BackgroundRemovalRequest, codec::CodecError>
    request_from_json<BackgroundRemovalRequest>(codec::JsonValue);

}  // namespace vornek::llm
