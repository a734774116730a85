/*
 * Forwards reads to the stream's source and supplies a source that yields a single in-memory
 * chunk, which lets whole content be read as a stream.
 */
#include "llm/stores/content_stream.hpp"

#include <asio/awaitable.hpp>

#include "llm/stores/one_chunk_stream.hpp"

namespace vornek::llm {

runtime::Awaitable<std::optional<ContentStreamItem>> ContentStream::next() {
  if (!source_) co_return std::nullopt;
  std::optional<ContentStreamItem> item = co_await source_->next();
  co_return item;
}

namespace {

class OneChunkSource final : public ContentStream::Source {
 public:
  explicit OneChunkSource(ByteChunk chunk) : chunk_(std::move(chunk)) {}

  runtime::Awaitable<std::optional<ContentStreamItem>> next() override {
    // The pointer marks the end, not the size: an empty vector still yields one empty chunk, and
    // the next call answers nullopt.
    if (!chunk_) co_return std::nullopt;
    std::optional<ContentStreamItem> item(std::in_place, std::move(chunk_));
    chunk_.reset();
    co_return item;
  }

  StreamSizeHint size_hint() const override {
    // Both bounds are exact: 1 before the chunk is taken, 0 afterwards.
    const std::size_t left = chunk_ ? 1 : 0;
    return {left, left};
  }

 private:
  ByteChunk chunk_;  // null once taken
};

}  // namespace

ContentStream one_chunk_stream(std::vector<std::uint8_t> bytes) {
  return ContentStream(std::make_unique<OneChunkSource>(
      std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))));
}

}  // namespace vornek::llm
