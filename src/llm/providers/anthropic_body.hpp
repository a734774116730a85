#pragma once
// The pieces of the Anthropic Messages body that AnthropicProvider::build_request_body puts
// together: a message's "content", a tool result's "content", and the instruction that stands
// in for a response format (the API has no format member, so the schema is asked for in words,
// at the head of "system").

#include <string>

#include "codec/fwd.hpp"
#include "llm/content/chat_message.hpp"

namespace vornek::llm::anthropic {

//! A message's "content": its text as a JSON string, a single image as an array of its image
//! block (empty when the image cannot be sent), a part list as its content blocks.
codec::JsonValue message_content(const ChatMessage& message);

//! A tool result as the "content" of a tool-result block: a JSON string stays that string;
//! any other value becomes [{"type": "text", "text": the value as compact JSON}].
codec::JsonValue tool_result_content(const codec::JsonValue& value);

//! "You must respond with a JSON object that matches this exact JSON Schema:\n\n{schema}\n\n
//! Respond with ONLY the JSON object — no other text, no markdown, no code fences.", the schema
//! being the "schema" of a {"type": "json_schema", "json_schema": {"schema": ...}} format, else
//! the whole format, written with two-space indentation.
std::string structured_output_instruction(const codec::JsonValue& response_format);

}  // namespace vornek::llm::anthropic
