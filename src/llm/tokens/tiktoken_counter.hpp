// TiktokenCounter: exact token counts for one model, with the published encoding that the
// model uses. Counters share their encoding's immutable tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "llm/content/chat_message.hpp"
#include "llm/llm_error.hpp"
#include "llm/tokens/bpe_encoding.hpp"

namespace vornek::llm::tokens {

//! The encoding a model name uses (exact names, then name prefixes), or nothing.
std::optional<EncodingName> encoding_for_model(std::string_view model);

class TiktokenCounter {
 public:
  //! The counter of a model; Unsupported for a model with no known encoding.
  static std::expected<TiktokenCounter, LlmError> for_model(std::string_view model);

  //! Tokens of a text, every special token of the encoding counted as one.
  std::size_t count_tokens(std::string_view text) const { return encoding_->count(text); }
  //! The prompt cost of a conversation: per message its role, overhead, text, name and tool
  //! calls, plus 3 for the reply's priming. Never negative; 3 for no messages.
  std::int32_t count_message_tokens(std::span<const ChatMessage> messages) const;

  std::uint32_t context_window() const { return context_window_; }
  std::int32_t tokens_per_message() const { return tokens_per_message_; }
  //! Kept for callers that price names separately; count_message_tokens adds no name overhead.
  std::int32_t tokens_per_name() const { return tokens_per_name_; }

 private:
  TiktokenCounter(std::shared_ptr<const BpeEncoding> encoding, std::uint32_t context_window,
                  std::int32_t tokens_per_message, std::int32_t tokens_per_name)
      : encoding_(std::move(encoding)),
        context_window_(context_window),
        tokens_per_message_(tokens_per_message),
        tokens_per_name_(tokens_per_name) {}

  std::shared_ptr<const BpeEncoding> encoding_;
  std::uint32_t context_window_;
  std::int32_t tokens_per_message_;
  std::int32_t tokens_per_name_;
};

}  // namespace vornek::llm::tokens
