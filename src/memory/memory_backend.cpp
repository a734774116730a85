#include "memory/memory_backend.hpp"

#include <asio/awaitable.hpp>

namespace vornek::memory {

MemoryOutcome<bool> MemoryBackend::is_empty() {
  auto counting = len();
  std::expected<std::size_t, MemoryError> count = co_await std::move(counting);
  if (!count) co_return std::unexpected(std::move(count.error()));
  co_return *count == 0;
}

}  // namespace vornek::memory
