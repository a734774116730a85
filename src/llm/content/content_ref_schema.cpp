/*
 * Builds the JSON schema of an object input in which one string property refers to stored content.
 * The reference's kind is mapped to a ContentKind, whose wire name goes into a marker on that
 * property.
 */
#include "llm/content/content_ref_schema.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace vornek::llm {

ContentKind content_kind_of(ContentRefKind kind) noexcept {
  switch (kind) {
    case ContentRefKind::Image:
      return ContentKind::Image;
    case ContentRefKind::Audio:
      return ContentKind::Audio;
    case ContentRefKind::Video:
      return ContentKind::Video;
    case ContentRefKind::Document:
      return ContentKind::Document;
    case ContentRefKind::ThreeDModel:
      return ContentKind::ThreeDModel;
    case ContentRefKind::Cad:
      // Cad leaves the switch so that the final return also serves values outside the enumerators.
      break;
  }
  return ContentKind::Cad;
}

codec::JsonValue content_ref_input_schema(
    std::string property, ContentRefKind kind, std::string description,
    std::map<std::string, codec::JsonValue, std::less<>> base_properties) {
  codec::JsonValue marker = codec::JsonValue::object();
  marker["kind"] = std::string(content_kind_name(content_kind_of(kind)));
  codec::JsonValue argument = codec::JsonValue::object();
  argument["type"] = "string";
  argument["description"] = std::move(description);
  argument["x-vornek-content-ref"] = std::move(marker);

  codec::JsonValue properties(std::move(base_properties));
  // Copies the name, so this must precede the move below. If base_properties already has that
  // name, its entry is replaced.
  codec::JsonValue required = codec::JsonValue::array({property});
  properties[std::move(property)] = std::move(argument);

  codec::JsonValue schema = codec::JsonValue::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

}  // namespace vornek::llm
