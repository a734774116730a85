// The readers of error replies, by record-codec tables.

#include "llm/error_body.hpp"

#include <nlohmann/json.hpp>

#include "codec/record.hpp"

namespace vornek::llm {

constexpr auto codec_record(std::type_identity<ErrorBody>) {
  using namespace codec::fields;
  return record("ErrorBody", field("error", &ErrorBody::error));
}

std::expected<ErrorBody, codec::CodecError> ErrorBody::deserialize(std::string_view text) {
  return codec::from_text<ErrorBody>(text);
}

// The three members a provider's error reply may carry; any others are skipped. "error" is
// any value: a text, or an object whose "message" is the text. (Not in an anonymous namespace:
// the codec finds the table by argument lookup, next to the record.)
struct ProviderErrorFields {
  std::optional<std::string> detail;
  std::optional<codec::JsonValue> error;
  std::optional<std::string> message;
};

constexpr auto codec_record(std::type_identity<ProviderErrorFields>) {
  using namespace codec::fields;
  // The order is the array form's: detail, error, message.
  return record("ProviderErrorBody", optional("detail", &ProviderErrorFields::detail),
                optional("error", &ProviderErrorFields::error),
                optional("message", &ProviderErrorFields::message));
}

std::optional<std::string> ProviderErrorBody::message(std::string_view body) {
  auto fields = codec::from_text<ProviderErrorFields>(body);
  if (!fields) return std::nullopt;
  if (fields->detail) return std::move(fields->detail);
  if (fields->message) return std::move(fields->message);
  if (!fields->error) return std::nullopt;
  const codec::JsonValue& error = *fields->error;
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    auto inner = error.find("message");
    if (inner != error.end() && inner->is_string()) return inner->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace vornek::llm
