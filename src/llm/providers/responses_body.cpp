/*
 * Builds the JSON body from a ModelRequest without changing it. build_request_body gets its input
 * list from messages_to_input, which sends content parts through content_parts, and that picks a
 * converter by the type the part's variant holds. A converter that cannot express a source logs a
 * warning and yields no value (JSON null from image_part), and its caller skips the part, so one
 * dropped part never stops the others. Tool results take a path of their own, because their text
 * and their media end up in different items.
 */
#include "llm/providers/responses_body.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/text_writer.hpp"
#include "llm/content/content_warnings.hpp"
#include "llm/providers/openai_format.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::responses_format {

namespace {

using codec::JsonValue;

// Local paths are never read on the caller's behalf: the format takes no paths.
void responses_warn_local_file(RenderedKind kind) {
  switch (kind) {
    case RenderedKind::Image:
      VORNEK_WARN(kTarget,
                  "fal Responses API: local file source is not supported \xe2\x80\x94 use a URL "
                  "or base64 source instead; image content dropped.");
      break;
    case RenderedKind::Audio:
      VORNEK_WARN(kTarget,
                  "fal Responses API: local file source is not supported \xe2\x80\x94 use a URL "
                  "or base64 source instead; audio content dropped.");
      break;
    // File content lands here, and so would a kind that has no case of its own.
    default:
      VORNEK_WARN(kTarget,
                  "fal Responses API: local file source is not supported \xe2\x80\x94 use a URL "
                  "or base64 source instead; file content dropped.");
      break;
  }
}

// Files the format names by id: only those of the service this format belongs to.
bool responses_own_file(const ProviderFileSource& file) {
  return file.provider == ProviderId::OpenAi || file.provider == ProviderId::Responses;
}

// The data must already be base64, since nothing is encoded here: "image/png" with "QUJD" gives
// "data:image/png;base64,QUJD".
std::string responses_data_url(std::string_view mime, std::string_view data) {
  std::string url = "data:";
  url.append(mime).append(";base64,").append(data);
  return url;
}

// The branches test the source's alternatives one by one, and whatever is left over is reported as
// a local file. An alternative added to the variant would therefore get that warning until it has
// a branch.
std::optional<JsonValue> responses_file_part(const FileContent& file) {
  JsonValue part;
  if (const auto* url = std::get_if<UrlSource>(&file.source)) {
    part = {{"type", "input_file"}, {"file_url", url->url}};
  } else if (const auto* inline_data = std::get_if<Base64Source>(&file.source)) {
    // Inline data shares the file_url key with links, written as a data URL.
    part = {{"type", "input_file"},
            {"file_url", responses_data_url(file.media_type, inline_data->data)}};
  } else if (const auto* provider_file = std::get_if<ProviderFileSource>(&file.source)) {
    if (!responses_own_file(*provider_file)) {
      warn_foreign_provider_file(ProviderId::Responses, provider_file->provider, provider_file->id,
                                 RenderedKind::File);
      return std::nullopt;
    }
    part = {{"type", "input_file"}, {"file_id", provider_file->id}};
  } else if (const auto* handle = std::get_if<HandleSource>(&file.source)) {
    warn_unresolved_handle(ProviderId::Responses, handle->handle, RenderedKind::File);
    return std::nullopt;
  } else {
    responses_warn_local_file(RenderedKind::File);
    return std::nullopt;
  }
  // Reached only by the three forms that can be sent, since the dropped ones have returned by now.
  if (file.filename) part["filename"] = *file.filename;
  return part;
}

// Only inline data can be sent. The other sources differ just in the warning they log before
// falling through to the empty result at the end.
std::optional<JsonValue> responses_audio_part(const AudioContent& audio) {
  if (const auto* inline_data = std::get_if<Base64Source>(&audio.source)) {
    const std::string_view mime = audio.media_type ? *audio.media_type : std::string_view();
    // The format is whatever follows "audio/" in the media type: "audio/wav" gives "wav" and
    // "audio/mpeg" gives "mpeg". An absent type, or one outside "audio/", gives "mp3".
    const std::string format =
        mime.starts_with("audio/") ? std::string(mime.substr(6)) : std::string("mp3");
    return JsonValue{{"type", "input_audio"},
                     {"input_audio", {{"data", inline_data->data}, {"format", format}}}};
  }
  if (std::holds_alternative<UrlSource>(audio.source)) {
    VORNEK_WARN(kTarget,
                "fal Responses API: audio URL inputs are not supported; pass base64 data via "
                "AudioContent::from_base64 instead. Audio content dropped.");
  } else if (const auto* provider_file = std::get_if<ProviderFileSource>(&audio.source)) {
    // The format has no audio file ids, whoever holds the file.
    warn_foreign_provider_file(ProviderId::Responses, provider_file->provider, provider_file->id,
                               RenderedKind::Audio);
  } else if (const auto* handle = std::get_if<HandleSource>(&audio.source)) {
    warn_unresolved_handle(ProviderId::Responses, handle->handle, RenderedKind::Audio);
  } else {
    responses_warn_local_file(RenderedKind::Audio);
  }
  return std::nullopt;
}

// Any role besides system and assistant is sent as "user". Tool messages do not get this far,
// because messages_to_input handles them before it asks for a role name.
const char* responses_role_name(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "system";
    case ChatRole::Assistant:
      return "assistant";
    default:
      return "user";
  }
}

