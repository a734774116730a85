// The text of a message's content, as counters and windows measure it.
#pragma once

#include <optional>
#include <string>

#include "llm/content/message_content.hpp"

namespace vornek::llm::tokens {

//! Plain text as it stands; the text parts of a part list joined with "\n"; nothing for an
//! image or a list without text parts.
std::optional<std::string> message_text(const MessageContent& content);

}  // namespace vornek::llm::tokens
