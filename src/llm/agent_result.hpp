#pragma once
// AgentResult: how an agent run ended: the final response, the conversation, the number of
// iterations, the summed usage and cost, and how long the run took. The two finishing tools make
// one directly: "finish" (the answer tool) and the workflow exit tool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/fwd.hpp"
#include "llm/content/chat_message.hpp"
#include "llm/model_response.hpp"
#include "llm/request_timing.hpp"
#include "llm/token_usage.hpp"

namespace vornek::llm {

struct AgentResult {
  ModelResponse response;
  std::vector<ChatMessage> messages;
  std::uint32_t iterations = 0;
  std::optional<TokenUsage> total_usage = {};
  std::optional<double> total_cost = {};  //!< US dollars
  RequestTiming timing;                   //!< total_ms only: the run's whole time
  friend bool operator==(const AgentResult&, const AgentResult&) = default;

  //! The result of a run that the model ends by calling "finish": none when `last` holds no
  //! such call. The first "finish" call's "answer", when it is a string, becomes the content;
  //! otherwise the content is empty (present). Finish reason "finish_tool"; the last response's
  //! metadata is kept.
  static std::optional<AgentResult> from_finish_answer(const ModelResponse& last,
                                                       std::span<const ChatMessage> messages,
                                                       std::uint32_t iterations,
                                                       const std::optional<TokenUsage>& total_usage,
                                                       std::optional<double> total_cost,
                                                       std::chrono::steady_clock::time_point start);

  //! The result of a run that the model ends by calling the workflow exit tool with
  //! `arguments`: their "summary", when it is a string, becomes the content (else none), and
  //! the whole arguments the metadata. Finish reason "exit_tool".
  static AgentResult from_finish_workflow(const codec::JsonValue& arguments,
                                          const ModelResponse& last,
                                          std::span<const ChatMessage> messages,
                                          std::uint32_t iterations,
                                          std::optional<double> total_cost,
                                          const std::optional<TokenUsage>& total_usage,
                                          std::chrono::steady_clock::time_point start);
};

}  // namespace vornek::llm
