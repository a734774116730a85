#pragma once
// VoiceHandle: a voice that a provider cloned or lists, as a provider written in JavaScript
// answers `cloneVoice` and `listVoices`. JSON form: media_codec.hpp.

#include <expected>
#include <optional>
#include <string>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"

namespace vornek::llm {

struct VoiceHandle {
  std::string id;        //!< the provider's identifier of the voice
  std::string name;      //!< the name to show
  std::string provider;  //!< which provider holds the voice
  std::optional<std::string> language = {};
  std::optional<std::string> description = {};
  events::OwnedJson metadata;  //!< required in JSON, though null is a value
  friend bool operator==(const VoiceHandle&, const VoiceHandle&) = default;

  //! Reads {"id", "name", "provider", "language", "description", "metadata"} (language and
  //! description missing or null: absent) or an array of the six.
  static std::expected<VoiceHandle, codec::CodecError> deserialize(codec::JsonValue value);
};

}  // namespace vornek::llm
