#pragma once
// The content parts as JavaScript gives them inside a JSON document (a tool's result whose
// override lists parts): camelCase keys, every member but the part type optional, nothing
// checked beyond the JSON kinds. Turning them into ContentPart values (which checks the part and
// source types and the members they need) is a later step of the JavaScript surface.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"

namespace vornek::llm {

struct JsImageSource {
  std::string source_type;  //!< "sourceType": "url", "base64", "file", "providerFile", "handle"
  std::optional<std::string> url = {};  //!< also the path of a file source
  std::optional<std::string> data = {};
  std::optional<std::string> provider = {};
  std::optional<std::string> id = {};           //!< a provider's file identifier
  std::optional<std::string> handle_id = {};    //!< "handleId"
  std::optional<std::string> handle_kind = {};  //!< "handleKind", a content kind name
  bool operator==(const JsImageSource&) const = default;

  static std::expected<JsImageSource, codec::CodecError> deserialize(codec::JsonValue value);
};

struct JsImageContent {
  JsImageSource source;
  std::optional<std::string> media_type = {};  //!< "mediaType"
  bool operator==(const JsImageContent&) const = default;

  static std::expected<JsImageContent, codec::CodecError> deserialize(codec::JsonValue value);
};

struct JsAudioContent {
  JsImageSource source;
  std::optional<std::string> media_type = {};
  std::optional<double> duration_seconds = {};  //!< "durationSeconds"
  bool operator==(const JsAudioContent&) const = default;

  static std::expected<JsAudioContent, codec::CodecError> deserialize(codec::JsonValue value);
};

struct JsVideoContent {
  JsImageSource source;
  std::optional<std::string> media_type = {};
  std::optional<double> duration_seconds = {};
  bool operator==(const JsVideoContent&) const = default;

  static std::expected<JsVideoContent, codec::CodecError> deserialize(codec::JsonValue value);
};

struct JsFileContent {
  JsImageSource source;
  std::string media_type;  //!< required; null is refused
  std::optional<std::string> filename = {};
  bool operator==(const JsFileContent&) const = default;

  static std::expected<JsFileContent, codec::CodecError> deserialize(codec::JsonValue value);
};

//! A part may hold several media members; the conversion uses the one `part_type` names.
struct JsContentPart {
  std::string part_type;  //!< "partType"; any string here
  std::optional<std::string> text = {};
  std::optional<JsImageContent> image = {};
  std::optional<JsAudioContent> audio = {};
  std::optional<JsVideoContent> video = {};
  std::optional<JsFileContent> file = {};
  bool operator==(const JsContentPart&) const = default;

  //! Reads a part list: none for JSON null (not the same as an empty array), else the parts in
  //! order.
  static std::expected<std::optional<std::vector<JsContentPart>>, codec::CodecError>
  deserialize_list(codec::JsonValue value);
};

}  // namespace vornek::llm
