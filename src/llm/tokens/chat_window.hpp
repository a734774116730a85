// ChatWindow: a conversation kept under a token budget by dropping its oldest non-system
// messages. Its estimate is length-based, not exact.
#pragma once

#include <cstdint>
#include <vector>

#include "llm/content/chat_message.hpp"

namespace vornek::llm::tokens {

class ChatWindow {
 public:
  explicit ChatWindow(std::uint32_t max_tokens) : max_tokens_(max_tokens) {}

  //! Appends the message, then drops the oldest non-system messages while over budget. System
  //! messages are never dropped, even when they alone exceed it.
  void push(ChatMessage message);
  //! 3, plus per message 4 and its text's bytes divided by chars_per_token, rounded up.
  std::uint64_t token_count() const;
  void clear() { messages_.clear(); }

  const std::vector<ChatMessage>& messages() const { return messages_; }
  std::uint32_t max_tokens() const { return max_tokens_; }
  double chars_per_token() const { return chars_per_token_; }

 private:
  std::vector<ChatMessage> messages_;
  std::uint32_t max_tokens_;
  double chars_per_token_ = 3.5;
};

}  // namespace vornek::llm::tokens
