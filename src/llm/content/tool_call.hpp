#pragma once
// ToolCall: one call of a tool that a model asks for.

#include <expected>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"

namespace vornek::llm {

struct ToolCall {
  std::string id;
  std::string name;
  events::OwnedJson arguments;  //!< any JSON value, null included
  bool operator==(const ToolCall&) const = default;

  //! Reads an array of calls, in order; null is not an empty list. All three fields are
  //! required, `arguments` taken as given (a string of JSON text stays a string).
  static std::expected<std::vector<ToolCall>, codec::CodecError> deserialize_list(
      codec::JsonValue value);
};

}  // namespace vornek::llm
