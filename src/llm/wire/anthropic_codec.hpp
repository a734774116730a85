#pragma once
// The field tables of the Anthropic reply records (anthropic.hpp) for the record codec. Include
// it only where these records are decoded: it brings in codec/record.hpp.
//
// Field order is the declared order: it decides the array form and which missing field is
// reported first.

#include "codec/record.hpp"
#include "events/json_field_codec.hpp"
#include "llm/wire/anthropic.hpp"

namespace vornek::llm::wire {

constexpr auto codec_record(std::type_identity<AnthropicUsage>) {
  using namespace codec::fields;
  return record("AnthropicUsage", field("input_tokens", &AnthropicUsage::input_tokens),
                field("output_tokens", &AnthropicUsage::output_tokens));
}

namespace content_block {
constexpr auto codec_record(std::type_identity<Text>) {
  using namespace codec::fields;
  return record("Text", field("text", &Text::text));
}
constexpr auto codec_record(std::type_identity<ToolUse>) {
  using namespace codec::fields;
  return record("ToolUse", field("id", &ToolUse::id), field("name", &ToolUse::name),
                field("input", &ToolUse::input));
}
constexpr auto codec_record(std::type_identity<Thinking>) {
  using namespace codec::fields;
  return record("Thinking", field("thinking", &Thinking::thinking),
                optional("signature", &Thinking::signature));
}
constexpr auto codec_record(std::type_identity<RedactedThinking>) {
  using namespace codec::fields;
  return record("RedactedThinking", field("data", &RedactedThinking::data));
}
}  // namespace content_block

constexpr auto codec_enum(std::type_identity<ContentBlock>) {
  using namespace codec::fields;
  return internally_tagged(
      "ContentBlock", "type", struct_variant<ContentBlock::Text>("text", "Text"),
      struct_variant<ContentBlock::ToolUse>("tool_use", "ToolUse"),
      struct_variant<ContentBlock::Thinking>("thinking", "Thinking"),
      struct_variant<ContentBlock::RedactedThinking>("redacted_thinking", "RedactedThinking"));
}

constexpr auto codec_record(std::type_identity<AnthropicResponse>) {
  using namespace codec::fields;
  return record("AnthropicResponse", field("content", &AnthropicResponse::content),
                field("model", &AnthropicResponse::model),
                optional("stop_reason", &AnthropicResponse::stop_reason),
                optional("usage", &AnthropicResponse::usage));
}

constexpr auto codec_record(std::type_identity<MessageStartPayload>) {
  using namespace codec::fields;
  return record("MessageStartPayload", optional("model", &MessageStartPayload::model),
                optional("usage", &MessageStartPayload::usage));
}

namespace content_block_start {
constexpr auto codec_record(std::type_identity<Text>) {
  using namespace codec::fields;
  return record("Text", field("text", &Text::text));
}
constexpr auto codec_record(std::type_identity<ToolUse>) {
  using namespace codec::fields;
  return record("ToolUse", field("id", &ToolUse::id), field("name", &ToolUse::name));
}
// A block start may open a thinking block before any of its text exists.
constexpr auto codec_record(std::type_identity<Thinking>) {
  using namespace codec::fields;
  return record("Thinking", defaulted("thinking", &Thinking::thinking));
}
constexpr auto codec_record(std::type_identity<RedactedThinking>) {
  using namespace codec::fields;
  return record("RedactedThinking", defaulted("data", &RedactedThinking::data));
}
}  // namespace content_block_start

constexpr auto codec_enum(std::type_identity<ContentBlockStartPayload>) {
  using namespace codec::fields;
  using P = ContentBlockStartPayload;
  return internally_tagged(
      "ContentBlockStartPayload", "type", struct_variant<P::Text>("text", "Text"),
      struct_variant<P::ToolUse>("tool_use", "ToolUse"),
      struct_variant<P::Thinking>("thinking", "Thinking"),
      struct_variant<P::RedactedThinking>("redacted_thinking", "RedactedThinking"));
}

namespace content_block_delta {
constexpr auto codec_record(std::type_identity<TextDelta>) {
  using namespace codec::fields;
  return record("TextDelta", field("text", &TextDelta::text));
}
constexpr auto codec_record(std::type_identity<InputJsonDelta>) {
  using namespace codec::fields;
  return record("InputJsonDelta", field("partial_json", &InputJsonDelta::partial_json));
}
constexpr auto codec_record(std::type_identity<ThinkingDelta>) {
  using namespace codec::fields;
  return record("ThinkingDelta", field("thinking", &ThinkingDelta::thinking));
}
constexpr auto codec_record(std::type_identity<SignatureDelta>) {
  using namespace codec::fields;
  return record("SignatureDelta", field("signature", &SignatureDelta::signature));
}
}  // namespace content_block_delta

constexpr auto codec_enum(std::type_identity<ContentBlockDeltaPayload>) {
  using namespace codec::fields;
  using P = ContentBlockDeltaPayload;
  return internally_tagged("ContentBlockDeltaPayload", "type",
                           struct_variant<P::TextDelta>("text_delta", "TextDelta"),
                           struct_variant<P::InputJsonDelta>("input_json_delta", "InputJsonDelta"),
                           struct_variant<P::ThinkingDelta>("thinking_delta", "ThinkingDelta"),
                           struct_variant<P::SignatureDelta>("signature_delta", "SignatureDelta"));
}

constexpr auto codec_record(std::type_identity<MessageDeltaPayload>) {
  using namespace codec::fields;
  return record("MessageDeltaPayload", optional("stop_reason", &MessageDeltaPayload::stop_reason));
}
constexpr auto codec_record(std::type_identity<MessageDeltaUsage>) {
  using namespace codec::fields;
  return record("MessageDeltaUsage", field("output_tokens", &MessageDeltaUsage::output_tokens));
}
constexpr auto codec_record(std::type_identity<StreamErrorPayload>) {
  using namespace codec::fields;
  return record("StreamErrorPayload", field("message", &StreamErrorPayload::message));
}

namespace stream_event {
constexpr auto codec_record(std::type_identity<MessageStart>) {
  using namespace codec::fields;
  return record("MessageStart", field("message", &MessageStart::message));
}
constexpr auto codec_record(std::type_identity<ContentBlockStart>) {
  using namespace codec::fields;
  return record("ContentBlockStart", field("index", &ContentBlockStart::index),
                field("content_block", &ContentBlockStart::content_block));
}
constexpr auto codec_record(std::type_identity<ContentBlockDelta>) {
  using namespace codec::fields;
  return record("ContentBlockDelta", field("index", &ContentBlockDelta::index),
                field("delta", &ContentBlockDelta::delta));
}
constexpr auto codec_record(std::type_identity<ContentBlockStop>) {
  using namespace codec::fields;
  return record("ContentBlockStop", field("index", &ContentBlockStop::index));
}
constexpr auto codec_record(std::type_identity<MessageDelta>) {
  using namespace codec::fields;
  return record("MessageDelta", field("delta", &MessageDelta::delta),
                optional("usage", &MessageDelta::usage));
}
constexpr auto codec_record(std::type_identity<Error>) {
  using namespace codec::fields;
  return record("Error", field("error", &Error::error));
}
}  // namespace stream_event

constexpr auto codec_enum(std::type_identity<StreamEvent>) {
  using namespace codec::fields;
  using E = StreamEvent;
  return internally_tagged(
      "StreamEvent", "type", struct_variant<E::MessageStart>("message_start", "MessageStart"),
      struct_variant<E::ContentBlockStart>("content_block_start", "ContentBlockStart"),
      struct_variant<E::ContentBlockDelta>("content_block_delta", "ContentBlockDelta"),
      struct_variant<E::ContentBlockStop>("content_block_stop", "ContentBlockStop"),
      struct_variant<E::MessageDelta>("message_delta", "MessageDelta"),
      unit_variant<E::MessageStop>("message_stop"), unit_variant<E::Ping>("ping"),
      struct_variant<E::Error>("error", "Error"));
}

}  // namespace vornek::llm::wire
