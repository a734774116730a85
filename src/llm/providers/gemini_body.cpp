/*
 * Renders a ModelRequest as the JSON body of a Gemini call. build_request_body walks the messages
 * once, setting system texts aside and turning the others into "contents" entries through the part
 * builders, then adds the settings, tools and tool choice that the request gives. Media pass
 * through gemini_source_part, which returns null for a source that cannot be sent; the builders of
 * part lists leave such nulls out. Tool results are split into a function response and the media
 * that follow it, because the two go into separate entries.
 */
#include "llm/providers/gemini_body.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <variant>

#include "llm/content/content_warnings.hpp"
#include "llm/providers/gemini.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm {

using codec::JsonValue;

namespace {

// The part of one media source, or null when the source cannot be sent; the drop is logged
// here, under `kind`.
JsonValue gemini_source_part(const ImageSource& source, std::string_view mime, RenderedKind kind) {
  // A URL is passed on as a reference, base64 data is embedded in the body; both carry the MIME
  // type the caller chose.
  if (const auto* url = std::get_if<UrlSource>(&source))
    return JsonValue{{"fileData", {{"mimeType", mime}, {"fileUri", url->url}}}};
  if (const auto* inline_data = std::get_if<Base64Source>(&source))
    return JsonValue{{"inlineData", {{"mimeType", mime}, {"data", inline_data->data}}}};
  // A file id means something only to the provider that issued it, so a foreign one is dropped
  // with a warning.
  if (const auto* file = std::get_if<ProviderFileSource>(&source)) {
    if (file->provider == ProviderId::Gemini)
      return JsonValue{{"fileData", {{"mimeType", mime}, {"fileUri", file->id}}}};
    warn_foreign_provider_file(ProviderId::Gemini, file->provider, file->id, kind);
    return nullptr;
  }
  if (const auto* handle = std::get_if<HandleSource>(&source)) {
    warn_unresolved_handle(ProviderId::Gemini, handle->handle, kind);
    return nullptr;
  }
  // A local path: the API takes no paths, and reading files on the caller's behalf is not
  // this renderer's business.
  VORNEK_WARN(gemini::kProviderTarget,
              fmt::format("gemini: local file source is not supported \u2014 use a URL or base64 "
                          "source instead; {} content dropped.",
                          rendered_kind_name(kind)));
  return nullptr;
}

// A sampling setting as a number: the 32-bit value widened; one without a JSON number is null.
JsonValue gemini_float_setting(float value) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) return nullptr;
  // Widening keeps the exact 32-bit value, so 0.7f goes out as about 0.699999988 rather than 0.7.
  return static_cast<double>(value);
}

// The function response and the media that follow it, from a tool message's result.
gemini::ToolResultParts gemini_tool_response(const ChatMessage& message) {
  // The structured result comes before the message content, and within it an override for the
  // model comes before the data. The content is used when the message has no structured result.
  if (message.tool_result) {
    const ToolOutput& result = *message.tool_result;
    // Data that is no object gets wrapped: 42 becomes {"result": 42}.
    if (!result.llm_override) return {{}, gemini::function_response_value(result.data.get())};
    const LlmPayload& payload = *result.llm_override;
    if (const auto* text = std::get_if<TextPayload>(&payload))
      return {{}, JsonValue{{"result", text->text}}};
    if (const auto* json = std::get_if<JsonPayload>(&payload))
      return {{}, gemini::function_response_value(json->value.get())};
    if (const auto* parts = std::get_if<PartsPayload>(&payload))
      return gemini::tool_result_parts(parts->parts);
    const auto& raw = std::get<ProviderRawPayload>(payload);
    // A raw value written for Gemini goes as it stands, whatever its kind; one written for
    // another provider means nothing here, and the data stands in.
    if (raw.provider == ProviderId::Gemini) return {{}, raw.value};
    return {{}, gemini::function_response_value(result.data.get())};
  }
  if (const auto* text = std::get_if<MessageContent::Text>(&message.content))
    return {{}, JsonValue{{"result", *text}}};
  if (const auto* parts = std::get_if<MessageContent::Parts>(&message.content))
    return gemini::tool_result_parts(*parts);
  // The remaining kind of content is a single image: it becomes the media, and the function
  // response is an empty object.
  return {{ContentPart(std::get<ImageContent>(message.content))}, JsonValue::object()};
}

