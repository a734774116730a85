/*
 * Flattens message content to plain text, passing over parts that are not text.
 */
#include "llm/tokens/message_text.hpp"

#include <variant>

namespace vornek::llm::tokens {

std::optional<std::string> message_text(const MessageContent& content) {
  if (const auto* text = std::get_if<MessageContent::Text>(&content)) return *text;
  const auto* parts = std::get_if<MessageContent::Parts>(&content);
  if (parts == nullptr) return std::nullopt;
  // Unset until a text part is seen: no text part gives nullopt, while empty first text still
  // earns a newline before the next.
  std::optional<std::string> joined;
  for (const auto& part : *parts) {
    const auto* text = std::get_if<ContentPart::Text>(&part);
    if (text == nullptr) continue;
    if (joined) {
      *joined += '\n';
      *joined += text->text;
    } else {
      joined = text->text;
    }
  }
  return joined;
}

}  // namespace vornek::llm::tokens
