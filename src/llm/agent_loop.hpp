#pragma once
// The agent loop: asks one model with the conversation and the tools, runs the tools it asks
// for, appends their results and asks again, until the model answers without a tool call, a
// finish tool ends the run, or the iteration limit is spent; then one closing call without
// tools gives the answer. A failing tool never ends the run: its error text goes back to the
// model as the tool's result. Only a failed model call ends the run with an error.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/agent_config.hpp"
#include "llm/agent_result.hpp"
#include "llm/content/chat_message.hpp"
#include "llm/llm_error.hpp"
#include "llm/tool.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class CompletionModel;

namespace agent {

//! A call the model asked for, announced before any tool of its iteration runs.
struct ToolCalledEvent {
  std::uint32_t iteration = 0;
  ToolCall call;
};
//! A call that produced a result (for an exit tool: the call's arguments).
struct ToolResultEvent {
  std::uint32_t iteration = 0;
  std::string tool_name;
  events::OwnedJson result;
};
//! A call that failed; `result` is what the model is shown: {"error": error}.
struct ToolErrorEvent {
  std::uint32_t iteration = 0;
  std::string tool_name;
  events::OwnedJson result;
  std::string error;
};
struct IterationCompleteEvent {
  std::uint32_t iteration = 0;
  bool had_tool_calls = false;
};

using AgentEvent =
    std::variant<ToolCalledEvent, ToolResultEvent, ToolErrorEvent, IterationCompleteEvent>;

//! Receives the run's events on the run's own thread, in emission order; must not wait.
using AgentEventSink = std::function<void(AgentEvent)>;

//! Runs the loop over `model` (never null) with the caller's `tools`, in the order offered. The
//! finish tools are added as `config` says; `sink` (may be empty) sees every event. The result
//! keeps the conversation as it stood at the end; the final answer is not appended to it.
runtime::Awaitable<std::expected<AgentResult, LlmError>> run_agent_loop(
    std::shared_ptr<CompletionModel> model, std::vector<ChatMessage> messages,
    std::vector<SharedTool> tools, AgentConfig config, AgentEventSink sink);

}  // namespace agent
}  // namespace vornek::llm
