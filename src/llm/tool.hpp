#pragma once
// Tool: what an agent run calls on the model's behalf. Tools are held as shared references; one
// tool may serve many runs and concurrent calls at once, so every operation must be safe to run
// concurrently.

#include <expected>
#include <memory>

#include "codec/fwd.hpp"
#include "llm/content/tool_definition.hpp"
#include "llm/content/tool_output.hpp"
#include "llm/llm_error.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class Tool {
 public:
  virtual ~Tool() = default;

  //! The tool as the model is told of it, made afresh on each call.
  virtual ToolDefinition definition() const = 0;
  //! Runs one call with the model's arguments (moved in; the call's identifier is not passed).
  virtual runtime::Awaitable<std::expected<ToolOutput, LlmError>> execute(
      codec::JsonValue arguments) const = 0;
  //! True when a call of this tool ends the run with the call's arguments as its result; the run
  //! then does not execute it.
  virtual bool is_exit() const { return false; }
};

using SharedTool = std::shared_ptr<const Tool>;

}  // namespace vornek::llm
