// The accessors through which the rest of the system looks at message content.

#include <nlohmann/json.hpp>

#include "llm/content/chat_message.hpp"
#include "llm/content/message_content.hpp"

namespace vornek::llm {

// Plain text, even an empty string, gives one text part and a lone image gives one image part, so
// callers can walk a single list whatever the form. The parts are copies.
std::vector<ContentPart> MessageContent::to_parts() const {
  if (const auto* text = std::get_if<Text>(this)) return {ContentPart(TextPart{*text})};
  if (const auto* image = std::get_if<Image>(this)) return {ContentPart(*image)};
  return std::get<Parts>(*this);
}

// The references point into this object, so the list must not outlive it or a change to its
// content. Parts that are not images are skipped, and order is kept.
std::vector<std::reference_wrapper<const ImageContent>> MessageContent::image_parts() const {
  std::vector<std::reference_wrapper<const ImageContent>> images;
  if (const auto* image = std::get_if<Image>(this)) images.emplace_back(*image);
  if (const auto* parts = std::get_if<Parts>(this))
    for (const ContentPart& part : *parts)
      if (const auto* image = std::get_if<ImageContent>(&part)) images.emplace_back(*image);
  return images;
}

ChatMessage ChatMessage::tool_result_message(std::string tool_call_id, std::string tool_name,
                                             ToolOutput output) {
  ChatMessage message{.role = ChatRole::Tool,
                      .content = std::string(),
                      .tool_call_id = std::move(tool_call_id),
                      .name = std::move(tool_name)};
  // This reference looks into `output`, so it must not be read after the move below; the branch
  // conditions use it before that.
  const codec::JsonValue& data = output.data.get();
  if (!output.llm_override && data.is_string())
    message.content = data.get<std::string>();
  else if (output.llm_override || !data.is_null())
    message.tool_result = std::move(output);
  return message;
}

std::optional<ToolResultView> ChatMessage::tool_result_value() const {
  if (role != ChatRole::Tool) return std::nullopt;
  // Null data was stored as empty text, so it comes back here as "" and not as null.
  if (!tool_result) return ToolResultView{codec::JsonValue(content.as_text().value_or(""))};
  return ToolResultView{tool_result->data,
                        tool_result->llm_override ? &*tool_result->llm_override : nullptr};
}

}  // namespace vornek::llm
