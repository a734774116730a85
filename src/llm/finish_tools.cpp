/*
 * Describes two tools to the model and hands back the arguments of a call to either. Each
 * definition pairs a fixed description with a JSON schema built afresh per call. Each execute
 * moves its arguments into the output without checking them against that schema, so a reader of
 * the output has to allow for missing or mistyped fields.
 */
#include "llm/finish_tools.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <utility>

namespace vornek::llm {

namespace {

// The models read these texts to decide when to stop: they are kept word for word.
constexpr const char* kFinishDescription =
    "Call this tool when you have the final answer and want to stop using tools. Pass the final "
    "answer as the 'answer' argument.";
constexpr const char* kFinishWorkflowDescription =
    "Call this tool to terminate the agent loop and return a final structured result. The "
    "`result` argument can be any JSON value (object, array, string, number, etc.); `summary` is "
    "an optional human-readable description of what was accomplished.";

codec::JsonValue finish_parameters() {
  // nlohmann/json turns a braced list into an object when every element is a pair led by a string,
  // and into an array otherwise. The explicit array() for "required" leaves no room for that
  // guess.
  return {{"type", "object"},
          {"properties",
           {{"answer",
             {{"type", "string"}, {"description", "The final answer to return to the user."}}}}},
          {"required", codec::JsonValue::array({"answer"})}};
}

// "result" has no "type": any JSON value is a result.
codec::JsonValue finish_workflow_parameters() {
  // Only "result" is required, so a call may leave "summary" out.
  return {
      {"type", "object"},
      {"properties",
       {{"result", {{"description", "The final structured result of the workflow."}}},
        {"summary",
         {{"type", "string"}, {"description", "Optional human-readable summary of the result."}}}}},
      {"required", codec::JsonValue::array({"result"})}};
}

}  // namespace

ToolDefinition FinishTool::definition() const {
  return ToolDefinition{"finish", kFinishDescription, finish_parameters()};
}

runtime::Awaitable<std::expected<ToolOutput, LlmError>> FinishTool::execute(
    codec::JsonValue arguments) const {
  // co_return alone makes this a coroutine; nothing in it waits.
  co_return ToolOutput{std::move(arguments)};
}

ToolDefinition FinishWorkflowTool::definition() const {
  return ToolDefinition{name_, kFinishWorkflowDescription, finish_workflow_parameters()};
}

runtime::Awaitable<std::expected<ToolOutput, LlmError>> FinishWorkflowTool::execute(
    codec::JsonValue arguments) const {
  co_return ToolOutput{std::move(arguments)};
}

}  // namespace vornek::llm