// The parts of an assistant message that asks for tool calls: its content without empty texts,
// then one functionCall per call (its id is not sent; its arguments go as stored).
JsonValue gemini_call_parts(const ChatMessage& message) {
  JsonValue parts = gemini::content_parts(message);
  JsonValue kept = JsonValue::array();
  for (JsonValue& part : parts) {
    // For a part that is no object, end() merely fills the variable; the is_object test below
    // keeps it from being used.
    auto text = part.is_object() ? part.find("text") : part.end();
    // A message that only asks for calls often has the content "", which content_parts renders as
    // {"text": ""}; it is left out so that the calls stand alone.
    if (part.is_object() && text != part.end() && text->is_string() &&
        text->get_ref<const std::string&>().empty())
      continue;
    kept.push_back(std::move(part));
  }
  for (const ToolCall& call : message.tool_calls)
    kept.push_back({{"functionCall", {{"name", call.name}, {"args", call.arguments.get()}}}});
  return kept;
}

// Used for tool results as well as for user messages: both go out under the role "user".
JsonValue gemini_user_content(JsonValue parts) {
  return JsonValue{{"role", "user"}, {"parts", std::move(parts)}};
}

// "responseSchema": the schema inside a json_schema format, else the whole format.
const JsonValue& gemini_response_schema(const JsonValue& format) {
  // For {"type": "json_schema", "json_schema": {"schema": S}} the result is S; a format lacking
  // any of these steps is taken to be the schema itself. The reference points into the argument,
  // which must outlive its use.
  if (!format.is_object()) return format;
  auto type = format.find("type");
  if (type == format.end() || *type != "json_schema") return format;
  auto wrapper = format.find("json_schema");
  if (wrapper == format.end() || !wrapper->is_object()) return format;
  auto schema = wrapper->find("schema");
  return schema == wrapper->end() ? format : *schema;
}

// "tool_config" of the tool choice, or none.
std::optional<JsonValue> gemini_tool_config(const JsonValue& choice) {
  auto mode = [](std::string_view name) {
    return JsonValue{{"function_calling_config", {{"mode", name}}}};
  };
  // A string outside these four gives no config, so the body then has no "tool_config" at all.
  if (choice.is_string()) {
    const auto& text = choice.get_ref<const std::string&>();
    if (text == "auto") return mode("AUTO");
    if (text == "none") return mode("NONE");
    if (text == "any" || text == "required") return mode("ANY");
    return std::nullopt;
  }
  if (!choice.is_object()) return std::nullopt;
  // Already in Gemini's own form, so it passes unchanged; this is tested before "name" so that
  // such a choice is not rebuilt.
  if (choice.contains("function_calling_config")) return choice;
  auto name = choice.find("name");
  if (name == choice.end() || !name->is_string()) return std::nullopt;
  // Naming a tool forces a call to it: {"name": "search"} becomes mode "ANY" with "search" as the
  // one allowed function.
  return JsonValue{{"function_calling_config",
                    {{"mode", "ANY"}, {"allowed_function_names", JsonValue::array({*name})}}}};
}

}  // namespace

namespace gemini {

JsonValue image_part(const ImageContent& image) {
  // An image without a media type is sent as PNG.
  return gemini_source_part(image.source, image.media_type.value_or("image/png"),
                            RenderedKind::Image);
}

JsonValue media_part(const ContentPart& part) {
  if (const auto* text = std::get_if<TextPart>(&part)) return JsonValue{{"text", text->text}};
  if (const auto* image = std::get_if<ImageContent>(&part)) return image_part(*image);
  if (const auto* audio = std::get_if<AudioContent>(&part))
    return gemini_source_part(audio->source, audio->media_type.value_or("audio/mp3"),
                              RenderedKind::Audio);
  if (const auto* video = std::get_if<VideoContent>(&part))
    return gemini_source_part(video->source, video->media_type.value_or("video/mp4"),
                              RenderedKind::Video);
  // The last alternative of the variant, so std::get cannot throw here; a new kind of part needs
  // its own branch above. A file brings its own media type and gets no default.
  const auto& file = std::get<FileContent>(part);
  return gemini_source_part(file.source, file.media_type, RenderedKind::File);
}

JsonValue content_parts(const ChatMessage& message) {
  // Parts keep the order of the message. The array can end up empty when no part could be sent.
  JsonValue parts = JsonValue::array();
  if (const auto* text = std::get_if<MessageContent::Text>(&message.content)) {
    parts.push_back({{"text", *text}});
  } else if (const auto* image = std::get_if<ImageContent>(&message.content)) {
    JsonValue part = image_part(*image);
    if (!part.is_null()) parts.push_back(std::move(part));
  } else {
    for (const ContentPart& each : std::get<MessageContent::Parts>(message.content)) {
      JsonValue part = media_part(each);
      if (!part.is_null()) parts.push_back(std::move(part));
    }
  }
  return parts;
}

ToolResultParts tool_result_parts(std::span<const ContentPart> parts) {
  ToolResultParts out;
  // Unset means no text part at all, which differs from an empty text: a text "a", an image and a
  // text "b" give {"result": "a\nb"} with the image as media, while an image alone gives an empty
  // object as response.
  std::optional<std::string> text;
  for (const ContentPart& part : parts) {
    if (const auto* piece = std::get_if<TextPart>(&part)) {
      if (text)
        *text += '\n';
      else
        text.emplace();
      *text += piece->text;
    } else {
      out.media.push_back(part);
    }
  }
  out.response = text ? JsonValue{{"result", std::move(*text)}} : JsonValue::object();
  return out;
}

JsonValue function_response_value(const JsonValue& value) {
  // The "response" of a function response has to be an object, so strings, numbers, arrays and
  // null are wrapped under "result".
  if (value.is_object()) return value;
  return JsonValue{{"result", value}};
}

}  // namespace gemini

