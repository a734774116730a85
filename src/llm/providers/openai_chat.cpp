/*
 * Turns a ModelRequest into a chat-completions body, sends a finished call through its HttpClient
 * and turns the answer into a ModelResponse or a stream. build_chat_body runs before the exchange;
 * its caller wraps the JSON in the HttpRequest of a ChatCall, which run_chat_complete or
 * run_chat_stream then takes over. The one-shot path gives a success body to read_chat_reply and
 * records the result on the span, while the streamed path hands the unread body to an
 * OpenAiSseStream. No state is kept between calls: what a call needs lives in its arguments and
 * its coroutine frame.
 */
#include "llm/providers/openai_chat.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "codec/text_writer.hpp"
#include "llm/http/http_client.hpp"
#include "llm/pricing_registry.hpp"
#include "llm/providers/completion_span.hpp"
#include "llm/providers/openai_format.hpp"
#include "llm/providers/openai_sse.hpp"
#include "llm/providers/status_rule.hpp"
#include "llm/wire/openai.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

using codec::JsonValue;

namespace {

std::string oai_compact_json(const JsonValue& value) {
  std::string out;
  out.reserve(128);
  codec::append_json(out, value);
  return out;
}

// A sampling setting as a number; a value that has no JSON number is written as null.
JsonValue oai_float_setting(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Widening keeps the float's exact value, so 0.7f goes in as about 0.699999988 and not as 0.7.
  return static_cast<double>(value);
}

// The messages of the body: one object per message, and after a tool message whose result
// holds media, a user message carrying that media.
JsonValue oai_chat_messages(const ModelRequest& request, const ChatBodyFlavor& flavor) {
  JsonValue messages = JsonValue::array();
  for (const ChatMessage& message : request.messages) {
    JsonValue wire = JsonValue::object();
    wire["role"] = openai_format::role_name(message.role);
    // Stays empty for the other roles, so the tool_media_message call below adds nothing after
    // them.
    openai_format::TextAndParts tool_text;
    if (message.role == ChatRole::Tool) {
      tool_text = openai_format::tool_result_text(message, flavor.tool_results_for);
      wire["content"] = tool_text.text;
    } else {
      wire["content"] = openai_format::content_parts(message.content);
    }
    if (message.tool_call_id) wire["tool_call_id"] = *message.tool_call_id;
    if (!message.tool_calls.empty()) {
      wire["tool_calls"] = openai_format::wire_tool_calls(message.tool_calls);
      const auto* text = std::get_if<MessageContent::Text>(&message.content);
      // Beside tool calls, content is null unless the message holds non-empty text: "" becomes
      // null, while "Checking" stays. This must come after content was set above, since it
      // overwrites it.
      if (text == nullptr || text->empty()) wire["content"] = nullptr;
    }
    messages.push_back(std::move(wire));
    // The tool message's own content is a plain string, so the parts that tool_result_text set
    // aside need a message of their own. It follows its tool message directly, and is left out
    // when none of the parts converts.
    if (auto media = openai_format::tool_media_message(tool_text.parts))
      messages.push_back(std::move(*media));
  }
  return messages;
}

// A citation may come in any JSON shape. A string is taken as the url, an object gives its url,
// title and snippet, and anything else becomes its JSON text as the url. The whole element is kept
// as metadata, so members not picked out here are not lost.
Citation oai_citation_of(const JsonValue& element) {
  Citation citation;
  if (element.is_string()) {
    citation.url = element.get<std::string>();
  } else if (element.is_object()) {
    auto text_member = [&](const char* key) -> std::optional<std::string> {
      auto found = element.find(key);
      // A member of another type counts as absent, because get<std::string> throws on a
      // non-string: {"url": "u", "title": 5} gives the url "u" and no title.
      if (found == element.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    citation.url = text_member("url").value_or(std::string());
    citation.title = text_member("title");
    citation.snippet = text_member("snippet");
  } else {
    citation.url = oai_compact_json(element);
  }
  citation.metadata = element;
  return citation;
}

}  // namespace

JsonValue build_chat_body(std::string_view default_model, const ModelRequest& request,
                          bool stream, const ChatBodyFlavor& flavor) {
  JsonValue body = JsonValue::object();
  body["model"] = request.model ? *request.model : std::string(default_model);
  body["messages"] = oai_chat_messages(request, flavor);
  body["stream"] = stream;
  if (request.temperature) body["temperature"] = oai_float_setting(*request.temperature);
  if (request.top_p) body["top_p"] = oai_float_setting(*request.top_p);
  if (request.max_tokens) body[std::string(flavor.max_tokens_key)] = *request.max_tokens;
  if (request.response_format) {
    const JsonValue& format = request.response_format->get();
    auto type = format.is_object() ? format.find("type") : format.end();
    // A format that already is a json_schema envelope goes out unchanged; anything else is taken
    // for a bare schema and wrapped. {"type": "object", "properties": {}} has a type, but not that
    // one, so it ends up under "schema" with the name structured_output and strict set. The
    // iterator is compared with end() before it is read.
    if (format.is_object() && type != format.end() && *type == "json_schema") {
      body["response_format"] = format;
    } else {
      body["response_format"] = {
          {"type", "json_schema"},
          {"json_schema", {{"name", "structured_output"}, {"schema", format}, {"strict", true}}}};
    }
  }
  openai_format::put_tools(body, request);
  if (request.modalities) body["modalities"] = *request.modalities;
  if (request.image_config) body["image_config"] = request.image_config->get();
  if (request.audio_config) body["audio"] = request.audio_config->get();
  return body;
}

std::expected<ModelResponse, LlmError> read_chat_reply(std::string_view body,
                                                       const ChatReplyFlavor& flavor) {
  auto read = wire::OaiResponse::from_slice(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!read) {
    // The reader's message is worded by a serialization error first, but the error returned is of
    // the completion kind, the same as for an empty choices array.
    return std::unexpected(LlmError::completion(CompletionError::invalid_response(
        LlmError::serialization(read.error().message()).message())));
  }
  // Must come before front(), which is undefined on an empty vector.
  if (read->choices.empty()) {
    return std::unexpected(
        LlmError::completion(CompletionError::invalid_response("empty choices array")));
  }
  wire::OaiChoice& choice = read->choices.front();
  wire::OaiMessage& message = choice.message;
  ModelResponse response;
  response.content = std::move(message.content);
  for (wire::OaiToolCall& call : message.tool_calls) {
    response.tool_calls.push_back(ToolCall{.id = std::move(call.id),
                                           .name = std::move(call.function.name),
                                           .arguments = sse::arguments_value(call.function.arguments)});
  }
  if (read->usage) {
    TokenUsage usage = read->usage->token_usage();
    // Zeroed before the usage is stored and priced, so the caller's counts and completion_cost see
    // the same numbers.
    if (!flavor.keep_extras) usage.reasoning_tokens = 0;
    response.usage = usage;
    // A model without pricing leaves the cost unset; the usage is still reported.
    if (auto pricing = lookup_pricing(read->model))
      response.cost = completion_cost(*pricing, usage);
  }
  if (flavor.keep_extras) {
    // The text can arrive under either key. When a reply has both, reasoning_content wins and
    // reasoning is ignored.
    if (message.reasoning_content) {
      response.reasoning = ReasoningTrace{.text = std::move(*message.reasoning_content)};
    } else if (message.reasoning) {
      response.reasoning = ReasoningTrace{.text = std::move(*message.reasoning)};
    }
    for (const JsonValue& element : message.citations)
      response.citations.push_back(oai_citation_of(element));
  }
  // Moved out last because lookup_pricing above still reads the model name.
  response.model = std::move(read->model);
  response.finish_reason = std::move(choice.finish_reason);
  return response;
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> run_chat_complete(
    ChatCall call, ChatReplyFlavor flavor) {
  // Copied before the request is moved into send, because the status error below still has to name
  // the endpoint.
  std::string endpoint = call.request.url;
  std::expected<HttpResponse, LlmError> sent = co_await call.transport->send(std::move(call.request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (!is_success_status(sent->status)) {
    co_return std::unexpected(reply_status_error(std::move(call.provider), std::move(endpoint),
                                                 *sent, StatusRule{.auth_text = call.auth_text}));
  }
  // The view borrows the bytes of `sent`, which stays in this frame until the reply has been read.
  std::expected<ModelResponse, LlmError> response = read_chat_reply(
      std::string_view(reinterpret_cast<const char*>(sent->body.data()), sent->body.size()),
      flavor);
  // A reply that does not read returns here, so record_completion runs for a usable response and
  // not for a failed one.
  if (!response) co_return response;
  record_completion(call.span, call.start, *response);
  co_return response;
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> run_chat_stream(
    ChatCall call) {
  std::string endpoint = call.request.url;
  std::expected<HttpStreamingResponse, LlmError> sent =
      co_await call.transport->send_streaming(std::move(call.request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (!is_success_status(sent->status)) {
    co_return std::unexpected(stream_status_error(std::move(call.provider), std::move(endpoint),
                                                  sent->status, sent->headers,
                                                  StatusRule{.auth_text = call.auth_text}));
  }
  // Counts the time until a success status arrived, not until the last event: the body has not
  // been read yet.
  call.span.record("duration_ms", whole_milliseconds_since(call.start));
  // The stream gets the body but not the span, so what happens while the events are read is not
  // recorded on it.
  co_return std::make_unique<OpenAiSseStream>(std::move(sent->body));
}

}  // namespace vornek::llm
