/*
 * Turns a ModelRequest into the JSON a fal route takes and turns that route's reply back into a
 * ModelResponse; nothing here sends anything or keeps state between calls. Control runs in three
 * steps: resolve_llm_endpoint settles the route from the conversation's media, build_llm_body
 * picks a body builder by that route's kind, and parse_chat_response decodes the reply by the same
 * route. The resolved endpoint, not the configured one, has to reach the last two steps, because
 * its kind decides the shape both of the body and of the reply. Chat bodies keep the messages
 * apart, while prompt bodies flatten them into text through FalPromptMessage.
 */
#include "llm/providers/fal_llm.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "codec/text_writer.hpp"
#include "llm/content/content_warnings.hpp"
#include "llm/llm_error.hpp"
#include "llm/providers/openai_format.hpp"
#include "llm/providers/openai_sse.hpp"
#include "llm/providers/responses_body.hpp"

namespace vornek::llm {

using codec::JsonValue;

namespace {

using FalKind = FalLlmEndpoint::Kind;

// A sampling setting: the 32-bit value widened; null when it has no JSON number.
JsonValue fal_float_setting(float value) {
  // JSON has no NaN or infinity. Such a setting stays in the body as an explicit null instead of
  // being left out.
  if (!std::isfinite(value)) return nullptr;
  // Widening is exact, so the body shows the float's real value: 0.7f is written as
  // 0.699999988079071, not as 0.7.
  return static_cast<double>(value);
}

// The speaker label that keeps turns apart once the conversation is a single text. System text
// needs none because it goes to a field of its own. Tool leaves the switch for the last return.
std::string_view fal_role_prefix(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "";
    case ChatRole::User:
      return "User: ";
    case ChatRole::Assistant:
      return "Assistant: ";
    case ChatRole::Tool:
      break;
  }
  return "Tool result: ";
}

// Shared by the chat body and the prompt body, so both write the settings alike. A setting the
// request lacks gets no key at all, which is different from the null of a non-finite number.
void fal_put_settings(JsonValue& body, const ModelRequest& request) {
  if (request.temperature) body["temperature"] = fal_float_setting(*request.temperature);
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.top_p) body["top_p"] = fal_float_setting(*request.top_p);
  if (request.response_format) body["response_format"] = request.response_format->get();
}

// The URL a prompt body can carry for a media source, or none (after the content warning for
// a handle or another provider's file; inline data and local files go silently).
std::optional<std::string> fal_media_url(const ImageSource& source, RenderedKind kind) {
  if (const auto* url = std::get_if<UrlSource>(&source)) return url->url;
  if (const auto* file = std::get_if<ProviderFileSource>(&source)) {
    // For a file of fal's own, the id itself goes into the URL field.
    if (file->provider == ProviderId::Fal) return file->id;
    warn_foreign_provider_file(ProviderId::Fal, file->provider, file->id, kind);
    return std::nullopt;
  }
  // An unresolved handle is only warned about; it then shares the empty result of inline data and
  // local files, and the caller drops the medium while the message's text still goes out.
  if (const auto* handle = std::get_if<HandleSource>(&source)) {
    warn_unresolved_handle(ProviderId::Fal, handle->handle, kind);
  }
  return std::nullopt;
}

// What one message gives the prompt body.
struct FalPromptMessage {
  // The role label and the text together; empty when the message has no text.
  std::string line;
  std::vector<std::string> image_urls;
  // A single slot, unlike the image list: the prompt body has room for one audio URL and one video
  // URL.
  std::optional<std::string> audio_url;
  std::optional<std::string> video_url;
  // Decides whether the line joins the system prompt or the prompt.
  bool is_system = false;
};

