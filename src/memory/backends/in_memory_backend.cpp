/*
 * Maps the back-end's changes onto the locked entry table, where a finished change needs no
 * further step to be kept.
 */
#include "memory/backends/in_memory_backend.hpp"

#include <asio/awaitable.hpp>

namespace vornek::memory {

MemoryOutcome<void> InMemoryBackend::put(StoredEntry entry) {
  auto inserting = entries_.insert(std::move(entry));
  // Whether an entry was replaced is of no interest here, so the result is dropped.
  co_await std::move(inserting);
  co_return std::expected<void, MemoryError>();
}

runtime::Awaitable<PutAllOutcome> InMemoryBackend::put_all(std::vector<StoredEntry> entries) {
  // Counted before the move empties the vector; two entries with one id count as two.
  const std::size_t count = entries.size();
  auto inserting = entries_.insert_all(std::move(entries));
  co_await std::move(inserting);
  co_return PutAllOutcome{.stored = count, .failure = std::nullopt};
}

MemoryOutcome<bool> InMemoryBackend::remove(std::string id) {
  auto taking = entries_.take(std::move(id));
  std::optional<StoredEntry> removed = co_await std::move(taking);
  co_return removed.has_value();
}

}  // namespace vornek::memory
