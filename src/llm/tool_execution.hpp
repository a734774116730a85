#pragma once
// The execution of one tool call of a model turn. The agent run creates the calls of a turn
// together and drives them concurrently; a limiter shared by the run's calls bounds how many
// tools execute at once, and hands its permits out in the order the calls began to wait.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "codec/fwd.hpp"
#include "llm/tool.hpp"
#include "runtime/fwd.hpp"

namespace vornek::llm::agent {

//! Runs the call of `name` with `arguments` on `tool`, the tool agent::find_tool found for the
//! name in `tools` (null: none). Without a tool: the Tool error "unknown tool '{name}';
//! available tools: [{names}]", and the limiter is not touched. Otherwise a permit of `limiter`
//! (when given) is held for exactly the tool's `execute`, and its outcome is returned unchanged,
//! a failure included. A limiter found closed is the Tool error "semaphore closed": the run
//! never closes it while calls wait, so that is a broken invariant, reported, not fatal.
runtime::Awaitable<std::expected<ToolOutput, LlmError>> execute_tool_call(
    std::string name, codec::JsonValue arguments, std::vector<SharedTool> tools, SharedTool tool,
    std::shared_ptr<const runtime::Semaphore> limiter);

}  // namespace vornek::llm::agent
