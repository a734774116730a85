// The JSON writers of the content-store records, by the codec tables below. A content body
// names its variant in "type"; the tables describe each variant's members, and the writer adds
// the tag, since a stream has no JSON form and so no place in an internally tagged table.

#include <nlohmann/json.hpp>
#include <variant>

#include "common/utf8.hpp"
#include "llm/content/content_codec.hpp"
#include "llm/stores/content_body.hpp"
#include "llm/stores/content_hint.hpp"

namespace vornek::llm {

constexpr auto codec_record(std::type_identity<BytesBody>) {
  using namespace codec::fields;
  return record("BytesBody", field("data", &BytesBody::bytes));
}
constexpr auto codec_record(std::type_identity<UrlBody>) {
  using namespace codec::fields;
  return record("UrlBody", field("url", &UrlBody::url));
}
constexpr auto codec_record(std::type_identity<LocalPathBody>) {
  using namespace codec::fields;
  return record("LocalPathBody", field("path", &LocalPathBody::path));
}
constexpr auto codec_record(std::type_identity<ProviderFileBody>) {
  using namespace codec::fields;
  return record("ProviderFileBody", field("provider", &ProviderFileBody::provider),
                field("id", &ProviderFileBody::id));
}
constexpr auto codec_record(std::type_identity<ContentHint>) {
  using namespace codec::fields;
  return record("ContentHint", optional("mime_type", &ContentHint::mime_type).omit_when_empty(),
                optional("kind_hint", &ContentHint::kind_hint).omit_when_empty(),
                optional("display_name", &ContentHint::display_name).omit_when_empty(),
                optional("byte_size", &ContentHint::byte_size).omit_when_empty());
}

namespace {

template <class Body>
codec::JsonValue tagged_body(const char* type, const Body& body) {
  codec::JsonValue out = codec::to_value(body);
  out["type"] = type;
  return out;
}

}  // namespace

std::expected<codec::JsonValue, ContentWriteError> ContentBody::to_json_value() const {
  if (const auto* bytes = std::get_if<BytesBody>(this)) return tagged_body("bytes", *bytes);
  if (const auto* url = std::get_if<UrlBody>(this)) return tagged_body("url", *url);
  if (const auto* local = std::get_if<LocalPathBody>(this)) {
    if (!common::utf8_valid(local->path))
      return std::unexpected(ContentWriteError::path_not_utf8());
    return tagged_body("local_path", *local);
  }
  if (const auto* file = std::get_if<ProviderFileBody>(this))
    return tagged_body("provider_file", *file);
  return std::unexpected(ContentWriteError::stream_body());
}

codec::JsonValue ContentHint::to_json_value() const {
  return codec::to_value(*this);
}

}  // namespace vornek::llm