// Flattens one message. Text parts are joined by a single line feed, while whole messages are
// later joined by a blank line: user parts "Look" and "here" give "User: Look\nhere". The media
// are gathered whatever the route's slot is; build_any_llm_body does the choosing.
FalPromptMessage fal_prompt_message(const ChatMessage& message) {
  FalPromptMessage out;
  out.is_system = message.role == ChatRole::System;
  std::string text;
  if (const auto* plain = std::get_if<MessageContent::Text>(&message.content)) {
    text = *plain;
  } else if (const auto* image = std::get_if<MessageContent::Image>(&message.content)) {
    if (auto url = fal_media_url(image->source, RenderedKind::Image))
      out.image_urls.push_back(std::move(*url));
  } else {
    // A flag rather than a test for empty text, so an empty first part still counts as a line: the
    // parts "" and "a" give "\na".
    bool first_text = true;
    for (const ContentPart& part : std::get<MessageContent::Parts>(message.content)) {
      if (const auto* t = std::get_if<TextPart>(&part)) {
        if (!first_text) text += '\n';
        text += t->text;
        first_text = false;
      } else if (const auto* i = std::get_if<ImageContent>(&part)) {
        if (auto url = fal_media_url(i->source, RenderedKind::Image))
          out.image_urls.push_back(std::move(*url));
      } else if (const auto* a = std::get_if<AudioContent>(&part)) {
        // The first audio with a usable URL wins. A part that yields none leaves the slot empty
        // and the next one is tried; once the slot is filled, later parts are not looked at and so
        // cause no warning.
        if (!out.audio_url) out.audio_url = fal_media_url(a->source, RenderedKind::Audio);
      } else if (const auto* v = std::get_if<VideoContent>(&part)) {
        if (!out.video_url) out.video_url = fal_media_url(v->source, RenderedKind::Video);
      }
    }
  }
  // A message with media alone yields no line, so the prompt gets no bare "User: " label.
  if (!text.empty()) out.line = std::string(fal_role_prefix(message.role)) + text;
  return out;
}

// Separates messages by a blank line and skips empty ones, so they leave no gap: "User: Hi" and
// "Assistant: Hello" become "User: Hi\n\nAssistant: Hello".
void fal_join_line(std::string& joined, const std::string& line) {
  if (line.empty()) return;
  if (!joined.empty()) joined += "\n\n";
  joined += line;
}

TokenUsage fal_usage(const wire::FalOpenAiUsage& usage) {
  TokenUsage out;
  out.prompt_tokens = usage.prompt_tokens.value_or(0);
  out.completion_tokens = usage.completion_tokens.value_or(0);
  // A reported total is taken as it is, even if it differs from the sum. Without one the two
  // counts are added, 12 and 30 giving 42, and the sum saturates instead of wrapping round.
  out.total_tokens = usage.total_tokens
                         ? *usage.total_tokens
                         : TokenUsage::saturating_add(out.prompt_tokens, out.completion_tokens);
  out.reasoning_tokens =
      usage.completion_tokens_details ? usage.completion_tokens_details->reasoning_tokens : 0;
  return out;
}

// Needs at least one choice, since front() on an empty vector is undefined; parse_chat_response
// checks this before the call. Choices after the first are not read.
ModelResponse fal_chat_reply(std::string_view configured_model, wire::FalOpenAiChatResponse reply) {
  wire::FalOpenAiChatChoice& choice = reply.choices.front();
  wire::FalOpenAiChatMessage& message = choice.message;
  ModelResponse response;
  response.content = std::move(message.content);
  for (wire::OaiToolCall& call : message.tool_calls) {
    response.tool_calls.push_back(
        ToolCall{.id = std::move(call.id),
                 .name = std::move(call.function.name),
                 .arguments = sse::arguments_value(call.function.arguments)});
  }
  // The reasoning text can arrive under either of two names. When both are present,
  // reasoning_content wins and the other is ignored.
  if (message.reasoning_content)
    response.reasoning = ReasoningTrace{.text = std::move(*message.reasoning_content)};
  else if (message.reasoning)
    response.reasoning = ReasoningTrace{.text = std::move(*message.reasoning)};
  response.finish_reason = std::move(choice.finish_reason);
  response.model = reply.model ? std::move(*reply.model) : std::string(configured_model);
  if (reply.usage) response.usage = fal_usage(*reply.usage);
  return response;
}

