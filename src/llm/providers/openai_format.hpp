#pragma once
// The OpenAI chat wire form of message content, shared by the OpenAI, OpenAI-compatible and
// Azure chat bodies and parts of the Responses and fal bodies: a message's content, one part,
// an image, the text of a tool message, and the tool choice. Content the form cannot carry is
// dropped with one warning per dropped item (target kFormatTarget), never sent half-formed.
// Nothing here fails.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/fwd.hpp"
#include "llm/content/chat_message.hpp"
#include "llm/content/content_part.hpp"
#include "llm/content/message_content.hpp"
#include "llm/content/provider_id.hpp"

namespace vornek::llm {
struct ModelRequest;
}  // namespace vornek::llm

namespace vornek::llm::openai_format {

//! The target of the drop warnings.
inline constexpr const char* kFormatTarget = "vornek_llm::providers::openai_format";

//! A string's text unquoted; any other value as compact JSON text.
std::string value_to_text(const codec::JsonValue& value);

//! The texts of the parts joined by "\n", and the other parts in order.
struct TextAndParts {
  std::string text;
  std::vector<ContentPart> parts;
};
TextAndParts parts_text(std::span<const ContentPart> parts);

//! What a tool message tells the model: its result's override (a provider-raw one only when
//! written for `provider`), else the result's data, else the message's content; with the
//! non-text parts of that content. Empty for a message of any other role.
TextAndParts tool_result_text(const ChatMessage& message, ProviderId provider);

//! {"type": "image_url", "image_url": {"url": ...}} from a URL or inline data (a data URL,
//! "image/png" unless the image names its type); null after a warning for anything else.
codec::JsonValue image_part(const ImageContent& image);

//! One part in wire form: text, image_url or input_audio; null after a warning when dropped.
codec::JsonValue media_part(const ContentPart& part);

//! A message's "content": a JSON string for text, else an array of the parts that could be
//! sent (possibly empty).
codec::JsonValue content_parts(const MessageContent& content);

//! The request's tool choice in wire form, or none (the body then goes without one).
std::optional<codec::JsonValue> wire_tool_choice(const codec::JsonValue& choice);

//! A message's tool calls in wire form: {"id", "type": "function", "function": {"name",
//! "arguments" as compact JSON text}} each.
codec::JsonValue wire_tool_calls(const std::vector<ToolCall>& calls);

//! The user message that carries a tool result's media after the tool message (the tool message
//! itself holds text only); none when no part could be sent.
std::optional<codec::JsonValue> tool_media_message(const std::vector<ContentPart>& parts);

//! A role's name on the chat wire: "system", "user", "assistant" or "tool".
std::string_view role_name(ChatRole role);

//! Puts the request's tools ("tools", as functions) and its tool choice ("tool_choice") into a
//! chat body, each only when the request has one.
void put_tools(codec::JsonValue& body, const ModelRequest& request);

}  // namespace vornek::llm::openai_format
