/*
 * Forwards each read to the source, and reports the end when a move left none.
 */
#include "llm/http/byte_stream.hpp"

#include <asio/awaitable.hpp>

namespace vornek::llm {

runtime::Awaitable<std::optional<ByteStreamItem>> ByteStream::next() {
  if (!source_) co_return std::nullopt;
  std::optional<ByteStreamItem> item = co_await source_->next();
  co_return item;
}

}  // namespace vornek::llm
