#pragma once
// ToolCall: one call of a tool that a model asks for.

#include <string>

#include "events/owned_json.hpp"

namespace vornek::llm {

struct ToolCall {
  std::string id;
  std::string name;
  events::OwnedJson arguments;  //!< any JSON value, null included
  bool operator==(const ToolCall&) const = default;
};

}  // namespace vornek::llm
