#pragma once
// The Gemini renderer of a conversation: message content as Gemini "parts" (text, inline data,
// file references, function calls and responses), as the Gemini request body puts them into
// each "contents" entry. Media the API cannot take, or that needs a content store, is dropped
// with a warning; nothing is fetched, resolved or uploaded here, and nothing fails.
//
// The whole body is GeminiProvider::build_request_body (gemini.hpp), written in gemini_body.cpp
// with these helpers.

#include <span>
#include <vector>

#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/content/chat_message.hpp"
#include "llm/content/content_part.hpp"

namespace vornek::llm::gemini {

//! The target of the provider's spans and of its own warnings.
inline constexpr const char* kProviderTarget = "vornek_llm::providers::gemini";

//! The parts of a message's content, as a JSON array: one {"text": ...} for text, the image's
//! part for a single image, one part per sendable part of a list (dropped ones left out).
codec::JsonValue content_parts(const ChatMessage& message);

//! {"fileData": ...} for a URL or a Gemini file, {"inlineData": ...} for base64 data, with the
//! image's media type or "image/png"; JSON null, after a warning, for anything else.
codec::JsonValue image_part(const ImageContent& image);

//! One part of any kind: {"text": ...} for text, else the media rules of image_part with the
//! part's media type (audio "audio/mp3", video "video/mp4" when it names none); JSON null,
//! after a warning, when the part cannot be sent.
codec::JsonValue media_part(const ContentPart& part);

//! What a tool result made of parts shows: {"result": the texts joined by "\n"}, or {} when no
//! part is text, and the other parts in order, to be sent after it.
struct ToolResultParts {
  std::vector<ContentPart> media;
  events::OwnedJson response;
};
ToolResultParts tool_result_parts(std::span<const ContentPart> parts);

//! A function response's "response": an object as it is, any other value as {"result": value}.
codec::JsonValue function_response_value(const codec::JsonValue& value);

}  // namespace vornek::llm::gemini
