// Length-based token estimates: no tokenizer, only the UTF-8 byte length of the text and a ratio
// of bytes per token. The chat window and the estimating counters share these two rules.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "llm/content/chat_message.hpp"

namespace vornek::llm::tokens {

//! The ratio the estimates use unless a counter is given its own.
inline constexpr double kDefaultCharsPerToken = 3.5;

//! ceil(bytes of `text` / chars_per_token); not-a-number and negative quotients give 0, one
//! beyond the largest 64-bit count that count.
std::uint64_t estimate_text_tokens(std::string_view text, double chars_per_token);

//! 3, plus for each message 4 and the estimate of its text when it has text
//! (MessageContent::as_text). The sum wraps at 2^64.
std::uint64_t estimate_message_tokens(std::span<const ChatMessage> messages,
                                      double chars_per_token);

}  // namespace vornek::llm::tokens
