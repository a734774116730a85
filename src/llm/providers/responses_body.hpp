#pragma once
// The body of a Responses-style request (fal's "responses" route, and custom fal routes that
// declare that body format): the conversation as a flat list of input items, typed text parts,
// tool calls and tool results as items of their own, flat tool objects. Pure: no I/O, no state,
// never fails. Media the format cannot carry (local paths, content handles, other providers'
// files, audio URLs, video) is left out with one warning per dropped part, logged each time a
// body is built; the rest of the request is still sent.

#include <optional>
#include <span>
#include <string_view>

#include "codec/fwd.hpp"
#include "llm/content/chat_message.hpp"
#include "llm/content/content_part.hpp"
#include "llm/model_request.hpp"

namespace vornek::llm::responses_format {

//! The target of this renderer's own warnings.
inline constexpr const char* kTarget = "vornek_llm::providers::responses_format";

//! The type of a text part: assistant text is the model's own output, all other text its input.
enum class TextType : bool { Input, Output };

//! The whole body: "model" (the request's, else `configured_model`) and "input" always;
//! "tools", "tool_choice", "temperature" (null when not finite), "max_output_tokens" and
//! "response_format" when the request sets them. Nothing else: no "stream", "top_p" or
//! "instructions".
codec::JsonValue build_request_body(const ModelRequest& request, std::string_view configured_model);

//! The input items of the messages, in order: a message item per non-tool message (always, also
//! when its content is empty) followed by one function_call item per tool call; a
//! function_call_output item per tool message, followed by a user item holding the result's
//! media when any of it can be sent.
codec::JsonValue messages_to_input(std::span<const ChatMessage> messages);

//! The part for one content part, or none when it is left out (after its warning).
std::optional<codec::JsonValue> content_parts(const ContentPart& part, TextType text_type);

//! {"type": "input_image", ...} by URL, data URL ("image/png" when `media_type` is absent) or
//! the file id of an OpenAI or Responses file; JSON null, after a warning, for anything else.
codec::JsonValue image_part(const ImageSource& source,
                            const std::optional<std::string>& media_type);

}  // namespace vornek::llm::responses_format
