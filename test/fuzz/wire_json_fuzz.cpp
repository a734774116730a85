// Feeds arbitrary bytes to the readers of provider replies and content records: as text to every
// reader of reply text, and, when the bytes parse as JSON, as a value to every value reader. A
// message list or part list that reads must write out and read back to the same records, and
// writing it twice must give the same text; a handle, a source or a model request must come
// back from its value. An embeddings reply read with its float lists pre-read gives the answer
// of the plain read.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/record.hpp"
#include "codec/text_reader.hpp"
#include "llm/content/chat_message.hpp"
#include "llm/content/content_codec.hpp"
#include "llm/content/content_handle.hpp"
#include "llm/content/content_part.hpp"
#include "llm/content/image_source.hpp"
#include "llm/content/js_content_part.hpp"
#include "llm/content/llm_payload.hpp"
#include "llm/content/tool_definition.hpp"
#include "llm/model_request.hpp"
#include "llm/model_response.hpp"
#include "llm/wire/anthropic.hpp"
#include "llm/wire/anthropic_codec.hpp"
#include "llm/wire/fal.hpp"
#include "llm/wire/gemini.hpp"
#include "llm/wire/openai.hpp"

namespace fuzz_wire {

using vornek::codec::CodecError;
using vornek::codec::JsonValue;
namespace codec = vornek::codec;
namespace llm = vornek::llm;
namespace wire = vornek::llm::wire;

[[noreturn]] void broken() {
  __builtin_trap();
}

// A failure's message is built on demand; building it is part of what is fuzzed.
template <class T>
void touch(const std::expected<T, CodecError>& result) {
  if (!result) (void)result.error().message();
}

// JSON values from outside text are capped at the text reader's depth by whoever builds them
// (the JavaScript conversion stops at 128 levels); deeper ones are not fed to the value readers.
bool nests_deeper_than(const JsonValue& value, int levels) {
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  for (const auto& child : value)
    if (nests_deeper_than(child, levels - 1)) return true;
  return false;
}

// What a written record reads back as: JSON has no infinity or NaN, so a duration that is not
// finite is written as null and comes back absent.
void drop_non_finite(std::optional<float>& duration) {
  if (duration && !std::isfinite(*duration)) duration.reset();
}
void drop_non_finite(std::vector<llm::ContentPart>& parts) {
  for (auto& part : parts) {
    if (auto* audio = std::get_if<llm::AudioContent>(&part))
      drop_non_finite(audio->duration_seconds);
    if (auto* video = std::get_if<llm::VideoContent>(&part))
      drop_non_finite(video->duration_seconds);
  }
}
void drop_non_finite(llm::ChatMessage& message) {
  if (auto* parts = std::get_if<llm::MessageContent::Parts>(&message.content))
    drop_non_finite(*parts);
  if (message.tool_result && message.tool_result->llm_override)
    if (auto* payload = std::get_if<llm::PartsPayload>(&*message.tool_result->llm_override))
      drop_non_finite(payload->parts);
}

// A part list that was read writes as text (twice the same, appended to what the string held)
// and as a value, and both read back to the parts, durations that are not finite left absent.
void check_parts(const std::vector<llm::ContentPart>& parts) {
  std::string first = "<";
  if (!llm::ContentPart::serialize_json_list(first, parts) || !first.starts_with('<')) broken();
  first.erase(0, 1);
  std::string second;
  if (!llm::ContentPart::serialize_json_list(second, parts) || second != first) broken();

  auto expected = parts;
  drop_non_finite(expected);

  auto from_text = codec::from_text<std::vector<llm::ContentPart>>(first);
  if (!from_text || *from_text != expected) broken();

  JsonValue parsed = JsonValue::parse(first, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) broken();
  auto from_parsed = codec::from_value<std::vector<llm::ContentPart>>(std::move(parsed));
  if (!from_parsed || *from_parsed != expected) broken();

  auto value = llm::ContentPart::serialize_value(parts);
  if (!value) broken();
  auto from_value = codec::from_value<std::vector<llm::ContentPart>>(std::move(*value));
  if (!from_value || *from_value != expected) broken();
}

// A message list that was read writes as text (twice the same) and as values, and each reads
// back to the messages. The text reader takes the text back only when the list came from a value
// of at most 127 levels: the value reader takes a JSON member whole, however deep it nests, while
// the text reader counts every level. The part lists inside go through check_parts as well.
void check_messages(const std::vector<llm::ChatMessage>& messages, bool text_reader_depth) {
  auto text = llm::ChatMessage::serialize_json(messages);
  if (!text) broken();
  auto again = llm::ChatMessage::serialize_json(messages);
  if (!again || *again != *text) broken();

  auto expected = messages;
  for (auto& message : expected) drop_non_finite(message);

  JsonValue parsed = JsonValue::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) broken();
  auto from_parsed = llm::ChatMessage::deserialize_value(std::move(parsed));
  if (!from_parsed || *from_parsed != expected) broken();

