/*
 * Drains a content stream into one vector by awaiting items until the stream ends, an error item
 * arrives or, in the second overload, the byte limit would be passed. On failure the bytes
 * gathered so far are dropped with the coroutine.
 */
#include "llm/stores/collect_stream.hpp"

#include <algorithm>
#include <asio/awaitable.hpp>
#include <string>

namespace vornek::llm {

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> collect_stream(
    StreamBody body) {
  std::vector<std::uint8_t> bytes;
  if (body.total_size)
    bytes.reserve(static_cast<std::size_t>(std::min(*body.total_size, kContentStreamReserveLimit)));
  for (;;) {
    std::optional<ContentStreamItem> item = co_await body.stream.next();
    if (!item) break;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const ByteChunk& chunk = **item;
    // A null chunk adds nothing and does not end the stream; only nullopt does.
    if (chunk) bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  }
  co_return bytes;
}

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> collect_stream(
    StreamBody body, std::uint64_t limit, std::string_view owner) {
  std::vector<std::uint8_t> bytes;
  if (body.total_size)
    bytes.reserve(static_cast<std::size_t>(
        std::min({*body.total_size, kContentStreamReserveLimit, limit})));
  for (;;) {
    std::optional<ContentStreamItem> item = co_await body.stream.next();
    if (!item) break;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const ByteChunk& chunk = **item;
    if (!chunk) continue;
    // bytes.size() never exceeds limit, so the subtraction cannot wrap, whereas adding the sizes
    // could. With limit 10 and 8 bytes held, a 2-byte chunk fits and a 3-byte one fails before
    // being copied.
    if (chunk->size() > limit - bytes.size())
      co_return std::unexpected(LlmError::request(std::string(owner) + ": stream body larger than " +
                                                  std::to_string(limit) + " bytes"));
    bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  }
  co_return bytes;
}

}  // namespace vornek::llm