JsonValue GeminiProvider::build_request_body(const ModelRequest& request) {
  JsonValue contents = JsonValue::array();
  // Collected from anywhere in the conversation, because system text has its own field in the body
  // and no role in "contents".
  std::vector<std::string> system_texts;
  for (const ChatMessage& message : request.messages) {
    switch (message.role) {
      case ChatRole::System:
        if (auto text = message.content.as_text()) system_texts.push_back(std::move(*text));
        break;
      case ChatRole::User:
        contents.push_back(gemini_user_content(gemini::content_parts(message)));
        break;
      case ChatRole::Assistant:
        contents.push_back({{"role", "model"},
                            {"parts", message.tool_calls.empty() ? gemini::content_parts(message)
                                                                 : gemini_call_parts(message)}});
        break;
      case ChatRole::Tool: {
        // Without a call id there is no call to answer, so the message goes out as ordinary user
        // content.
        if (!message.tool_call_id) {
          contents.push_back(gemini_user_content(gemini::content_parts(message)));
          break;
        }
        gemini::ToolResultParts result = gemini_tool_response(message);
        // The function's name ties the response to its call, as no call id is sent; a message
        // without a name uses "unknown".
        JsonValue response = {
            {"functionResponse",
             {{"name", message.name.value_or("unknown")}, {"response", result.response.get()}}}};
        contents.push_back(gemini_user_content(JsonValue::array({std::move(response)})));
        // Media follow the response in a user entry of their own. They are converted first, so
        // that no empty entry is added when none of them can be sent.
        JsonValue media = JsonValue::array();
        for (const ContentPart& part : result.media) {
          JsonValue converted = gemini::media_part(part);
          if (!converted.is_null()) media.push_back(std::move(converted));
        }
        if (!media.empty()) contents.push_back(gemini_user_content(std::move(media)));
        break;
      }
    }
  }

  JsonValue body = JsonValue::object();
  body["contents"] = std::move(contents);
  if (!system_texts.empty()) {
    // A blank line between the texts.
    std::string joined = std::move(system_texts.front());
    for (std::size_t i = 1; i < system_texts.size(); ++i) (joined += "\n\n") += system_texts[i];
    JsonValue text_part = {{"text", std::move(joined)}};
    body["systemInstruction"] = {{"parts", JsonValue::array({std::move(text_part)})}};
  }

  // Filled first and added only if something was set, so that a request without settings has no
  // "generationConfig".
  JsonValue config = JsonValue::object();
  if (request.temperature) config["temperature"] = gemini_float_setting(*request.temperature);
  if (request.max_tokens) config["maxOutputTokens"] = *request.max_tokens;
  if (request.top_p) config["topP"] = gemini_float_setting(*request.top_p);
  if (request.response_format) {
    // A response format sets both keys: the MIME type asks for JSON, the schema gives its shape.
    config["responseMimeType"] = "application/json";
    config["responseSchema"] = gemini_response_schema(request.response_format->get());
  }
  if (!config.empty()) body["generationConfig"] = std::move(config);

  if (!request.tools.empty()) {
    JsonValue declarations = JsonValue::array();
    for (const ToolDefinition& tool : request.tools) {
      declarations.push_back({{"name", tool.name},
                              {"description", tool.description},
                              {"parameters", tool.parameters.get()}});
    }
    // One entry in "tools" holds the declarations of all functions, rather than one entry per
    // function.
    body["tools"] = JsonValue::array({{{"functionDeclarations", std::move(declarations)}}});
  }
  if (request.tool_choice) {
    if (auto config_of_tools = gemini_tool_config(request.tool_choice->get()))
      body["tool_config"] = std::move(*config_of_tools);
  }
  return body;
}

}  // namespace vornek::llm
