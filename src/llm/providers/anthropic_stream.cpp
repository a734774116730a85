/*
 * Reads an Anthropic event stream and hands out completion items one at a time.
 * AnthropicEventStream::next decodes body bytes into a text buffer, parse_sse_event takes complete
 * lines from it, and anthropic_event_item maps one event to an item or to nothing. The buffer, the
 * decoder and the pending calls outlive a single next, so an event or a tool call may span several
 * body pieces. Calls to next must follow one another, since they change this state without a lock.
 */
#include "llm/providers/anthropic_stream.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "common/overloaded.hpp"
#include "common/white_space.hpp"
#include "llm/providers/anthropic_content.hpp"
#include "llm/wire/anthropic.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::anthropic {

namespace {

using wire::StreamEvent;

StreamChunk anthropic_text_chunk(std::string text) {
  StreamChunk chunk;
  chunk.delta = std::move(text);
  return chunk;
}
StreamChunk anthropic_reasoning_chunk(std::string text) {
  StreamChunk chunk;
  chunk.reasoning_delta = std::move(text);
  return chunk;
}
StreamChunk anthropic_finish_chunk(std::string reason) {
  StreamChunk chunk;
  chunk.finish_reason = std::move(reason);
  return chunk;
}

// What one event yields: a chunk, an error item, or nothing (the event only moved the pending
// calls, or carries nothing the stream reports).
std::optional<CompletionStreamItem> anthropic_event_item(StreamEvent& event,
                                                         std::vector<PendingToolCall>& pending) {
  using Item = std::optional<CompletionStreamItem>;
  // The handlers take the event's parts by reference and move strings out, so the event is spent
  // afterwards. There is no catch-all handler: a new alternative in the variant fails to compile
  // until it is handled here.
  return std::visit(
      common::Overloaded{
          [](StreamEvent::MessageStart&) -> Item { return std::nullopt; },
          [&](StreamEvent::ContentBlockStart& start) -> Item {
            return std::visit(
                common::Overloaded{
                    // A text block's text is what its deltas carry; any text at its start
                    // is dropped.
                    [](wire::ContentBlockStartPayload::Text&) -> Item { return std::nullopt; },
                    [&](wire::ContentBlockStartPayload::ToolUse& use) -> Item {
                      pending.push_back(
                          PendingToolCall{std::move(use.id), std::move(use.name), {}});
                      return std::nullopt;
                    },
                    [](wire::ContentBlockStartPayload::Thinking& thinking) -> Item {
                      // An empty opening text would give a chunk with nothing in it, so only a
                      // non-empty one is reported.
                      if (thinking.thinking.empty()) return std::nullopt;
                      return anthropic_reasoning_chunk(std::move(thinking.thinking));
                    },
                    [](wire::ContentBlockStartPayload::RedactedThinking&) -> Item {
                      return anthropic_reasoning_chunk("[redacted]");
                    },
                },
                static_cast<wire::ContentBlockStartPayload::variant&>(start.content_block));
          },
          [&](StreamEvent::ContentBlockDelta& delta) -> Item {
            return std::visit(
                common::Overloaded{
                    [](wire::ContentBlockDeltaPayload::TextDelta& text) -> Item {
                      return anthropic_text_chunk(std::move(text.text));
                    },
                    [&](wire::ContentBlockDeltaPayload::InputJsonDelta& input) -> Item {
                      // A fragment with no call open has nowhere to go.
                      if (!pending.empty()) pending.back().arguments_text += input.partial_json;
                      // Nothing goes out yet, because a single fragment need not be valid JSON.
                      return std::nullopt;
                    },
                    [](wire::ContentBlockDeltaPayload::ThinkingDelta& thinking) -> Item {
                      return anthropic_reasoning_chunk(std::move(thinking.thinking));
                    },
                    [](wire::ContentBlockDeltaPayload::SignatureDelta&) -> Item {
                      return std::nullopt;
                    },
                },
                static_cast<wire::ContentBlockDeltaPayload::variant&>(delta.delta));
          },
          [&](StreamEvent::ContentBlockStop&) -> Item {
            // Text and thinking blocks stop too; with no call open, their stop yields nothing.
            if (pending.empty()) return std::nullopt;
            // Moved out first, since pop_back destroys the element.
            PendingToolCall call = std::move(pending.back());
            pending.pop_back();
            StreamChunk chunk;
            // Only now is the joined text turned into a value: the fragments {"city": and "Oslo"}
            // have become {"city":"Oslo"}.
            chunk.tool_calls.push_back(
                ToolCall{.id = std::move(call.id),
                         .name = std::move(call.name),
                         .arguments = sse::arguments_value(call.arguments_text)});
            return chunk;
          },
          [](StreamEvent::MessageDelta& message) -> Item {
            if (!message.delta.stop_reason) return std::nullopt;
            return anthropic_finish_chunk(std::move(*message.delta.stop_reason));
          },
          [](StreamEvent::MessageStop&) -> Item { return anthropic_finish_chunk("end_turn"); },
          [](StreamEvent::Ping&) -> Item { return std::nullopt; },
          [](StreamEvent::Error& error) -> Item {
            // The error is a filled optional holding an unexpected, so parse_sse_event returns it;
            // an empty optional would send it on to the next line.
            return CompletionStreamItem(std::unexpected(
                LlmError::completion(CompletionError::stream(std::move(error.error.message)))));
          },
      },
      static_cast<StreamEvent::variant&>(event));
}

}  // namespace

