#pragma once
// MediaOutput: one generated file, wherever it lives: at a URL, inline as base64 or as text,
// or nowhere said (none of the three is required). JSON form: media_codec.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/media/media_type.hpp"

namespace vornek::llm {

struct MediaOutput {
  std::optional<std::string> url = {};          //!< where the file can be downloaded
  std::optional<std::string> base64 = {};       //!< the file's bytes, base64-encoded
  std::optional<std::string> raw_content = {};  //!< the file's content given as text
  MediaType media_type;
  std::optional<std::uint64_t> file_size = {};  //!< bytes
  events::OwnedJson metadata = {};              //!< the producer's details; null is kept
  friend bool operator==(const MediaOutput&, const MediaOutput&) = default;

  //! Reads one media output (an object or an array of its six fields).
  static std::expected<MediaOutput, codec::CodecError> deserialize(codec::JsonValue value);
};

}  // namespace vornek::llm
