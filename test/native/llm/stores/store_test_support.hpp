#pragma once
// What the provider store tests share: byte helpers, content streams made from a list of items,
// and the draining of a content stream into its chunks and the error that ended it.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_error.hpp"
#include "llm/stores/content_stream.hpp"

namespace vornek::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

//! The first bytes of a PNG file: enough for detection.
inline const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

//! A stream yielding `items` in order, then the end.
class ListedStreamSource final : public llm::ContentStream::Source {
 public:
  explicit ListedStreamSource(std::vector<llm::ContentStreamItem> items)
      : items_(std::move(items)) {}
  runtime::Awaitable<std::optional<llm::ContentStreamItem>> next() override {
    if (at_ == items_.size()) co_return std::nullopt;
    co_return std::move(items_[at_++]);
  }

 private:
  std::vector<llm::ContentStreamItem> items_;
  std::size_t at_ = 0;
};

inline llm::ContentStreamItem chunk_item(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

inline llm::ContentStream stream_of(std::vector<llm::ContentStreamItem> items) {
  return llm::ContentStream(std::make_unique<ListedStreamSource>(std::move(items)));
}

//! What a stream yielded: its chunks as text, and the error item that ended it, if one did.
struct Drained {
  std::vector<std::string> chunks;
  std::optional<llm::LlmError> error;
};

inline runtime::Awaitable<Drained> drain(llm::ContentStream stream) {
  Drained drained;
  for (;;) {
    std::optional<llm::ContentStreamItem> item = co_await stream.next();
    if (!item) break;
    if (!*item) {
      drained.error = std::move(item->error());
      // The stream promises to end after its error: one more poll must say so.
      std::optional<llm::ContentStreamItem> after = co_await stream.next();
      EXPECT_FALSE(after.has_value()) << "an item after the error";
      break;
    }
    const llm::ByteChunk& chunk = **item;
    drained.chunks.emplace_back(chunk->begin(), chunk->end());
  }
  co_return drained;
}

}  // namespace vornek::testing
