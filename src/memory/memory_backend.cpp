/*
 * Default put_all and is_empty, built on the back-end's own put and len, so a back-end overrides
 * them only to do better.
 */
#include "memory/memory_backend.hpp"

#include <asio/awaitable.hpp>

namespace vornek::memory {

runtime::Awaitable<PutAllOutcome> MemoryBackend::put_all(std::vector<StoredEntry> entries) {
  PutAllOutcome outcome;
  for (StoredEntry& entry : entries) {
    auto putting = put(std::move(entry));
    std::expected<void, MemoryError> put = co_await std::move(putting);
    if (!put) {
      outcome.failure = std::move(put.error());
      break;
    }
    // Counts successes only: if the third of five fails, stored is 2 and the last two are never
    // tried.
    ++outcome.stored;
  }
  co_return outcome;
}

MemoryOutcome<bool> MemoryBackend::is_empty() {
  auto counting = len();
  std::expected<std::size_t, MemoryError> count = co_await std::move(counting);
  if (!count) co_return std::unexpected(std::move(count.error()));
  co_return *count == 0;
}

}  // namespace vornek::memory
