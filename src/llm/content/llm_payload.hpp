#pragma once
// LlmPayload: what a model is shown of a tool's result instead of its raw data. JSON form: an
// object tagged by "kind" ("text", "json", "parts", "provider_raw") with the variant's members,
// all required.

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/content/content_part.hpp"
#include "llm/content/provider_id.hpp"

namespace vornek::llm {

struct TextPayload {
  std::string text;
  bool operator==(const TextPayload&) const = default;
};

struct JsonPayload {
  events::OwnedJson value;  //!< null is a value
  bool operator==(const JsonPayload&) const = default;
};

struct PartsPayload {
  std::vector<ContentPart> parts;
  bool operator==(const PartsPayload&) const = default;
};

//! A value in the provider's own form, shown only to that provider.
struct ProviderRawPayload {
  ProviderId provider = ProviderId::OpenAi;
  events::OwnedJson value;
  bool operator==(const ProviderRawPayload&) const = default;
};

struct LlmPayload : std::variant<TextPayload, JsonPayload, PartsPayload, ProviderRawPayload> {
  using variant::variant;
  using Text = TextPayload;
  using Json = JsonPayload;
  using Parts = PartsPayload;
  using ProviderRaw = ProviderRawPayload;

  //! Reads a payload. "kind" must be a string; the members beside it are set aside until it is
  //! known, so parts and providers inside take the set-aside forms (index tags and the like).
  static std::expected<LlmPayload, codec::CodecError> deserialize(codec::JsonValue value);
};

}  // namespace vornek::llm
