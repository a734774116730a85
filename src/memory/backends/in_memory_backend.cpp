#include "memory/backends/in_memory_backend.hpp"

#include <asio/awaitable.hpp>

namespace vornek::memory {

MemoryOutcome<void> InMemoryBackend::put(StoredEntry entry) {
  auto inserting = entries_.insert(std::move(entry));
  co_await std::move(inserting);
  co_return std::expected<void, MemoryError>();
}

MemoryOutcome<std::optional<StoredEntry>> InMemoryBackend::get(std::string id) {
  auto getting = entries_.get(std::move(id));
  std::optional<StoredEntry> found = co_await std::move(getting);
  co_return found;
}

MemoryOutcome<bool> InMemoryBackend::remove(std::string id) {
  auto taking = entries_.take(std::move(id));
  std::optional<StoredEntry> removed = co_await std::move(taking);
  co_return removed.has_value();
}

MemoryOutcome<std::vector<StoredEntry>> InMemoryBackend::list() {
  auto listing = entries_.list();
  std::vector<StoredEntry> all = co_await std::move(listing);
  co_return all;
}

MemoryOutcome<std::size_t> InMemoryBackend::len() {
  auto counting = entries_.len();
  std::size_t count = co_await std::move(counting);
  co_return count;
}

MemoryOutcome<std::vector<StoredEntry>> InMemoryBackend::search_by_bands(
    std::vector<std::string> bands, std::size_t limit) {
  auto searching = entries_.search_by_bands(std::move(bands), limit);
  std::vector<StoredEntry> found = co_await std::move(searching);
  co_return found;
}

}  // namespace vornek::memory
