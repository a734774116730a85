/*
 * Looks up and lists the tools of an agent run and builds the request or the result that closes
 * it. Both AgentResult factories start from finished_run, which carries over the shared parts of
 * the last response and the run's totals, and then set content, finish reason and metadata
 * themselves. They read their text from a tool call's JSON arguments through string_argument,
 * which treats a value of the wrong type as absent. Nothing here keeps state between calls.
 */
#include "llm/agent_helpers.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "llm/agent_result.hpp"

namespace vornek::llm {

namespace agent {

SharedTool find_tool(std::span<const SharedTool> tools, std::string_view name) {
  // Entries must not be null, since each is dereferenced. The returned pointer shares ownership,
  // so the tool outlives the list if need be.
  for (const SharedTool& tool : tools)
    if (tool->definition().name == name) return tool;
  return nullptr;
}

std::string available_tool_names(std::span<const SharedTool> tools) {
  std::string names;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // The separator goes before each name but the first, so "a" and "b" give "a, b" and a single
    // name has no comma.
    if (i > 0) names += ", ";
    names += tools[i]->definition().name;
  }
  return names;
}

ModelRequest final_answer_request(std::span<const ChatMessage> messages,
                                  const AgentConfig& options) {
  ModelRequest request;
  // Copied, because run_agent_loop still puts its own list into the result after the closing call.
  // A system prompt is already the first of these messages, so `options` is not consulted for it.
  request.messages.assign(messages.begin(), messages.end());
  request.temperature = options.temperature;
  request.max_tokens = options.max_tokens;
  return request;
}

}  // namespace agent

namespace {

// What both finishing tools keep of the last response and the run; the caller sets content,
// finish reason and metadata.
AgentResult finished_run(const ModelResponse& last, std::span<const ChatMessage> messages,
                         std::uint32_t iterations, const std::optional<TokenUsage>& total_usage,
                         std::optional<double> total_cost,
                         std::chrono::steady_clock::time_point start) {
  AgentResult result;
  result.response.model = last.model;
  result.response.images = last.images;
  result.response.audio = last.audio;
  result.response.videos = last.videos;
  result.response.usage = last.usage;
  result.response.cost = last.cost;
  // The last call's own timing; `result.timing` below spans the whole run from `start`.
  result.response.timing = last.timing;
  result.messages.assign(messages.begin(), messages.end());
  result.iterations = iterations;
  result.total_usage = total_usage;
  result.total_cost = total_cost;
  result.timing = RequestTiming::from_elapsed(start);
  return result;
}

// The string held under `key` when `arguments` is an object that has one there.
std::optional<std::string> string_argument(const codec::JsonValue& arguments, const char* key) {
  // Arguments that are null, an array or a bare string count as having no such key.
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(key);
  // Checked before get, which throws on another type: {"answer": 42} yields nothing, not "42".
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// run_agent_loop calls this before appending the response to the conversation, so the result's
// messages end ahead of the finishing call.
std::optional<AgentResult> AgentResult::from_finish_answer(
    const ModelResponse& last, std::span<const ChatMessage> messages, std::uint32_t iterations,
    const std::optional<TokenUsage>& total_usage, std::optional<double> total_cost,
    std::chrono::steady_clock::time_point start) {
  const ToolCall* finish = nullptr;
  for (const ToolCall& call : last.tool_calls) {
    // The first "finish" call wins; other calls in the same response are ignored.
    if (call.name == "finish") {
      finish = &call;
      break;
    }
  }
  // Tells the loop to go on and handle the response's tool calls as usual.
  if (!finish) return std::nullopt;
  AgentResult result = finished_run(last, messages, iterations, total_usage, total_cost, start);
  // A missing or non-string answer still ends the run, with empty text as the content.
  result.response.content = string_argument(finish->arguments.get(), "answer").value_or("");
  result.response.finish_reason = "finish_tool";
  result.response.metadata = last.metadata;
  return result;
}

// Takes the cost before the usage, the reverse of from_finish_answer.
AgentResult AgentResult::from_finish_workflow(const codec::JsonValue& arguments,
                                              const ModelResponse& last,
                                              std::span<const ChatMessage> messages,
                                              std::uint32_t iterations,
                                              std::optional<double> total_cost,
                                              const std::optional<TokenUsage>& total_usage,
                                              std::chrono::steady_clock::time_point start) {
  AgentResult result = finished_run(last, messages, iterations, total_usage, total_cost, start);
  // Unlike the answer above, a missing summary leaves the content absent rather than empty.
  result.response.content = string_argument(arguments, "summary");
  result.response.finish_reason = "exit_tool";
  // The whole arguments are kept, so fields besides the summary reach the caller; the response's
  // own metadata is not carried over.
  result.response.metadata = arguments;
  return result;
}

}  // namespace vornek::llm
