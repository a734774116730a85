/*
 * Turns the bytes of a streamed chat completion into stream items. next() first asks
 * parse_openai_chunk for an item from text already buffered and awaits another body piece only
 * when there is none. Tool-call fragments gather in one ToolCallFragments across chunks and leave
 * it with a chunk that has a finish reason or, failing that, after the body ends. Lines and events
 * are views into the buffer, so each must be used up before append_target is called again.
 */
#include "llm/providers/openai_sse.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>

#include "codec/text_reader.hpp"
#include "common/white_space.hpp"
#include "llm/wire/openai.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::sse {

codec::JsonValue arguments_value(std::string_view text) {
  codec::TextReader reader(text, wire::kWireRead);
  auto value = reader.take_any();
  // Reading one value is not enough: finish has to succeed too, or the whole text counts as
  // unreadable.
  if (!value || !reader.finish()) return nullptr;
  return std::move(*value);
}

std::string& SseText::append_target() {
  // Drop what was consumed once it is at least half of the text: each byte moves O(1) times.
  if (start_ > 0 && start_ * 2 >= text_.size()) {
    // No more bytes move than are dropped: of 100 bytes with start_ at 60, 40 move. searched_
    // counts from start_, so it stays right.
    text_.erase(0, start_);
    start_ = 0;
  }
  return text_;
}

std::optional<std::string_view> SseText::take_line() {
  const std::size_t end = text_.find('\n', start_);
  if (end == std::string::npos) return std::nullopt;
  std::string_view line(text_.data() + start_, end - start_);
  start_ = end + 1;
  // The count belonged to the old start_; kept, it could make take_event skip past a blank line.
  searched_ = 0;
  return line;
}

std::optional<std::string_view> SseText::take_event() {
  // Steps back one byte because a blank line may be split between pieces: "abc\n" leaves searched_
  // at 4, and after another "\n" the look resumes at 3 and finds the pair.
  const std::size_t from = start_ + (searched_ > 0 ? searched_ - 1 : 0);
  const std::size_t end = text_.find("\n\n", from);
  if (end == std::string::npos) {
    searched_ = text_.size() - start_;
    return std::nullopt;
  }
  std::string_view event(text_.data() + start_, end - start_);
  start_ = end + 2;
  searched_ = 0;
  return event;
}

void ToolCallFragments::add(std::span<const wire::OaiStreamToolCall> fragments) {
  for (const wire::OaiStreamToolCall& fragment : fragments) {
    const bool names_function = fragment.function && fragment.function->name;
    Pending* call = nullptr;
    if (fragment.index) {
      // Calls begun without an index hold none, so a numbered fragment never matches them.
      auto found = std::find_if(calls_.rbegin(), calls_.rend(),
                                [&](const Pending& p) { return p.index == fragment.index; });
      if (found != calls_.rend()) call = &*found;
    } else if (!names_function && !calls_.empty()) {
      call = &calls_.back();
    }
    // A call may start nameless, since a later fragment can still bring the name. The pointer is
    // taken after push_back, which may move the elements.
    if (call == nullptr) {
      calls_.push_back(Pending{});
      calls_.back().index = fragment.index;
      call = &calls_.back();
    }
    if (!call->id && fragment.id) call->id = *fragment.id;
    if (fragment.function) {
      if (!call->name && fragment.function->name) call->name = *fragment.function->name;
      if (fragment.function->arguments) call->arguments += *fragment.function->arguments;
    }
  }
}

std::vector<ToolCall> ToolCallFragments::take() {
  std::vector<ToolCall> out;
  for (Pending& call : calls_) {
    if (!call.name) continue;
    out.push_back(ToolCall{.id = call.id.value_or(std::string()),
                           .name = std::move(*call.name),
                           .arguments = arguments_value(call.arguments)});
  }
  calls_.clear();
  return out;
}

std::optional<CompletionStreamItem> parse_openai_chunk(SseText& text, ToolCallFragments& calls) {
  while (auto raw = text.take_line()) {
    const std::string_view line = common::trim_unicode_white_space(*raw);
    // Trimming has removed a carriage return by now, and also the space of a bare "data: ", which
    // is therefore skipped as too short.
    if (line.size() < 6 || !line.starts_with("data: ")) continue;
    const std::string_view payload = common::trim_unicode_white_space(line.substr(6));
    StreamChunk chunk;
    if (payload == "[DONE]") {
      chunk.finish_reason = "stop";
    } else {
      auto read = wire::OaiStreamChunk::from_str(payload);
      if (!read) {
        const std::string message = read.error().message();
        VORNEK_WARN(kSseTarget, "failed to parse OpenAI SSE chunk", field("error", message),
                    field("data", payload));
        // The bad line is already consumed, so the next call goes on with the line after it.
        return CompletionStreamItem(std::unexpected(LlmError::completion(
            CompletionError::stream("failed to parse SSE chunk: " + message))));
      }
      if (read->choices.empty()) continue;
      wire::OaiStreamChoice& choice = read->choices.front();
      chunk.delta = std::move(choice.delta.content);
      chunk.finish_reason = std::move(choice.finish_reason);
      calls.add(choice.delta.tool_calls);
    }
    // Runs after add, so fragments on the finishing chunk are included. take empties the
    // gathering, so a "[DONE]" after a finish reason does not repeat the calls.
    if (chunk.finish_reason && !calls.empty()) chunk.tool_calls = calls.take();
    return CompletionStreamItem(std::move(chunk));
  }
  return std::nullopt;
}

}  // namespace vornek::llm::sse

namespace vornek::llm {

runtime::Awaitable<std::optional<CompletionStreamItem>> OpenAiSseStream::next() {
  for (;;) {
    // One piece may hold several lines; they are handed out one per call before more is awaited.
    if (auto item = sse::parse_openai_chunk(text_, calls_)) co_return item;
    if (ended_) co_return std::nullopt;
    std::optional<ByteStreamItem> piece = co_await inner_.next();
    if (!piece) {
      // The body has ended: what follows the last line feed is no line, and the bytes of a
      // character it cut off belong to it.
      ended_ = true;
      if (calls_.empty()) co_return std::nullopt;
      StreamChunk last;
      last.tool_calls = calls_.take();
      co_return CompletionStreamItem(std::move(last));
    }
    // ended_ stays false here, so the following call awaits the body again.
    if (!*piece) {
      co_return CompletionStreamItem(
          std::unexpected(LlmError::completion(CompletionError::stream(piece->error().message))));
    }
    const auto& bytes = ***piece;
    decoder_.decode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        text_.append_target());
  }
}

}  // namespace vornek::llm