JsonValue responses_message_content(const MessageContent& content, TextType text_type) {
  // Made an array explicitly because a default JSON value is null: when every part is dropped, the
  // content must go out as [] and not as null.
  JsonValue parts = JsonValue::array();
  if (const auto* text = std::get_if<MessageContent::Text>(&content)) {
    // Dereferenced without a test because content_parts always returns a value for text. If text
    // could ever be dropped there, this line would need a check.
    parts.push_back(*content_parts(ContentPart(TextPart{*text}), text_type));
  } else if (const auto* image = std::get_if<MessageContent::Image>(&content)) {
    JsonValue part = image_part(image->source, image->media_type);
    if (!part.is_null()) parts.push_back(std::move(part));
  } else {
    for (const ContentPart& part : std::get<MessageContent::Parts>(content))
      if (auto converted = content_parts(part, text_type)) parts.push_back(std::move(*converted));
  }
  return parts;
}

// The format's tool choice; none leaves the member out.
std::optional<JsonValue> responses_tool_choice(const JsonValue& choice) {
  // "any" is translated to "required", and the three words the format shares pass through. Any
  // other string yields no value, so the body then carries no tool_choice.
  if (choice.is_string()) {
    const auto& text = choice.get_ref<const std::string&>();
    if (text == "auto" || text == "none" || text == "required") return choice;
    if (text == "any") return JsonValue("required");
    return std::nullopt;
  }
  if (!choice.is_object()) return std::nullopt;
  // An object that has a "type" is passed on as it is, with its other members unchecked. One with
  // only a name is wrapped: {"name": "lookup"} becomes {"type": "function", "name": "lookup"}.
  if (choice.contains("type")) return choice;
  auto name = choice.find("name");
  if (name != choice.end() && name->is_string())
    return JsonValue{{"type", "function"}, {"name", *name}};
  return std::nullopt;
}

}  // namespace

// Null marks a dropped image, so callers must test is_null before they store the result.
JsonValue image_part(const ImageSource& source, const std::optional<std::string>& media_type) {
  if (const auto* url = std::get_if<UrlSource>(&source))
    return {{"type", "input_image"}, {"image_url", url->url}};
  if (const auto* inline_data = std::get_if<Base64Source>(&source))
    return {{"type", "input_image"},
            {"image_url", responses_data_url(media_type.value_or("image/png"), inline_data->data)}};
  if (const auto* provider_file = std::get_if<ProviderFileSource>(&source)) {
    if (responses_own_file(*provider_file))
      return {{"type", "input_image"}, {"file_id", provider_file->id}};
    warn_foreign_provider_file(ProviderId::Responses, provider_file->provider, provider_file->id,
                               RenderedKind::Image);
    return nullptr;
  }
  if (const auto* handle = std::get_if<HandleSource>(&source)) {
    warn_unresolved_handle(ProviderId::Responses, handle->handle, RenderedKind::Image);
    return nullptr;
  }
  responses_warn_local_file(RenderedKind::Image);
  return nullptr;
}

