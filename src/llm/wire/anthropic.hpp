#pragma once
// The records in which the Anthropic Messages API answers: the whole reply of a non-streamed
// completion (AnthropicResponse) and the events of a streamed one (StreamEvent). They are only
// read, never written back. The readers are strict where it matters to a completion: a reply
// without its content list, or with one block of a type not listed here, is unreadable as a
// whole, and so is a stream event of an unlisted name or block type; no block or event is
// skipped. Keys a record does not declare are skipped with their values.
//
// Every reader yields the whole record or one CodecError; a reader of text places its failure
// at the line and column where it stopped. The field tables are in anthropic_codec.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"

namespace vornek::llm::wire {

//! The token counts of one request; the system reads no other count from an Anthropic reply.
struct AnthropicUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;

  //! Reads an already parsed value (the usage inside a `message_start` event has this form).
  static std::expected<AnthropicUsage, codec::CodecError> from_value(codec::JsonValue value);
};

namespace content_block {
struct Text {
  std::string text;
};
struct ToolUse {
  std::string id;
  std::string name;
  events::OwnedJson input;  //!< the call's arguments, any JSON value (null kept as null)
};
struct Thinking {
  std::string thinking;
  std::optional<std::string> signature;  //!< opaque
};
struct RedactedThinking {
  std::string data;  //!< opaque
};
}  // namespace content_block

//! One block of a reply's content, named by its `type`.
struct ContentBlock : std::variant<content_block::Text, content_block::ToolUse,
                                   content_block::Thinking, content_block::RedactedThinking> {
  using variant::variant;
  using Text = content_block::Text;
  using ToolUse = content_block::ToolUse;
  using Thinking = content_block::Thinking;
  using RedactedThinking = content_block::RedactedThinking;
};

//! One reply body of a non-streamed completion.
struct AnthropicResponse {
  std::vector<ContentBlock> content;  //!< in the order sent; may be empty, never absent
  std::string model;
  std::optional<std::string> stop_reason;  //!< the API's reason text as sent
  std::optional<AnthropicUsage> usage;

  //! Reads the bytes of a whole reply body: one JSON value with white space around it only.
  static std::expected<AnthropicResponse, codec::CodecError> from_slice(std::string_view body);
};

// The payloads of stream events.

//! The `message` of `message_start`.
struct MessageStartPayload {
  std::optional<std::string> model;
  std::optional<AnthropicUsage> usage;
};

namespace content_block_start {
struct Text {
  std::string text;
};
//! Declares no `input`: the arguments arrive through `input_json_delta` events.
struct ToolUse {
  std::string id;
  std::string name;
};
struct Thinking {
  std::string thinking;  //!< empty when the key is missing
};
struct RedactedThinking {
  std::string data;  //!< empty when the key is missing
};
}  // namespace content_block_start

//! The `content_block` of `content_block_start`, named by its `type`.
struct ContentBlockStartPayload
    : std::variant<content_block_start::Text, content_block_start::ToolUse,
                   content_block_start::Thinking, content_block_start::RedactedThinking> {
  using variant::variant;
  using Text = content_block_start::Text;
  using ToolUse = content_block_start::ToolUse;
  using Thinking = content_block_start::Thinking;
  using RedactedThinking = content_block_start::RedactedThinking;
};

namespace content_block_delta {
struct TextDelta {
  std::string text;
};
struct InputJsonDelta {
  std::string partial_json;  //!< a piece of the tool call's JSON arguments
};
struct ThinkingDelta {
  std::string thinking;
};
struct SignatureDelta {
  std::string signature;  //!< opaque
};
}  // namespace content_block_delta

//! The `delta` of `content_block_delta`, named by its `type`.
struct ContentBlockDeltaPayload
    : std::variant<content_block_delta::TextDelta, content_block_delta::InputJsonDelta,
                   content_block_delta::ThinkingDelta, content_block_delta::SignatureDelta> {
  using variant::variant;
  using TextDelta = content_block_delta::TextDelta;
  using InputJsonDelta = content_block_delta::InputJsonDelta;
  using ThinkingDelta = content_block_delta::ThinkingDelta;
  using SignatureDelta = content_block_delta::SignatureDelta;
};

//! The `delta` of `message_delta`.
struct MessageDeltaPayload {
  std::optional<std::string> stop_reason;  //!< the API's reason text as sent
};

//! The `usage` of `message_delta`.
struct MessageDeltaUsage {
  std::uint32_t output_tokens = 0;
};

//! The `error` of an `error` event.
struct StreamErrorPayload {
  std::string message;  //!< the API's error text
};

namespace stream_event {
struct MessageStart {
  MessageStartPayload message;
};
// The block `index` is read in full (an event without one is unreadable) though the stream
// makes no use of it.
struct ContentBlockStart {
  std::uint64_t index = 0;
  ContentBlockStartPayload content_block;
};
struct ContentBlockDelta {
  std::uint64_t index = 0;
  ContentBlockDeltaPayload delta;
};
struct ContentBlockStop {
  std::uint64_t index = 0;
};
struct MessageDelta {
  MessageDeltaPayload delta;
  std::optional<MessageDeltaUsage> usage;
};
struct MessageStop {};
struct Ping {};
struct Error {
  StreamErrorPayload error;
};
}  // namespace stream_event

//! One event of a streamed reply, named by its `type`.
struct StreamEvent : std::variant<stream_event::MessageStart, stream_event::ContentBlockStart,
                                  stream_event::ContentBlockDelta, stream_event::ContentBlockStop,
                                  stream_event::MessageDelta, stream_event::MessageStop,
                                  stream_event::Ping, stream_event::Error> {
  using variant::variant;
  using MessageStart = stream_event::MessageStart;
  using ContentBlockStart = stream_event::ContentBlockStart;
  using ContentBlockDelta = stream_event::ContentBlockDelta;
  using ContentBlockStop = stream_event::ContentBlockStop;
  using MessageDelta = stream_event::MessageDelta;
  using MessageStop = stream_event::MessageStop;
  using Ping = stream_event::Ping;
  using Error = stream_event::Error;

  //! Reads the text of one event's data (what follows "data: "): one JSON value with white
  //! space around it only.
  static std::expected<StreamEvent, codec::CodecError> from_str(std::string_view data);
};

}  // namespace vornek::llm::wire
