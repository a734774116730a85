#pragma once
// ToolOutput: what a tool returns: its result as data and, optionally, what the model is shown
// instead of that data.

#include <optional>

#include "events/owned_json.hpp"
#include "llm/content/llm_payload.hpp"

namespace vornek::llm {

struct ToolOutput {
  events::OwnedJson data;  //!< any JSON value, null included
  std::optional<LlmPayload> llm_override = {};
  bool operator==(const ToolOutput&) const = default;
};

}  // namespace vornek::llm
