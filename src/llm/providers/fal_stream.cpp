/*
 * Turns the byte pieces of a prompt-route event stream into text chunks. next() first drains what
 * the buffered text still yields and reads another piece from the body when parse_any_llm_output
 * finds nothing; the new bytes go through the UTF-8 decoder into the same buffer. Both work on one
 * FalSseState, whose delivered length turns the repeated output into deltas and whose done flag
 * ends the stream after a final chunk or an error.
 */
#include "llm/providers/fal_stream.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

#include "llm/llm_error.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

namespace fal {

std::optional<CompletionStreamItem> parse_any_llm_output(FalSseState& state) {
  while (!state.done) {
    // Valid until text is appended again, which waits for this call's end.
    const std::optional<std::string_view> event = state.text.take_event();
    if (!event) return std::nullopt;
    std::size_t at = 0;
    // With at one past the line break, the last line sets at to size + 1 and ends the loop: "a\nb"
    // goes 0, 2, 4.
    while (at <= event->size()) {
      std::size_t line_end = event->find('\n', at);
      if (line_end == std::string::npos) line_end = event->size();
      std::string_view line = event->substr(at, line_end - at);
      at = line_end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string_view payload;
      if (line.starts_with("data: "))
        payload = line.substr(6);
      else if (line.starts_with("data:"))
        payload = line.substr(5);
      else
        continue;
      // Trimmed so that the comparison with "[DONE]" below also holds when blanks surround it.
      auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
      };
      while (!payload.empty() && blank(payload.front())) payload.remove_prefix(1);
      while (!payload.empty() && blank(payload.back())) payload.remove_suffix(1);
      // "[DONE]" does not set done: the stream ends on an event with partial false, on an error or
      // with the body.
      if (payload.empty() || payload == "[DONE]") continue;
      nlohmann::json data = nlohmann::json::parse(payload, nullptr, false);
      if (data.is_discarded() || !data.is_object() || data.empty()) continue;
      auto error = data.find("error");
      if (error != data.end() && error->is_string()) {
        state.done = true;
        return CompletionStreamItem(
            std::unexpected(LlmError::request("fal: " + error->get<std::string>())));
      }
      // A missing or non-string output counts as empty, so a closing event without text still
      // reaches the final chunk below.
      auto output_value = data.find("output");
      const std::string output = output_value != data.end() && output_value->is_string()
                                     ? output_value->get<std::string>()
                                     : std::string();
      // Without a boolean "partial" the event counts as partial and cannot end the stream.
      auto partial_value = data.find("partial");
      const bool partial = partial_value != data.end() && partial_value->is_boolean()
                               ? partial_value->get<bool>()
                               : true;
      std::optional<std::string> delta;
      // With 5 bytes delivered and the output "Hello world" (11 bytes), the delta is " world" and
      // delivered becomes 11. An output no longer than what was delivered gives no delta.
      if (state.delivered < output.size()) {
        // An output that does not extend the delivered text may put the old length inside a
        // character: the new text then starts at the next character.
        std::size_t start = static_cast<std::size_t>(state.delivered);
        while (start < output.size() && (static_cast<unsigned char>(output[start]) & 0xC0) == 0x80)
          ++start;
        state.delivered = output.size();
        if (start < output.size()) delta = output.substr(start);
      }
      // A partial event without new text is skipped, while a final one yields its chunk even with
      // no delta, since the chunk carries the finish reason.
      if (partial && !delta) continue;
      StreamChunk chunk;
      chunk.delta = std::move(delta);
      if (!partial) {
        state.done = true;
        chunk.finish_reason = "stop";
      }
      return CompletionStreamItem(std::move(chunk));
    }
  }
  return std::nullopt;
}

}  // namespace fal

FalAnyLlmStream::FalAnyLlmStream(ByteStream body) : inner_(std::move(body)) {}
FalAnyLlmStream::~FalAnyLlmStream() = default;

runtime::Awaitable<std::optional<CompletionStreamItem>> FalAnyLlmStream::next() {
  for (;;) {
    if (auto item = fal::parse_any_llm_output(state_)) co_return item;
    if (state_.done || ended_) co_return std::nullopt;
    // Reached when the buffer yields no item, so what is pending still waits for its end.
    if (state_.text.pending_size() > fal::kMaxPendingEventBytes) {
      state_.done = true;
      state_.text = {};
      co_return CompletionStreamItem(std::unexpected(LlmError::request(
          fmt::format("fal sse read: event larger than {} bytes", fal::kMaxPendingEventBytes))));
    }
    auto reading = inner_.next();
    std::optional<ByteStreamItem> piece = co_await std::move(reading);
    if (!piece) {
      // The next turn looks at the buffer once more, then returns the end.
      ended_ = true;
      continue;
    }
    if (!*piece) {
      state_.done = true;
      co_return CompletionStreamItem(
          std::unexpected(LlmError::request("fal sse read: " + piece->error().message)));
    }
    const auto& bytes = ***piece;
    decoder_.decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    state_.text.append_target());
  }
}

}  // namespace vornek::llm
