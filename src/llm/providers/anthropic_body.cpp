#include "llm/providers/anthropic_body.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <variant>

#include "codec/text_writer.hpp"
#include "llm/content/llm_payload.hpp"
#include "llm/providers/anthropic.hpp"
#include "llm/providers/anthropic_content.hpp"

namespace vornek::llm {

using codec::JsonValue;

namespace {

// The limit the API requires in every request, when the request names none.
constexpr std::uint32_t kAnthropicDefaultMaxTokens = 4096;

std::string anthropic_compact_json(const JsonValue& value) {
  std::string out;
  codec::append_json(out, value);
  return out;
}

// A sampling setting widened to a JSON number; one that is not finite has no number: null.
JsonValue anthropic_float_setting(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

// An assistant message that calls tools: its text (when not empty) as a text block, then one
// tool-use block per call. Its media is not sent.
JsonValue anthropic_tool_use_content(const ChatMessage& message) {
  JsonValue blocks = JsonValue::array();
  if (auto text = message.content.as_text(); text && !text->empty())
    blocks.push_back({{"type", "text"}, {"text", std::move(*text)}});
  for (const ToolCall& call : message.tool_calls) {
    blocks.push_back({{"type", "tool_use"},
                      {"id", call.id},
                      {"name", call.name},
                      {"input", call.arguments.get()}});
  }
  return blocks;
}

// The "content" of a tool-result block: what the tool set for the model to see, else its data.
JsonValue anthropic_tool_result(const ToolResultView& result) {
  if (result.llm_override == nullptr) return anthropic::tool_result_content(result.data.get());
  return std::visit(
      [&](const auto& payload) -> JsonValue {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, TextPayload>) {
          return payload.text;
        } else if constexpr (std::is_same_v<T, JsonPayload>) {
          return anthropic::tool_result_content(payload.value.get());
        } else if constexpr (std::is_same_v<T, PartsPayload>) {
          // The parts in the system's own part form, not as Anthropic blocks; a part that
          // cannot be written (a path that is not UTF-8) leaves the result empty.
          auto parts = ContentPart::serialize_value(payload.parts);
          if (!parts) return std::string();
          return std::move(*parts);
        } else {
          if (payload.provider == ProviderId::Anthropic) return payload.value.get();
          return anthropic::tool_result_content(result.data.get());
        }
      },
      *result.llm_override);
}

// {"type": "auto"}, {"type": "any"}, {"type": "tool", "name": N} or an object already in the
// API's form; none for what the API has no choice for. "none" is sent as "auto".
std::optional<JsonValue> anthropic_tool_choice(const JsonValue& choice) {
  if (choice.is_string()) {
    const auto& text = choice.get_ref<const std::string&>();
    if (text == "auto" || text == "none") return JsonValue{{"type", "auto"}};
    if (text == "required" || text == "any") return JsonValue{{"type", "any"}};
    return std::nullopt;
  }
  if (!choice.is_object()) return std::nullopt;
  if (choice.contains("type")) return choice;
  auto name = choice.find("name");
  if (name != choice.end() && name->is_string())
    return JsonValue{{"type", "tool"}, {"name", *name}};
  return std::nullopt;
}

}  // namespace

namespace anthropic {

JsonValue message_content(const ChatMessage& message) {
  return std::visit(
      [](const auto& content) -> JsonValue {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, MessageContent::Text>) {
          return content;
        } else if constexpr (std::is_same_v<T, MessageContent::Image>) {
          JsonValue blocks = JsonValue::array();
          if (auto block = image_block(content)) blocks.push_back(std::move(*block));
          return blocks;
        } else {
          return content_blocks(content);
        }
      },
      static_cast<const MessageContent::variant&>(message.content));
}

JsonValue tool_result_content(const JsonValue& value) {
  if (value.is_string()) return value;
  return JsonValue::array({{{"type", "text"}, {"text", anthropic_compact_json(value)}}});
}

std::string structured_output_instruction(const JsonValue& response_format) {
  const JsonValue* schema = &response_format;
  if (response_format.is_object()) {
    auto type = response_format.find("type");
    auto wrapper = response_format.find("json_schema");
    if (type != response_format.end() && *type == "json_schema" &&
        wrapper != response_format.end() && wrapper->is_object()) {
      if (auto inner = wrapper->find("schema"); inner != wrapper->end()) schema = &*inner;
    }
  }
  // Texts that are not UTF-8 (the value may come from anywhere) are written with U+FFFD rather
  // than failing: the body builder never fails.
  return "You must respond with a JSON object that matches this exact JSON Schema:\n\n" +
         schema->dump(2, ' ', false, JsonValue::error_handler_t::replace) +
         "\n\nRespond with ONLY the JSON object \u2014 no other text, no markdown, no code "
         "fences.";
}

}  // namespace anthropic

