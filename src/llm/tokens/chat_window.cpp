/*
 * Trims a message list from its oldest end, re-estimating the whole list after each removal.
 */
#include "llm/tokens/chat_window.hpp"

#include <algorithm>

#include "llm/tokens/token_estimate.hpp"

namespace vornek::llm::tokens {

std::uint64_t ChatWindow::token_count() const {
  return estimate_message_tokens(messages_, chars_per_token_);
}

void ChatWindow::push(ChatMessage message) {
  messages_.push_back(std::move(message));
  while (token_count() > max_tokens_) {
    const auto oldest = std::find_if(messages_.begin(), messages_.end(),
                                     [](const auto& m) { return m.role != ChatRole::System; });
    // With only system messages left, the window stays over budget.
    if (oldest == messages_.end()) return;
    // This can be the message just pushed, if it alone is too long.
    messages_.erase(oldest);
    if (messages_.empty()) return;
  }
}

}  // namespace vornek::llm::tokens
