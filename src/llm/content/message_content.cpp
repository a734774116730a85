// The text of message content, in the engine library: the in-process back-ends, which are built
// without the rest of the model layer, read their prompts through it.

#include "llm/content/message_content.hpp"

namespace vornek::llm {

std::optional<std::string> MessageContent::as_text() const {
  if (const auto* text = std::get_if<Text>(this)) return *text;
  const auto* parts = std::get_if<Parts>(this);
  if (!parts) return std::nullopt;
  std::optional<std::string> joined;
  for (const ContentPart& part : *parts) {
    const auto* text = std::get_if<TextPart>(&part);
    if (!text) continue;
    if (joined)
      joined->push_back('\n');
    else
      joined.emplace();
    joined->append(text->text);
  }
  return joined;
}

}  // namespace vornek::llm