std::optional<CompletionStreamItem> parse_sse_event(sse::SseText& text,
                                                    std::vector<PendingToolCall>& pending) {
  while (auto raw = text.take_line()) {
    // Only "data: " lines count, the one blank included; "event: " lines repeat the type.
    const std::string_view line = common::trim_unicode_white_space(*raw);
    // Trimming comes first, so a line of "data: " and nothing more has become "data:" and is
    // skipped here.
    if (!line.starts_with("data: ")) continue;
    const std::string_view payload = common::trim_unicode_white_space(line.substr(6));
    if (payload.empty()) continue;
    auto event = wire::StreamEvent::from_str(payload);
    // The bad line is already taken from the text, so the next call goes on with the line after it
    // and does not meet the same failure again.
    if (!event) {
      const std::string message = event.error().message();
      VORNEK_WARN(kProviderTarget, "failed to parse Anthropic SSE event", field("error", message),
                  field("data", payload));
      return CompletionStreamItem(std::unexpected(
          LlmError::completion(CompletionError::stream("failed to parse SSE event: " + message))));
    }
    // Returns at the first item and leaves the remaining lines in the text for the next call;
    // events without an item are passed over.
    if (auto item = anthropic_event_item(*event, pending)) return item;
  }
  return std::nullopt;
}

}  // namespace vornek::llm::anthropic

namespace vornek::llm {

runtime::Awaitable<std::optional<CompletionStreamItem>> AnthropicEventStream::next() {
  for (;;) {
    // Buffered lines are used up before the body is read again: a piece with three events that
    // each yield an item serves three calls with one read.
    if (auto item = anthropic::parse_sse_event(buffer_, pending_)) co_return item;
    // At the end, what follows the last line feed is no line, and the bytes of a character it
    // cut off belong to it.
    if (ended_) co_return std::nullopt;
    std::optional<ByteStreamItem> piece = co_await body_.next();
    if (!piece) {
      // Remembered so that a later call does not read the finished body again.
      ended_ = true;
      co_return std::nullopt;
    }
    // ended_ stays false here, so the call after this error item asks the body for its next piece.
    if (!*piece) {
      co_return CompletionStreamItem(
          std::unexpected(LlmError::completion(CompletionError::stream(piece->error().message))));
    }
    // Three layers come off: the optional (end of body), the expected (transport failure) and the
    // handle to the bytes.
    const auto& bytes = ***piece;
    decoder_.decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    buffer_.append_target());
  }
}

}  // namespace vornek::llm
