#pragma once
// The streamed OpenAI chat completion: a server-sent-event body whose "data: " lines each carry
// one JSON chunk, the last one "[DONE]". OpenAiSseStream turns such a body into completion
// stream items; the OpenAI, OpenAI-compatible (and its presets) and Azure providers and the fal
// chat route all hand one out.
//
// Three things are our own here, not a library's: the line parser (byte-exact: a line ends at a
// line feed and only "data: " lines count), the decoding of body pieces (a character cut
// between two pieces arrives whole, common/utf8_decoder.hpp), and the joining of tool-call
// fragments: servers send a call's id and name once and its arguments in pieces, so the
// pieces are gathered per call and the whole calls ride on the chunk that ends generation.
// The line buffer, the trimming of lines and the reading of argument text serve the Anthropic
// event stream too (anthropic_stream.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/fwd.hpp"
#include "common/utf8_decoder.hpp"
#include "llm/completion_model.hpp"
#include "llm/http/byte_stream.hpp"

namespace vornek::llm::wire {
struct OaiStreamToolCall;
}

namespace vornek::llm::sse {

//! The target of the warning about a payload that does not read.
inline constexpr const char* kSseTarget = "vornek_llm::providers::sse";

//! A tool call's argument text as one JSON value; null when it is empty, partial or not JSON.
codec::JsonValue arguments_value(std::string_view text);

//! Received body text not yet consumed: consumed lines are skipped by an offset and dropped
//! when more text comes, so a body that arrives in one large piece is not moved once per line.
class SseText {
 public:
  //! Where new text goes (decoders append to it).
  std::string& append_target();
  //! The first complete line (without its line feed), consumed; none while no line feed is left.
  std::optional<std::string_view> take_line();
  //! The first complete event (its text up to the blank line that ends it), consumed; none while
  //! no blank line is left. A look goes on where the last one that found none stopped, so that
  //! a long event arriving in many pieces is searched about once.
  std::optional<std::string_view> take_event();
  bool empty() const noexcept { return start_ == text_.size(); }
  //! The bytes appended and not yet consumed.
  std::size_t pending_size() const noexcept { return text_.size() - start_; }

 private:
  std::string text_;
  std::size_t start_ = 0;
  // Bytes after start_ searched for an event's end in vain; the last may be its first half.
  std::size_t searched_ = 0;
};

//! The tool calls of one stream, gathered from their fragments. A fragment with an index
//! belongs to the call of that index; one without an index starts a call when it names a
//! function and continues the latest call otherwise. A call's id and name come from the first
//! fragment giving them; its argument pieces are joined in arrival order.
class ToolCallFragments {
 public:
  void add(std::span<const wire::OaiStreamToolCall> fragments);
  bool empty() const noexcept { return calls_.empty(); }
  //! The calls in first-seen order, arguments read as JSON (null when they do not read), calls
  //! that never got a name left out; the gathered fragments are cleared.
  std::vector<ToolCall> take();

 private:
  struct Pending {
    std::optional<std::uint32_t> index;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string arguments;
  };
  std::vector<Pending> calls_;
};

//! Consumes complete lines of `text` until one yields an item: a chunk (the first choice's
//! content delta and finish reason; "[DONE]" gives the finish reason "stop"), or the stream
//! error of a payload that does not read (after a warning). Tool-call fragments go into
//! `calls`; the gathered calls are put on the first chunk with a finish reason. None when no
//! complete line yields anything.
std::optional<CompletionStreamItem> parse_openai_chunk(SseText& text, ToolCallFragments& calls);

}  // namespace vornek::llm::sse

namespace vornek::llm {

//! The item stream of an OpenAI-style event-stream body. Items until the body ends: neither
//! "[DONE]" nor an error item ends it. A transport failure while the body streams is one
//! stream-error item. At the end, text after the last line feed (with any bytes of a cut
//! character) is dropped, and tool calls still gathered come in one last chunk.
class OpenAiSseStream final : public CompletionStream {
 public:
  explicit OpenAiSseStream(ByteStream body) : inner_(std::move(body)) {}

  runtime::Awaitable<std::optional<CompletionStreamItem>> next() override;

 private:
  ByteStream inner_;
  sse::SseText text_;
  common::Utf8Decoder decoder_;
  sse::ToolCallFragments calls_;
  bool ended_ = false;
};

//! The same stream under the name the wire records know it by.
using OaiChunkStream = OpenAiSseStream;

}  // namespace vornek::llm