  if (text_reader_depth) {
    auto from_text = codec::from_text<std::vector<llm::ChatMessage>>(*text);
    if (!from_text || *from_text != expected) broken();
  }

  JsonValue values = JsonValue::array();
  for (const auto& message : messages) {
    auto value = message.to_json_value();
    if (!value) broken();
    values.push_back(std::move(*value));
  }
  auto from_values = llm::ChatMessage::deserialize_value(std::move(values));
  if (!from_values || *from_values != expected) broken();

  for (const auto& message : messages) {
    if (const auto* parts = std::get_if<llm::MessageContent::Parts>(&message.content))
      check_parts(*parts);
    if (message.tool_result && message.tool_result->llm_override)
      if (const auto* payload = std::get_if<llm::PartsPayload>(&*message.tool_result->llm_override))
        check_parts(payload->parts);
  }
}

// A large embeddings reply is read with its float lists pre-read in two shares, cut in the middle
// of the text: the answer, or the failure, is the one of the plain read.
void check_pre_read_embeddings(std::span<const std::uint8_t> bytes) {
  const std::string_view text = wire::body_text(bytes);
  const std::size_t cut = text.size() / 2;
  codec::PreReadFloats pre_read{.text = text,
                                .lists = codec::TextReader::pre_read_floats(text, 0, cut)};
  for (auto& list : codec::TextReader::pre_read_floats(text, cut, text.size()))
    pre_read.lists.push_back(std::move(list));
  const auto plain = wire::OaiEmbeddingResponse::from_slice(bytes);
  const auto shared = wire::OaiEmbeddingResponse::from_slice(bytes, pre_read);
  if (plain.has_value() != shared.has_value()) __builtin_trap();
  if (!plain) {
    if (plain.error().message() != shared.error().message()) __builtin_trap();
    return;
  }
  if (plain->model != shared->model || plain->data.size() != shared->data.size()) __builtin_trap();
  for (std::size_t i = 0; i < plain->data.size(); ++i) {
    const auto& a = plain->data[i];
    const auto& b = shared->data[i];
    if (a.index != b.index || a.embedding.size() != b.embedding.size()) __builtin_trap();
    // The same conversion of the same digits: bit for bit.
    if (!std::equal(a.embedding.begin(), a.embedding.end(), b.embedding.begin(),
                    [](float x, float y) {
                      return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
                    }))
      __builtin_trap();
  }
}

