#pragma once
// The streamed Gemini completion: a server-sent-event body (":streamGenerateContent?alt=sse")
// whose "data: " lines each carry one whole generateContent reply, holding the next piece of the
// answer. GeminiSseStream turns such a body into completion stream items.
//
// Lines end at a line feed; a carriage return before it is white space and trimmed away with
// the rest. Body pieces are decoded by a UTF-8 decoder that carries a character cut between
// two pieces over to the next, so it arrives whole. Tool calls come whole in one event: no
// fragments are gathered here.

#include <optional>

#include "common/utf8_decoder.hpp"
#include "llm/completion_model.hpp"
#include "llm/http/byte_stream.hpp"
#include "llm/providers/openai_sse.hpp"

namespace vornek::llm::gemini {

//! Consumes complete lines of `buffer` until one yields an item: the chunk of an event's first
//! candidate (its parts' texts joined as the delta, its calls named "gemini_call_{position}",
//! its finish reason as sent), the chunk whose only member is the finish reason "stop" for
//! "[DONE]", or the stream error of a payload that does not read (after a warning). Lines that
//! are not "data: " lines and events without candidates yield nothing. None when no complete
//! line yields anything; text after the last line feed stays buffered.
std::optional<CompletionStreamItem> parse_sse_chunk(sse::SseText& buffer);

}  // namespace vornek::llm::gemini

namespace vornek::llm {

//! The item stream of a Gemini event-stream body. Items until the body ends: neither "[DONE]"
//! nor an error item ends it. A transport failure while the body streams is one stream-error
//! item. At the end, text after the last line feed (with any bytes of a cut character) is
//! dropped.
class GeminiSseStream final : public CompletionStream {
 public:
  explicit GeminiSseStream(ByteStream body) : body_(std::move(body)) {}

  runtime::Awaitable<std::optional<CompletionStreamItem>> next() override;

 private:
  ByteStream body_;
  sse::SseText buffer_;
  common::Utf8Decoder decoder_;
  bool ended_ = false;
};

}  // namespace vornek::llm