std::optional<JsonValue> content_parts(const ContentPart& part, TextType text_type) {
  if (const auto* text = std::get_if<TextPart>(&part))
    return JsonValue{{"type", text_type == TextType::Output ? "output_text" : "input_text"},
                     {"text", text->text}};
  if (const auto* image = std::get_if<ImageContent>(&part)) {
    JsonValue converted = image_part(image->source, image->media_type);
    // Turns image_part's null into an absent value; otherwise the null itself would be pushed into
    // the content array as a part.
    if (converted.is_null()) return std::nullopt;
    return converted;
  }
  if (const auto* file = std::get_if<FileContent>(&part)) return responses_file_part(*file);
  if (const auto* audio = std::get_if<AudioContent>(&part)) return responses_audio_part(*audio);
  VORNEK_WARN(kTarget,
              "fal Responses API: video chat input is not supported; video content dropped.");
  return std::nullopt;
}

JsonValue messages_to_input(std::span<const ChatMessage> messages) {
  JsonValue items = JsonValue::array();
  for (const ChatMessage& message : messages) {
    // The output member takes only text, so media in a tool result follows in a user item right
    // after it. A result with text and one image gives two items, and one with text alone gives
    // one.
    if (message.role == ChatRole::Tool) {
      openai_format::TextAndParts result =
          openai_format::tool_result_text(message, ProviderId::Responses);
      items.push_back({{"type", "function_call_output"},
                       {"call_id", message.tool_call_id.value_or("")},
                       {"output", std::move(result.text)}});
      JsonValue media = JsonValue::array();
      for (const ContentPart& part : result.parts)
        if (auto converted = content_parts(part, TextType::Input))
          media.push_back(std::move(*converted));
      // Without this test a result whose media was all dropped would add a user item with empty
      // content.
      if (!media.empty()) items.push_back({{"role", "user"}, {"content", std::move(media)}});
      continue;
    }
    const TextType text_type =
        message.role == ChatRole::Assistant ? TextType::Output : TextType::Input;
    items.push_back({{"role", responses_role_name(message.role)},
                     {"content", responses_message_content(message.content, text_type)}});
    // Calls follow their message as separate items: an assistant message with two tool calls gives
    // three items in a row.
    for (const ToolCall& call : message.tool_calls) {
      // Arguments are sent as a string holding JSON text, not as a nested object, so they are
      // serialized here first.
      std::string arguments;
      codec::append_json(arguments, call.arguments.get());
      items.push_back({{"type", "function_call"},
                       {"call_id", call.id},
                       {"name", call.name},
                       {"arguments", std::move(arguments)}});
    }
  }
  return items;
}

JsonValue build_request_body(const ModelRequest& request, std::string_view configured_model) {
  JsonValue body = JsonValue::object();
  body["model"] = request.model ? *request.model : std::string(configured_model);
  body["input"] = messages_to_input(request.messages);
  // An empty list leaves the key out instead of sending an empty array.
  if (!request.tools.empty()) {
    JsonValue tools = JsonValue::array();
    for (const ToolDefinition& tool : request.tools)
      tools.push_back({{"type", "function"},
                       {"name", tool.name},
                       {"description", tool.description},
                       {"parameters", tool.parameters.get()}});
    body["tools"] = std::move(tools);
  }
  if (request.tool_choice)
    if (auto choice = responses_tool_choice(request.tool_choice->get()))
      body["tool_choice"] = *choice;
  if (request.temperature) {
    // JSON cannot express NaN or infinity, so such a temperature goes out as an explicit null,
    // while an unset one leaves the key out.
    const double widened = *request.temperature;
    body["temperature"] = std::isfinite(widened) ? JsonValue(widened) : JsonValue(nullptr);
  }
  if (request.max_tokens) body["max_output_tokens"] = *request.max_tokens;
  if (request.response_format) body["response_format"] = request.response_format->get();
  return body;
}

}  // namespace vornek::llm::responses_format