void read_reply_text(std::string_view text) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

  if (auto reply = wire::OaiResponse::from_slice(bytes); reply) {
    if (reply->usage) (void)reply->usage->token_usage();
  } else {
    touch(reply);
  }
  touch(wire::OaiStreamChunk::from_str(text));
  if (auto reply = wire::OaiEmbeddingResponse::from_slice(bytes); reply) {
    if (reply->usage) (void)reply->usage->token_usage();
  } else {
    touch(reply);
  }
  touch(wire::OaiCompatEmbeddingResponse::from_slice(bytes));
  check_pre_read_embeddings(bytes);

  if (auto reply = wire::GeminiResponse::from_slice(bytes); reply) {
    if (reply->usage_metadata) (void)reply->usage_metadata->token_usage();
  } else {
    touch(reply);
  }
  touch(wire::GeminiResponse::from_str(text));
  if (auto upload = wire::UploadEnvelope::from_slice(bytes); upload)
    (void)upload->file.size();
  else
    touch(upload);

  touch(wire::AnthropicResponse::from_slice(text));
  touch(wire::StreamEvent::from_str(text));

  touch(wire::FalQueueSubmitResponse::from_slice(text));
  touch(wire::FalStatusResponse::from_slice(text));
  touch(wire::InitiateResponse::from_slice(text));

  // The content records read from text by their tables, as the value readers below read them.
  if (auto messages = codec::from_text<std::vector<llm::ChatMessage>>(text); messages)
    check_messages(*messages, true);
  else
    touch(messages);
  if (auto parts = codec::from_text<std::vector<llm::ContentPart>>(text); parts)
    check_parts(*parts);
  else
    touch(parts);
}

void read_value(const JsonValue& value) {
  if (auto messages = llm::ChatMessage::deserialize_value(value); messages)
    check_messages(*messages, !nests_deeper_than(value, 127));
  else
    touch(messages);

  if (auto parts = codec::from_value<std::vector<llm::ContentPart>>(value); parts)
    check_parts(*parts);
  else
    touch(parts);

  if (auto payload = llm::LlmPayload::deserialize(value); payload) {
    if (const auto* parts = std::get_if<llm::PartsPayload>(&*payload)) check_parts(parts->parts);
  } else {
    touch(payload);
  }

  if (auto handle = llm::ContentHandle::deserialize(value); handle) {
    auto back = llm::ContentHandle::deserialize(handle->to_json_value());
    if (!back || *back != *handle) broken();
  } else {
    touch(handle);
  }

  if (auto source = llm::ImageSource::deserialize_value(value); source) {
    if (*source) {
      auto written = (*source)->to_json_value();
      if (!written) broken();
      auto back = llm::ImageSource::deserialize_value(std::move(*written));
      if (!back || !*back || **back != **source) broken();
    }
  } else {
    touch(source);
  }

  if (auto request = llm::ModelRequest::deserialize(value); request) {
    if (auto written = request->to_json_value(); written) {
      auto back = llm::ModelRequest::deserialize(std::move(*written));
      if (!back || *back != *request) broken();
    }
  } else {
    touch(request);
  }
  touch(llm::ModelResponse::deserialize(value));
  touch(llm::StreamChunk::deserialize(value));
  touch(llm::Artifact::deserialize_list(value));

  touch(llm::ToolDefinition::deserialize_value(value));
  touch(llm::JsImageSource::deserialize(value));
  touch(llm::JsImageContent::deserialize(value));
  touch(llm::JsAudioContent::deserialize(value));
  touch(llm::JsVideoContent::deserialize(value));
  touch(llm::JsFileContent::deserialize(value));
  touch(llm::JsContentPart::deserialize_list(value));

  touch(wire::AnthropicUsage::from_value(value));
  touch(codec::from_value<wire::AnthropicResponse>(value));
  touch(codec::from_value<wire::StreamEvent>(value));

  touch(wire::FalImage::list_from_value(value));
  touch(wire::FalImageOutput::from_value(value));
  touch(wire::FalUpscaleOutput::from_value(value));
  // One route of each reply kind: the routes of a kind read the same record.
  for (auto endpoint : {wire::FalLlmEndpoint::ChatCompletions, wire::FalLlmEndpoint::Responses,
                        wire::FalLlmEndpoint::PromptString})
    touch(wire::read_fal_llm_reply(endpoint, value));
}

}  // namespace fuzz_wire

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_reply_text(text);

  const JsonValue value = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded() && !nests_deeper_than(value, 128)) read_value(value);
  return 0;
}
