#pragma once
// One generation on a loaded llama.cpp engine: the conversation formatted with the model's chat
// template, tokenized, decoded in a context of its own, then sampled token by token with a fixed
// chain until the model ends its turn or the budget is spent. Whole and streamed forms share the
// loop. Everything here blocks its thread: the provider runs it on the blocking pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "llm/llamacpp/llamacpp_engine.hpp"
#include "llm/llamacpp/llamacpp_error.hpp"

namespace vornek::llm::llamacpp {

enum class LlamaCppChatRole : std::uint8_t { System, User, Assistant, Tool };

//! "system", "user", "assistant" or "tool".
const char* role_name(LlamaCppChatRole role) noexcept;

struct LlamaCppChatMessage {
  LlamaCppChatRole role = LlamaCppChatRole::User;
  std::string content;
  bool operator==(const LlamaCppChatMessage&) const = default;
};

struct LlamaCppInferenceUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;  //!< not counting the end-of-generation token
  std::uint32_t total_tokens = 0;
  float total_time_sec = 0;  //!< the sampling loop only
};

struct LlamaCppInferenceResult {
  std::optional<std::string> content;  //!< absent when nothing was generated
  std::string finish_reason;           //!< "stop" or "length"
  std::string model;
  LlamaCppInferenceUsage usage;
};

//! A text chunk (delta, no finish reason) or the last chunk (no delta, the finish reason).
struct LlamaCppInferenceChunk {
  std::optional<std::string> delta;
  std::optional<std::string> finish_reason;
};

using LlamaCppStreamItem = std::expected<LlamaCppInferenceChunk, LlamaCppError>;

//! What one call asks beyond its messages.
struct GenerationLimits {
  //! A cap on the generated tokens; absent leaves only the context size as the bound.
  std::optional<std::uint32_t> max_tokens;
};

//! The prompt's tokens. The template's own text is tokenized with special-token parsing, each
//! message's content without it, so that a user who writes "<|im_end|>" gets those characters,
//! not the control token. Failure: Inference "tokenization failed: ...".
std::expected<std::vector<std::int32_t>, LlamaCppError> prompt_tokens(
    const LlamaCppEngine& engine, const std::vector<LlamaCppChatMessage>& messages);

//! The whole form.
std::expected<LlamaCppInferenceResult, LlamaCppError> generate(
    const LlamaCppEngine& engine, const std::vector<LlamaCppAdapter>& adapters,
    const std::vector<LlamaCppChatMessage>& messages, GenerationLimits limits);

//! The streamed form: each item goes to `send`, which answers false once nobody reads any more;
//! generation then stops at once. An error is sent as the last item.
void generate_streamed(const LlamaCppEngine& engine, const std::vector<LlamaCppAdapter>& adapters,
                       const std::vector<LlamaCppChatMessage>& messages, GenerationLimits limits,
                       const std::function<bool(LlamaCppStreamItem)>& send);

}  // namespace vornek::llm::llamacpp
