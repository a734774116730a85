#include "llm/providers/gemini_stream.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include "common/white_space.hpp"
#include "llm/providers/gemini_body.hpp"
#include "llm/wire/gemini.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::gemini {

std::optional<CompletionStreamItem> parse_sse_chunk(sse::SseText& buffer) {
  while (auto raw = buffer.take_line()) {
    const std::string_view line = common::trim_unicode_white_space(*raw);
    // The blank after the colon is required: "data:" directly followed by text is no data line.
    if (!line.starts_with("data: ")) continue;
    const std::string_view payload = common::trim_unicode_white_space(line.substr(6));
    StreamChunk chunk;
    if (payload == "[DONE]") {
      chunk.finish_reason = "stop";
      return CompletionStreamItem(std::move(chunk));
    }
    auto read = wire::GeminiResponse::from_str(payload);
    if (!read) {
      const std::string message = read.error().message();
      VORNEK_WARN(kProviderTarget, "failed to parse Gemini SSE chunk", field("error", message),
                  field("data", payload));
      return CompletionStreamItem(std::unexpected(LlmError::completion(
          CompletionError::stream("failed to parse Gemini SSE chunk: " + message))));
    }
    // Usage-only events (and any without candidates) carry nothing for the consumer.
    if (!read->candidates || read->candidates->empty()) continue;
    wire::GeminiCandidate& candidate = read->candidates->front();
    if (candidate.content && candidate.content->parts) {
      std::vector<wire::GeminiPart>& parts = *candidate.content->parts;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        wire::GeminiPart& part = parts[i];
        // Every text of the event belongs to the answer, in part order: an event may carry
        // several text parts, and the one-shot reply keeps them all too.
        if (part.text) {
          if (!chunk.delta) chunk.delta.emplace();
          *chunk.delta += *part.text;
        }
        if (part.function_call) {
          chunk.tool_calls.push_back(
              ToolCall{.id = fmt::format("gemini_call_{}", i),
                       .name = std::move(part.function_call->name),
                       .arguments = std::move(part.function_call->args).value_or(nullptr)});
        }
      }
    }
    chunk.finish_reason = std::move(candidate.finish_reason);
    return CompletionStreamItem(std::move(chunk));
  }
  return std::nullopt;
}

}  // namespace vornek::llm::gemini

namespace vornek::llm {

runtime::Awaitable<std::optional<CompletionStreamItem>> GeminiSseStream::next() {
  for (;;) {
    if (auto item = gemini::parse_sse_chunk(buffer_)) co_return item;
    // Every complete line has been consumed: what is left follows the last line feed, with
    // any bytes of a character the body cut off, and is no event.
    if (ended_) co_return std::nullopt;
    std::optional<ByteStreamItem> piece = co_await body_.next();
    if (!piece) {
      ended_ = true;
      co_return std::nullopt;
    }
    if (!*piece) {
      co_return CompletionStreamItem(
          std::unexpected(LlmError::completion(CompletionError::stream(piece->error().message))));
    }
    const auto& bytes = ***piece;
    decoder_.decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    buffer_.append_target());
  }
}

}  // namespace vornek::llm
