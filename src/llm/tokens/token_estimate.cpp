/*
 * Estimates tokens from byte lengths; the message estimate adds fixed overheads to the text
 * estimate.
 */
#include "llm/tokens/token_estimate.hpp"

#include <cmath>
#include <limits>

namespace vornek::llm::tokens {

std::uint64_t estimate_text_tokens(std::string_view text, double chars_per_token) {
  // 10 bytes at 3.5 bytes per token give 2.86, rounded up to 3.
  const double q = std::ceil(static_cast<double>(text.size()) / chars_per_token);
  // Written as a negation so that not-a-number, which fails every ordering comparison, also
  // returns here.
  if (!(q > 0)) return 0;
  // 2^64: the first double that no 64-bit count holds.
  if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

std::uint64_t estimate_message_tokens(std::span<const ChatMessage> messages,
                                      double chars_per_token) {
  std::uint64_t total = 3;
  for (const auto& message : messages) {
    total += 4;
    if (const auto text = message.content.as_text()) {
      total += estimate_text_tokens(*text, chars_per_token);
    }
  }
  return total;
}

}  // namespace vornek::llm::tokens
