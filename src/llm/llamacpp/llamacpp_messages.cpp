/*
 * Converts records on their way into and out of the back-end. Messages are copied into its form
 * before a generation, while results and chunks are taken by value so that their strings can be
 * moved out. Errors take one of two routes: a provider error for a call that failed as a whole, a
 * completion error for a failed stream item.
 */
#include "llm/llamacpp/llamacpp_messages.hpp"

#include <limits>

#include "llm/completion_error.hpp"

namespace vornek::llm::llamacpp {

namespace {

LlamaCppChatRole role_of(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return LlamaCppChatRole::System;
    case ChatRole::User:
      return LlamaCppChatRole::User;
    case ChatRole::Assistant:
      return LlamaCppChatRole::Assistant;
    case ChatRole::Tool:
      return LlamaCppChatRole::Tool;
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return LlamaCppChatRole::User;
}

// Seconds as whole milliseconds, saturating (a negative time gives 0).
std::uint64_t whole_ms(float seconds) {
  const double ms = static_cast<double>(seconds) * 1000.0;
  // The negated test also catches NaN, for which every comparison is false; casting NaN or -5.0 to
  // an unsigned integer would be undefined.
  if (!(ms > 0)) return 0;
  // The maximum, 2^64 - 1, becomes 2^64 as a double, so >= stops each value the cast could not
  // hold.
  if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  // The fraction is cut off: 0.0125 s is 12.5 ms and gives 12.
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

std::vector<LlamaCppChatMessage> to_llamacpp_messages(const std::vector<ChatMessage>& messages) {
  std::vector<LlamaCppChatMessage> converted;
  converted.reserve(messages.size());
  for (const ChatMessage& message : messages) {
    // An image, or parts without text, give an empty content.
    converted.push_back({role_of(message.role), message.content.as_text().value_or("")});
  }
  return converted;
}

ModelResponse to_model_response(LlamaCppInferenceResult result) {
  ModelResponse response;
  response.content = std::move(result.content);
  response.model = std::move(result.model);
  response.finish_reason = std::move(result.finish_reason);
  TokenUsage usage;
  usage.prompt_tokens = result.usage.prompt_tokens;
  usage.completion_tokens = result.usage.completion_tokens;
  usage.total_tokens = result.usage.total_tokens;
  response.usage = usage;
  const std::uint64_t ms = whole_ms(result.usage.total_time_sec);
  response.timing = RequestTiming{std::nullopt, ms, ms};
  return response;
}

StreamChunk to_stream_chunk(LlamaCppInferenceChunk chunk) {
  StreamChunk converted;
  converted.delta = std::move(chunk.delta);
  converted.finish_reason = std::move(chunk.finish_reason);
  return converted;
}

LlmError to_provider_error(const LlamaCppError& error) {
  return LlmError::provider("llamacpp", error.message());
}

LlmError to_stream_error(const LlamaCppError& error) {
  return LlmError::completion(CompletionError::stream(error.message()));
}

}  // namespace vornek::llm::llamacpp
