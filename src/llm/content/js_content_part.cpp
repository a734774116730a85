// Readers of the JavaScript-side content parts, by the tables of js_content_codec.hpp.

#include "llm/content/js_content_part.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "llm/content/js_content_codec.hpp"

namespace vornek::llm {

std::expected<JsImageSource, codec::CodecError> JsImageSource::deserialize(codec::JsonValue value) {
  return codec::from_value<JsImageSource>(std::move(value));
}
std::expected<JsImageContent, codec::CodecError> JsImageContent::deserialize(
    codec::JsonValue value) {
  return codec::from_value<JsImageContent>(std::move(value));
}
std::expected<JsAudioContent, codec::CodecError> JsAudioContent::deserialize(
    codec::JsonValue value) {
  return codec::from_value<JsAudioContent>(std::move(value));
}
std::expected<JsVideoContent, codec::CodecError> JsVideoContent::deserialize(
    codec::JsonValue value) {
  return codec::from_value<JsVideoContent>(std::move(value));
}
std::expected<JsFileContent, codec::CodecError> JsFileContent::deserialize(codec::JsonValue value) {
  return codec::from_value<JsFileContent>(std::move(value));
}
std::expected<std::optional<std::vector<JsContentPart>>, codec::CodecError>
JsContentPart::deserialize_list(codec::JsonValue value) {
  return codec::from_value<std::optional<std::vector<JsContentPart>>>(std::move(value));
}

}  // namespace vornek::llm
