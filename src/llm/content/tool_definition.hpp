#pragma once
// ToolDefinition: a tool as a model is told of it.

#include <expected>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"

namespace vornek::llm {

struct ToolDefinition {
  std::string name;
  std::string description;
  events::OwnedJson parameters;  //!< normally a JSON Schema; any value, null included, is kept
  bool operator==(const ToolDefinition&) const = default;

  //! Reads an array of definitions, in order.
  static std::expected<std::vector<ToolDefinition>, codec::CodecError> deserialize_value(
      codec::JsonValue value);
};

}  // namespace vornek::llm
