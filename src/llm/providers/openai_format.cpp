/*
 * Converts messages, content parts, tool definitions and tool calls into the JSON shapes of a
 * chat-completions body. A part that has no such shape is logged and becomes a null JsonValue,
 * which the list builders content_parts and tool_media_message leave out. Tool results take two
 * steps: tool_result_text gives the text for the tool message and sets other parts aside, then
 * tool_media_message turns those into a user message. The functions share no state, so a caller
 * may use them in the order its body needs.
 */
#include "llm/providers/openai_format.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <variant>

#include "codec/text_writer.hpp"
#include "llm/content/content_warnings.hpp"
#include "llm/model_request.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::openai_format {

using codec::JsonValue;

namespace {

JsonValue wire_image_url(std::string url) {
  // The double braces matter: {{"url", x}} is the object {"url": x}, while {"url", x} would be an
  // array of two strings.
  return JsonValue{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}};
}

std::string data_url(std::string_view media_type, std::string_view data) {
  // The data must be base64 already, as nothing is encoded here: "image/png" and "QUJD" give
  // data:image/png;base64,QUJD.
  return fmt::format("data:{};base64,{}", media_type, data);
}

// The drop of a handle or another provider's file, which only a content store could send.
void warn_stored_source(const ImageSource& source, RenderedKind kind) {
  // Other kinds of source pass through unlogged; the callers deal with URL, base64 and local file
  // sources before they come here.
  if (const auto* handle = std::get_if<HandleSource>(&source)) {
    warn_unresolved_handle(ProviderId::OpenAi, handle->handle, kind);
  } else if (const auto* file = std::get_if<ProviderFileSource>(&source)) {
    warn_foreign_provider_file(ProviderId::OpenAi, file->provider, file->id, kind);
  }
}

}  // namespace

std::string value_to_text(const JsonValue& value) {
  // A string is returned bare, without JSON quotes or escapes, so a tool's plain text reads as
  // text. Other values become their JSON text.
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  out.reserve(128);
  codec::append_json(out, value);
  return out;
}

TextAndParts parts_text(std::span<const ContentPart> parts) {
  TextAndParts out;
  // A flag and not a test for empty text, so an empty first part still gets its line break: "" and
  // "a" give "\na". Parts that are not text add no break: "a", an image and "b" give "a\nb" with
  // the image set aside.
  bool first = true;
  for (const ContentPart& part : parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      if (!first) out.text += '\n';
      first = false;
      out.text += text->text;
    } else {
      out.parts.push_back(part);
    }
  }
  return out;
}

// Picks what the model is shown of a tool's result. An llm_override wins over the result's data,
// and a tool_result of either kind wins over the message's own content, which counts only when
// there is no result. Roles other than Tool give an empty answer.
TextAndParts tool_result_text(const ChatMessage& message, ProviderId provider) {
  if (message.role != ChatRole::Tool) return {};
  if (message.tool_result) {
    const ToolOutput& result = *message.tool_result;
    if (!result.llm_override) return {value_to_text(result.data.get()), {}};
    const LlmPayload& payload = *result.llm_override;
    if (const auto* text = std::get_if<TextPayload>(&payload)) return {text->text, {}};
    if (const auto* json = std::get_if<JsonPayload>(&payload))
      return {value_to_text(json->value.get()), {}};
    if (const auto* parts = std::get_if<PartsPayload>(&payload)) return parts_text(parts->parts);
    // std::get throws std::bad_variant_access on any other payload, so a new kind needs its own
    // test above this line. As an example, a raw value for OpenAi read with OpenAiCompat as the
    // provider gives the text of the data.
    const auto& raw = std::get<ProviderRawPayload>(payload);
    // A raw value written for another provider means nothing here: the data stands in.
    return {value_to_text(raw.provider == provider ? raw.value.get() : result.data.get()), {}};
  }
  if (const auto* text = std::get_if<MessageContent::Text>(&message.content)) return {*text, {}};
  if (const auto* parts = std::get_if<MessageContent::Parts>(&message.content))
    return parts_text(*parts);
  // An image alone leaves the text empty, so the tool message goes out with "" and the image
  // follows in the user message.
  return {std::string(), {ContentPart(std::get<ImageContent>(message.content))}};
}

JsonValue image_part(const ImageContent& image) {
  if (const auto* url = std::get_if<UrlSource>(&image.source)) return wire_image_url(url->url);
  // The data URL has to name a type, so an image that carries none is labelled image/png.
  if (const auto* inline_data = std::get_if<Base64Source>(&image.source))
    return wire_image_url(data_url(image.media_type.value_or("image/png"), inline_data->data));
  if (std::holds_alternative<FileSource>(image.source)) {
    VORNEK_WARN(kFormatTarget,
                "openai-compat: local file source is not supported — use a URL or base64 source "
                "instead; image content dropped.");
  } else {
    warn_stored_source(image.source, RenderedKind::Image);
  }
  // Null tells the caller to skip the image; it must be tested before the value goes into a list,
  // or the body would hold a null part.
  return nullptr;
}

