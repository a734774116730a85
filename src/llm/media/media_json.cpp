// The JSON readers of the media records, by the tables of media_codec.hpp. Every input is a
// JsonValue, moved into the records as they are read.

#include <nlohmann/json.hpp>
#include <utility>

#include "llm/media/media_codec.hpp"

namespace vornek::llm {

// The type argument of from_value picks what is read, and its result, value or error, goes back
// unchanged. The parameter is taken by value and moved on, so a caller that moves its JSON in must
// not count on its content afterwards.
std::expected<MediaType, codec::CodecError> MediaType::deserialize(codec::JsonValue value) {
  return codec::from_value<MediaType>(std::move(value));
}

// A JSON array here means the fields of one output, not several outputs.
std::expected<MediaOutput, codec::CodecError> MediaOutput::deserialize(codec::JsonValue value) {
  return codec::from_value<MediaOutput>(std::move(value));
}

// Though called on the item type, this reads a whole list. The caller gets either the full vector
// or one error, never the items read before a failure.
std::expected<std::vector<GeneratedImage>, codec::CodecError> GeneratedImage::deserialize(
    codec::JsonValue value) {
  return codec::from_value<std::vector<GeneratedImage>>(std::move(value));
}

std::expected<std::vector<GeneratedVideo>, codec::CodecError> GeneratedVideo::deserialize(
    codec::JsonValue value) {
  return codec::from_value<std::vector<GeneratedVideo>>(std::move(value));
}

std::expected<std::vector<GeneratedAudio>, codec::CodecError> GeneratedAudio::deserialize(
    codec::JsonValue value) {
  return codec::from_value<std::vector<GeneratedAudio>>(std::move(value));
}

std::expected<std::vector<Generated3DModel>, codec::CodecError> Generated3DModel::deserialize(
    codec::JsonValue value) {
  return codec::from_value<std::vector<Generated3DModel>>(std::move(value));
}

std::expected<std::vector<TranscriptionSegment>, codec::CodecError>
TranscriptionSegment::deserialize(codec::JsonValue value) {
  return codec::from_value<std::vector<TranscriptionSegment>>(std::move(value));
}

std::expected<AudioResult, codec::CodecError> AudioResult::deserialize(codec::JsonValue value) {
  return codec::from_value<AudioResult>(std::move(value));
}

std::expected<ImageResult, codec::CodecError> ImageResult::deserialize(codec::JsonValue value) {
  return codec::from_value<ImageResult>(std::move(value));
}

// An array is taken as the six fields of one voice, so a list of voices cannot go through this
// call.
std::expected<VoiceHandle, codec::CodecError> VoiceHandle::deserialize(codec::JsonValue value) {
  return codec::from_value<VoiceHandle>(std::move(value));
}

}  // namespace vornek::llm