// Appends `piece` to `gathered`, a line feed first when something is gathered already.
void fal_gather(std::string& gathered, const std::string& piece) {
  if (!gathered.empty()) gathered += '\n';
  gathered += piece;
}

// Output items are raw JSON, so their shape is checked step by step, and an item or part that does
// not fit is skipped instead of failing the whole reply. Texts from several items end up in one
// content string and one reasoning string, in reply order, with line feeds between them.
ModelResponse fal_responses_reply(std::string_view configured_model,
                                  wire::FalOpenAiResponsesResponse reply) {
  std::string content;
  std::string reasoning;
  for (const events::OwnedJson& owned : reply.output) {
    const JsonValue& item = owned.get();
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string()) continue;
    const bool is_message = *type == "message";
    const bool is_reasoning = *type == "reasoning";
    if (!is_message && !is_reasoning) continue;
    auto parts = item.find("content");
    if (parts == item.end() || !parts->is_array()) continue;
    for (const JsonValue& part : *parts) {
      if (!part.is_object()) continue;
      auto text = part.find("text");
      if (text == part.end() || !text->is_string()) continue;
      // Message parts must be marked "output_text" to count as content; for reasoning items any
      // part with a string "text" is taken.
      if (is_message) {
        auto part_type = part.find("type");
        if (part_type == part.end() || *part_type != "output_text") continue;
        fal_gather(content, text->get<std::string>());
      } else {
        fal_gather(reasoning, text->get<std::string>());
      }
    }
  }
  ModelResponse response;
  // Content and reasoning are set only when some text was gathered, so a reply without text leaves
  // both at their defaults.
  if (!content.empty()) response.content = std::move(content);
  if (!reasoning.empty()) response.reasoning = ReasoningTrace{.text = std::move(reasoning)};
  response.model = std::string(configured_model);
  if (reply.usage) response.usage = fal_usage(*reply.usage);
  return response;
}

}  // namespace

std::string_view FalLlmEndpoint::path() const noexcept {
  return wire::fal_llm_path(wire_route());
}

bool FalLlmEndpoint::is_openai_compatible() const noexcept {
  return kind == Kind::OpenAiChat || kind == Kind::OpenAiResponses ||
         kind == Kind::OpenAiEmbeddings;
}

wire::FalLlmEndpoint FalLlmEndpoint::wire_route() const noexcept {
  using W = wire::FalLlmEndpoint;
  // Each media form is followed by its enterprise form in the wire enumeration.
  auto media = [this](W router, W prompt) {
    // any_llm chooses the family and enterprise the form after it. Vision with both flags set
    // starts at PromptStringVision and adds 1, giving its enterprise form. Reordering the wire
    // enumeration would silently send requests to another route.
    const W plain = any_llm ? prompt : router;
    return static_cast<W>(static_cast<std::uint8_t>(plain) + (enterprise ? 1 : 0));
  };
  switch (kind) {
    case Kind::OpenAiChat:
      return W::ChatCompletions;
    case Kind::OpenAiResponses:
      return W::Responses;
    case Kind::OpenAiEmbeddings:
      return W::Embeddings;
    case Kind::OpenRouter:
      return enterprise ? W::RouterEnterprise : W::Router;
    case Kind::AnyLlm:
      return enterprise ? W::PromptStringEnterprise : W::PromptString;
    case Kind::Vision:
      return media(W::RouterVision, W::PromptStringVision);
    case Kind::Audio:
      return media(W::RouterAudio, W::PromptStringAudio);
    case Kind::Video:
      break;
  }
  return media(W::RouterVideo, W::PromptStringVideo);
}

