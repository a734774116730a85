#include "llm/tool_execution.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "llm/agent_helpers.hpp"
#include "runtime/semaphore.hpp"

namespace vornek::llm::agent {

runtime::Awaitable<std::expected<ToolOutput, LlmError>> execute_tool_call(
    std::string name, codec::JsonValue arguments, std::vector<SharedTool> tools, SharedTool tool,
    std::shared_ptr<const runtime::Semaphore> limiter) {
  if (!tool) {
    std::string message =
        "unknown tool '" + name + "'; available tools: [" + available_tool_names(tools) + "]";
    co_return std::unexpected(LlmError::tool(std::move(message)));
  }
  // The permit is held in a frame-local optional so that it is returned however the call ends,
  // by an error value or by a cancellation unwinding the frame.
  std::optional<runtime::SemaphorePermit> permit;
  if (limiter) {
    auto acquiring = limiter->acquire();
    std::expected<runtime::SemaphorePermit, runtime::Error> acquired =
        co_await std::move(acquiring);
    if (!acquired) co_return std::unexpected(LlmError::tool(acquired.error().message()));
    permit.emplace(std::move(*acquired));
  }
  auto executing = tool->execute(std::move(arguments));
  std::expected<ToolOutput, LlmError> outcome = co_await std::move(executing);
  permit.reset();
  tool.reset();
  co_return outcome;
}

}  // namespace vornek::llm::agent
