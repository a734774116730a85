#include "llm/tokens/chat_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>


namespace vornek::llm::tokens {

namespace {
// ceil(bytes / ratio) as an unsigned count: not-a-number and negatives give 0, the too-large
// the largest count.
std::uint64_t text_estimate(std::size_t bytes, double chars_per_token) {
  const double q = std::ceil(static_cast<double>(bytes) / chars_per_token);
  if (!(q > 0)) return 0;
  if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}
}  // namespace

std::uint64_t ChatWindow::token_count() const {
  std::uint64_t total = 3;
  for (const auto& message : messages_) {
    total += 4;
    if (const auto text = message.content.as_text()) {
      total += text_estimate(text->size(), chars_per_token_);
    }
  }
  return total;
}

void ChatWindow::push(ChatMessage message) {
  messages_.push_back(std::move(message));
  while (token_count() > max_tokens_) {
    const auto oldest = std::find_if(messages_.begin(), messages_.end(),
                                     [](const auto& m) { return m.role != ChatRole::System; });
    if (oldest == messages_.end()) return;
    messages_.erase(oldest);
    if (messages_.empty()) return;
  }
}

}  // namespace vornek::llm::tokens