JsonValue media_part(const ContentPart& part) {
  if (const auto* text = std::get_if<TextPart>(&part))
    return JsonValue{{"type", "text"}, {"text", text->text}};
  if (const auto* image = std::get_if<ImageContent>(&part)) return image_part(*image);
  // A file uses the image_url shape too: its URL unchanged, or a data URL with the file's own
  // media type.
  if (const auto* file = std::get_if<FileContent>(&part)) {
    if (const auto* url = std::get_if<UrlSource>(&file->source)) return wire_image_url(url->url);
    if (const auto* inline_data = std::get_if<Base64Source>(&file->source))
      return wire_image_url(data_url(file->media_type, inline_data->data));
    if (std::holds_alternative<FileSource>(file->source)) {
      VORNEK_WARN(kFormatTarget,
                  "openai-compat: local file source is not supported — use a URL or base64 "
                  "source instead; file content dropped.");
    } else {
      warn_stored_source(file->source, RenderedKind::File);
    }
    return nullptr;
  }
  if (const auto* audio = std::get_if<AudioContent>(&part)) {
    if (const auto* inline_data = std::get_if<Base64Source>(&audio->source)) {
      // The format is what follows "audio/" in the media type: "audio/wav" gives "wav". A missing
      // type, or one outside audio, leaves "mp3".
      std::string format = "mp3";
      if (audio->media_type && audio->media_type->size() >= 6 &&
          audio->media_type->starts_with("audio/"))
        format = audio->media_type->substr(6);
      return JsonValue{{"type", "input_audio"},
                       {"input_audio", {{"data", inline_data->data}, {"format", format}}}};
    }
    if (std::holds_alternative<UrlSource>(audio->source)) {
      VORNEK_WARN(kFormatTarget,
                  "openai-compat: audio URL inputs are not supported; pass base64 data via "
                  "AudioContent::from_base64 instead. Audio content dropped.");
    } else if (std::holds_alternative<FileSource>(audio->source)) {
      VORNEK_WARN(kFormatTarget,
                  "openai-compat: local file source is not supported — use a URL or base64 "
                  "source instead; audio content dropped.");
    } else {
      warn_stored_source(audio->source, RenderedKind::Audio);
    }
    return nullptr;
  }
  VORNEK_WARN(kFormatTarget,
              "openai-compat: video chat input is not supported by this provider; video content "
              "dropped.");
  return nullptr;
}

JsonValue content_parts(const MessageContent& content) {
  // Plain text goes out as a JSON string and not as a list of one part. The other kinds give an
  // array, which is empty when all their parts were dropped.
  if (const auto* text = std::get_if<MessageContent::Text>(&content)) return *text;
  JsonValue out = JsonValue::array();
  if (const auto* image = std::get_if<ImageContent>(&content)) {
    JsonValue part = image_part(*image);
    if (!part.is_null()) out.push_back(std::move(part));
    return out;
  }
  for (const ContentPart& part : std::get<MessageContent::Parts>(content)) {
    JsonValue wire = media_part(part);
    if (!wire.is_null()) out.push_back(std::move(wire));
  }
  return out;
}

// Maps a tool choice to its wire form, or to nothing when it has none. "any" becomes "required",
// {"name": "search"} becomes {"type": "function", "function": {"name": "search"}}, and an unknown
// string such as "search" gives nullopt.
std::optional<JsonValue> wire_tool_choice(const JsonValue& choice) {
  if (choice.is_string()) {
    const auto& text = choice.get_ref<const std::string&>();
    if (text == "auto" || text == "none" || text == "required") return choice;
    if (text == "any") return JsonValue("required");
    return std::nullopt;
  }
  if (!choice.is_object()) return std::nullopt;
  // An object with a "type" is taken to be in wire form already and is passed on unchecked, even
  // if it has a "name" as well.
  if (choice.contains("type")) return choice;
  auto name = choice.find("name");
  if (name == choice.end() || !name->is_string()) return std::nullopt;
  return JsonValue{{"type", "function"}, {"function", {{"name", *name}}}};
}

JsonValue wire_tool_calls(const std::vector<ToolCall>& calls) {
  JsonValue wire = JsonValue::array();
  for (const ToolCall& call : calls) {
    // The wire format carries the arguments as JSON text inside a string, not as a nested object:
    // {"q": 1} is sent as "{\"q\":1}".
    std::string arguments;
    codec::append_json(arguments, call.arguments.get());
    wire.push_back({{"id", call.id},
                    {"type", "function"},
                    {"function", {{"name", call.name}, {"arguments", std::move(arguments)}}}});
  }
  return wire;
}

std::optional<JsonValue> tool_media_message(const std::vector<ContentPart>& parts) {
  JsonValue media = JsonValue::array();
  for (const ContentPart& part : parts) {
    JsonValue converted = media_part(part);
    if (!converted.is_null()) media.push_back(std::move(converted));
  }
  // Without this, a tool result whose media were all dropped would add a user message with an
  // empty content list.
  if (media.empty()) return std::nullopt;
  return JsonValue{{"role", "user"}, {"content", std::move(media)}};
}

std::string_view role_name(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "system";
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      return "assistant";
    // Leaves the switch for the return below, which also covers a value outside the enum. With no
    // default case, compilers can warn when a new role is not handled.
    case ChatRole::Tool:
      break;
  }
  return "tool";
}

void put_tools(JsonValue& body, const ModelRequest& request) {
  // With no tools the key is left out altogether; an empty list is not sent.
  if (!request.tools.empty()) {
    JsonValue tools = JsonValue::array();
    for (const ToolDefinition& tool : request.tools) {
      tools.push_back({{"type", "function"},
                       {"function",
                        {{"name", tool.name},
                         {"description", tool.description},
                         {"parameters", tool.parameters.get()}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (request.tool_choice) {
    // A choice that has no wire form leaves "tool_choice" out of the body and raises no error.
    if (auto choice = wire_tool_choice(request.tool_choice->get()))
      body["tool_choice"] = std::move(*choice);
  }
}

}  // namespace vornek::llm::openai_format
