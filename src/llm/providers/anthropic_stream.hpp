#pragma once
// The streamed Anthropic completion: a server-sent-event body of "event: " and "data: " lines,
// each data line one JSON event (message_start, content_block_start/_delta/_stop,
// message_delta, message_stop, ping, error). AnthropicEventStream turns such a body into
// completion stream items: text and reasoning deltas as they come, one whole tool call at the
// stop of its block, the vendor's stop reason, and "end_turn" at message_stop.
//
// Only "data: " lines are read (the event name repeats the payload's "type"). A tool call's
// input arrives as JSON fragments between its block's start and stop; the open calls are kept
// as a stack: a start pushes, a fragment goes to the top, a stop pops (block indexes are not
// matched). An unreadable payload or an "error" event is one error item; the stream goes on.

#include <optional>
#include <string>
#include <vector>

#include "common/utf8_decoder.hpp"
#include "llm/completion_model.hpp"
#include "llm/http/byte_stream.hpp"
#include "llm/providers/openai_sse.hpp"

namespace vornek::llm::anthropic {

//! A tool call whose input is still arriving.
struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments_text;  //!< the input's JSON fragments joined so far
};

//! Consumes complete lines of `text` until one event yields an item (a chunk, or the stream
//! error of an unreadable payload, after a warning, or of an "error" event); tool-use starts,
//! input fragments and block stops act on `pending`. None when no complete line yields one.
std::optional<CompletionStreamItem> parse_sse_event(sse::SseText& text,
                                                    std::vector<PendingToolCall>& pending);

}  // namespace vornek::llm::anthropic

namespace vornek::llm {

//! The item stream of an Anthropic event-stream body. Items until the body ends; no error item
//! ends it. A transport failure while the body streams is one stream-error item. Text after the
//! last line feed when the body ends is never read, and calls still open are dropped.
class AnthropicEventStream final : public CompletionStream {
 public:
  explicit AnthropicEventStream(ByteStream body) : body_(std::move(body)) {}

  runtime::Awaitable<std::optional<CompletionStreamItem>> next() override;

 private:
  ByteStream body_;
  sse::SseText buffer_;
  common::Utf8Decoder decoder_;
  std::vector<anthropic::PendingToolCall> pending_;
  bool ended_ = false;
};

}  // namespace vornek::llm