JsonValue AnthropicProvider::build_request_body(std::string_view default_model,
                                                const ModelRequest& request, bool stream) {
  JsonValue body = JsonValue::object();
  body["model"] = request.model ? *request.model : std::string(default_model);
  std::vector<std::string> system_texts;
  JsonValue messages = JsonValue::array();
  for (const ChatMessage& message : request.messages) {
    switch (message.role) {
      case ChatRole::System:
        // The API takes system text apart from the messages; a system image has no place.
        if (auto text = message.content.as_text()) system_texts.push_back(std::move(*text));
        break;
      case ChatRole::User:
        messages.push_back({{"role", "user"}, {"content", anthropic::message_content(message)}});
        break;
      case ChatRole::Assistant:
        messages.push_back(
            {{"role", "assistant"},
             {"content", message.tool_calls.empty() ? anthropic::message_content(message)
                                                    : anthropic_tool_use_content(message)}});
        break;
      case ChatRole::Tool:
        if (!message.tool_call_id) {
          messages.push_back({{"role", "user"}, {"content", anthropic::message_content(message)}});
          break;
        }
        // A tool's answer is a user message with one tool-result block; the API has no tool
        // role. (tool_result_value is always there for this role.)
        messages.push_back(
            {{"role", "user"},
             {"content", JsonValue::array({{{"type", "tool_result"},
                                            {"tool_use_id", *message.tool_call_id},
                                            {"content", anthropic_tool_result(
                                                            *message.tool_result_value())}}})}});
        break;
    }
  }
  body["messages"] = std::move(messages);
  body["max_tokens"] = request.max_tokens.value_or(kAnthropicDefaultMaxTokens);
  body["stream"] = stream;

  std::string system;
  for (std::size_t i = 0; i < system_texts.size(); ++i) {
    if (i > 0) system += "\n\n";
    system += system_texts[i];
  }
  if (request.response_format) {
    std::string instruction =
        anthropic::structured_output_instruction(request.response_format->get());
    if (!system_texts.empty()) instruction += "\n\n" + system;
    body["system"] = std::move(instruction);
  } else if (!system_texts.empty()) {
    body["system"] = std::move(system);
  }

  if (request.temperature) body["temperature"] = anthropic_float_setting(*request.temperature);
  if (request.top_p) body["top_p"] = anthropic_float_setting(*request.top_p);
  if (!request.tools.empty()) {
    JsonValue tools = JsonValue::array();
    for (const ToolDefinition& tool : request.tools) {
      tools.push_back({{"name", tool.name},
                       {"description", tool.description},
                       {"input_schema", tool.parameters.get()}});
    }
    body["tools"] = std::move(tools);
  }
  // Sent even without tools: the request said so.
  if (request.tool_choice) {
    if (auto choice = anthropic_tool_choice(request.tool_choice->get()))
      body["tool_choice"] = std::move(*choice);
  }
  return body;
}

}  // namespace vornek::llm
