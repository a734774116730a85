#pragma once
// The two built-in tools that end an agent run. `FinishTool` ("finish") carries the final
// answer as text; the run recognises a call of it by name and reads its "answer". A
// `FinishWorkflowTool` (named "finish_workflow" unless the run's options say otherwise) carries
// a structured result of any JSON shape and is an exit tool: calling it ends the run with the
// call's arguments. Both are stateless apart from the name and never fail.

#include <expected>
#include <string>

#include "codec/fwd.hpp"
#include "llm/tool.hpp"

namespace vornek::llm {

class FinishTool final : public Tool {
 public:
  ToolDefinition definition() const override;
  //! The arguments as received, as data; no override.
  runtime::Awaitable<std::expected<ToolOutput, LlmError>> execute(
      codec::JsonValue arguments) const override;
};

class FinishWorkflowTool final : public Tool {
 public:
  explicit FinishWorkflowTool(std::string name = "finish_workflow") : name_(std::move(name)) {}

  //! Under the tool's name; description and parameters are the same whatever the name.
  ToolDefinition definition() const override;
  //! The arguments as received, as data; no override.
  runtime::Awaitable<std::expected<ToolOutput, LlmError>> execute(
      codec::JsonValue arguments) const override;
  bool is_exit() const override { return true; }

 private:
  std::string name_;
};

}  // namespace vornek::llm