std::string_view FalLlmEndpoint::kind_name() const noexcept {
  switch (kind) {
    case Kind::OpenAiChat:
      return "OpenAiChat";
    case Kind::OpenAiResponses:
      return "OpenAiResponses";
    case Kind::OpenAiEmbeddings:
      return "OpenAiEmbeddings";
    case Kind::OpenRouter:
      return "OpenRouter";
    case Kind::AnyLlm:
      return "AnyLlm";
    case Kind::Vision:
      return "Vision";
    case Kind::Audio:
      return "Audio";
    case Kind::Video:
      break;
  }
  return "Video";
}

namespace fal {

FalLlmEndpoint resolve_llm_endpoint(const FalLlmRouting& routing,
                                    std::span<const ChatMessage> messages) {
  const FalLlmEndpoint& configured = routing.endpoint;
  if (!routing.auto_route_modality) return configured;
  // Only the two plain prompt routes are moved. A route configured as Vision stays Vision even
  // when the conversation holds a video.
  if (configured.kind != FalKind::OpenRouter && configured.kind != FalKind::AnyLlm)
    return configured;
  bool images = false;
  bool audio = false;
  bool video = false;
  for (const ChatMessage& message : messages) {
    // An image can be a message's whole content or one of its parts, whereas audio and video are
    // found among parts only.
    if (!message.content.image_parts().empty()) images = true;
    if (const auto* parts = std::get_if<MessageContent::Parts>(&message.content)) {
      for (const ContentPart& part : *parts) {
        audio = audio || std::holds_alternative<AudioContent>(part);
        video = video || std::holds_alternative<VideoContent>(part);
      }
    }
  }
  // Once the kind becomes a media form it no longer tells the family, so any_llm records it here.
  // An enterprise AnyLlm route with an image becomes Vision with both flags set; without them
  // wire_route would choose a plain router path.
  FalLlmEndpoint routed{.any_llm = configured.kind == FalKind::AnyLlm,
                        .enterprise = configured.enterprise};
  if (video)
    routed.kind = FalKind::Video;
  else if (audio)
    routed.kind = FalKind::Audio;
  else if (images)
    routed.kind = FalKind::Vision;
  else
    return configured;
  return routed;
}

JsonValue build_chat_body(const FalLlmRouting& routing, const ModelRequest& request) {
  JsonValue body = JsonValue::object();
  body["model"] = request.model ? *request.model : routing.model;
  JsonValue messages = JsonValue::array();
  for (const ChatMessage& message : request.messages) {
    JsonValue wire = JsonValue::object();
    wire["role"] = openai_format::role_name(message.role);
    openai_format::TextAndParts tool_text;
    // A tool result is split: its text becomes the content here, and its media parts are kept in
    // tool_text for a message of their own. For other roles tool_text stays as constructed.
    if (message.role == ChatRole::Tool) {
      tool_text = openai_format::tool_result_text(message, ProviderId::Fal);
      wire["content"] = tool_text.text;
    } else {
      wire["content"] = openai_format::content_parts(message.content);
    }
    if (message.tool_call_id) wire["tool_call_id"] = *message.tool_call_id;
    if (!message.tool_calls.empty())
      wire["tool_calls"] = openai_format::wire_tool_calls(message.tool_calls);
    messages.push_back(std::move(wire));
    // The media of a tool result follow directly after the message they came from.
    if (auto media = openai_format::tool_media_message(tool_text.parts))
      messages.push_back(std::move(*media));
  }
  body["messages"] = std::move(messages);
  openai_format::put_tools(body, request);
  fal_put_settings(body, request);
  return body;
}

JsonValue build_any_llm_body(std::string_view default_model, const ModelRequest& request,
                             FalMediaSlot slot) {
  std::string prompt;
  std::string system_prompt;
  std::vector<std::string> image_urls;
  std::optional<std::string> audio_url;
  std::optional<std::string> video_url;
  for (const ChatMessage& message : request.messages) {
    FalPromptMessage part = fal_prompt_message(message);
    // System lines are collected into one text wherever they stand in the conversation, so their
    // position relative to the other turns is lost.
    fal_join_line(part.is_system ? system_prompt : prompt, part.line);
    for (std::string& url : part.image_urls) image_urls.push_back(std::move(url));
    // As within one message, the first audio and the first video of the conversation win.
    if (!audio_url) audio_url = std::move(part.audio_url);
    if (!video_url) video_url = std::move(part.video_url);
  }
  JsonValue body = JsonValue::object();
  body["model"] = request.model ? *request.model : std::string(default_model);
  body["prompt"] = std::move(prompt);
  if (!system_prompt.empty()) body["system_prompt"] = std::move(system_prompt);
  // The slot is the filter: on a Vision route a gathered audio URL is dropped here without a
  // further warning.
  if (slot == FalMediaSlot::Images && !image_urls.empty()) body["image_urls"] = image_urls;
  if (slot == FalMediaSlot::Audio && audio_url) body["audio_url"] = *audio_url;
  if (slot == FalMediaSlot::Video && video_url) body["video_url"] = *video_url;
  fal_put_settings(body, request);
  return body;
}

// The endpoint is passed apart from the routing because route choice may have moved it away from
// routing.endpoint. Only its kind matters here; any_llm and enterprise affect the path, not the
// body.
JsonValue build_llm_body(const FalLlmRouting& routing, const ModelRequest& request,
                         const FalLlmEndpoint& endpoint) {
  switch (endpoint.kind) {
    case FalKind::OpenAiChat:
    case FalKind::OpenAiEmbeddings:
      return build_chat_body(routing, request);
    case FalKind::OpenAiResponses:
      return responses_format::build_request_body(request, routing.model);
    case FalKind::OpenRouter:
    case FalKind::AnyLlm:
      return build_any_llm_body(routing.model, request, FalMediaSlot::None);
    case FalKind::Vision:
      return build_any_llm_body(routing.model, request, FalMediaSlot::Images);
    case FalKind::Audio:
      return build_any_llm_body(routing.model, request, FalMediaSlot::Audio);
    case FalKind::Video:
      break;
  }
  return build_any_llm_body(routing.model, request, FalMediaSlot::Video);
}

std::expected<ModelResponse, LlmError> parse_chat_response(std::string_view configured_model,
                                                           const FalLlmEndpoint& endpoint,
                                                           JsonValue reply) {
  auto read = wire::read_fal_llm_reply(endpoint.wire_route(), std::move(reply));
  // Used only to word the parse error; the decoded variant itself decides how the reply is read
  // below.
  const wire::FalLlmReplyKind kind = wire::fal_llm_reply_kind(endpoint.wire_route());
  if (!read) {
    const char* prefix = kind == wire::FalLlmReplyKind::OpenAiChat ? "fal openai chat parse: "
                         : kind == wire::FalLlmReplyKind::OpenAiResponses
                             ? "fal openai responses parse: "
                             : "fal prompt-string parse: ";
    return std::unexpected(LlmError::serialization(prefix + read.error().message()));
  }
  if (auto* chat = std::get_if<wire::FalOpenAiChatResponse>(&*read)) {
    if (chat->choices.empty())
      return std::unexpected(LlmError::serialization("fal openai chat: no choices"));
    return fal_chat_reply(configured_model, std::move(*chat));
  }
  if (auto* responses = std::get_if<wire::FalOpenAiResponsesResponse>(&*read))
    return fal_responses_reply(configured_model, std::move(*responses));
  // The one alternative left after the two OpenAI shapes; std::get would throw on any other.
  auto& prompt = std::get<wire::FalLlmResponse>(*read);
  // A prompt route can report failure inside a well-formed reply. That becomes a request error,
  // not a serialization error, because the decoding succeeded.
  if (prompt.error) return std::unexpected(LlmError::request("fal: " + *prompt.error));
  ModelResponse response;
  response.content = std::move(prompt.output);
  // No finish reason is read from a prompt reply, so a fixed "stop" stands in for it.
  response.finish_reason = "stop";
  response.model = std::string(configured_model);
  return response;
}

}  // namespace fal

}  // namespace vornek::llm
