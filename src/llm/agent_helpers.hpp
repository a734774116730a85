#pragma once
// The fixed pieces of an agent run: finding a tool by name, naming the tools for an error, and
// the request of the closing call that the run makes without tools once its iterations are
// spent.

#include <span>
#include <string>
#include <string_view>

#include "llm/agent_config.hpp"
#include "llm/content/chat_message.hpp"
#include "llm/model_request.hpp"
#include "llm/tool.hpp"

namespace vornek::llm::agent {

//! The first tool whose definition's name equals `name` byte for byte, or null. Definitions are
//! made afresh: each tool before the match is asked again on every lookup.
SharedTool find_tool(std::span<const SharedTool> tools, std::string_view name);

//! The definitions' names in list order, joined with ", "; empty for no tools.
std::string available_tool_names(std::span<const SharedTool> tools);

//! The closing call's request: the conversation, no tools, the options' temperature and token
//! limit, nothing else.
ModelRequest final_answer_request(std::span<const ChatMessage> messages,
                                  const AgentConfig& options);

}  // namespace vornek::llm::agent
