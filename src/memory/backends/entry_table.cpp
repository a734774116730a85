/*
 * Wraps each operation of the entry store in a coroutine that first waits for the table's lock,
 * shared for reads and exclusive for changes, and holds it through a local guard until the result
 * is made. TableBackedBackend passes its reads on to this table and turns the plain results into
 * successful outcomes. Arguments are taken by value, so a coroutine that waits for the lock owns
 * what it will use.
 */
#include "memory/backends/entry_table.hpp"

#include <asio/awaitable.hpp>

namespace vornek::memory {

runtime::Awaitable<std::optional<StoredEntry>> EntryTable::get(std::string id) const {
  runtime::RwLockGuard guard = co_await lock_.read();
  const StoredEntry* found = entries_.find(id);
  if (!found) co_return std::nullopt;
  // The copy is made while the guard still lives; the pointer itself could dangle once a writer
  // gets the lock.
  co_return *found;
}

runtime::Awaitable<std::vector<StoredEntry>> EntryTable::list() const {
  runtime::RwLockGuard guard = co_await lock_.read();
  std::vector<StoredEntry> all;
  all.reserve(entries_.size());
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) all.push_back(entries_.at(slot));
  co_return all;
}

runtime::Awaitable<std::size_t> EntryTable::len() const {
  runtime::RwLockGuard guard = co_await lock_.read();
  co_return entries_.size();
}

runtime::Awaitable<std::vector<StoredEntry>> EntryTable::search_by_bands(
    std::vector<std::string> bands, std::size_t limit) const {
  runtime::RwLockGuard guard = co_await lock_.read();
  std::vector<StoredEntry> found;
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    // Tested before the entry is compared, so a limit of 0 finds nothing.
    if (found.size() >= limit) break;
    const StoredEntry& entry = entries_.at(slot);
    if (shares_band_at_position(entry, bands)) found.push_back(entry);
  }
  co_return found;
}

runtime::Awaitable<std::vector<SearchResult>> EntryTable::search_in_place(
    InPlaceQuery query) const {
  runtime::RwLockGuard guard = co_await lock_.read();
  co_return entries_.search(query);
}

runtime::Awaitable<bool> EntryTable::insert(StoredEntry entry) {
  // The row has to be read from the entry before the move below empties it, and reading it here
  // keeps that work outside the lock.
  const EntryRow row = row_of(entry);
  runtime::RwLockGuard guard = co_await lock_.write();
  co_return entries_.insert(std::move(entry), row);
}

runtime::Awaitable<void> EntryTable::insert_all(std::vector<StoredEntry> entries) {
  // The rows are made before the lock is taken, as insert() makes its row.
  std::vector<EntryRow> rows;
  rows.reserve(entries.size());
  for (const StoredEntry& entry : entries) rows.push_back(row_of(entry));
  runtime::RwLockGuard guard = co_await lock_.write();
  // Row i belongs to entry i. When an id occurs twice, the later entry replaces the earlier one.
  for (std::size_t i = 0; i < entries.size(); ++i) entries_.insert(std::move(entries[i]), rows[i]);
}

runtime::Awaitable<std::optional<StoredEntry>> EntryTable::take(std::string id) {
  runtime::RwLockGuard guard = co_await lock_.write();
  co_return entries_.take(id);
}

runtime::Awaitable<EntryTable::Reading> EntryTable::read() const {
  runtime::RwLockGuard guard = co_await lock_.read();
  // The guard leaves with the pointer, so shared access outlasts this coroutine. The pointer must
  // not be used once the guard has been let go, and a holder that waits for a change to this table
  // would block itself.
  co_return Reading{std::move(guard), &entries_};
}

MemoryOutcome<std::optional<StoredEntry>> TableBackedBackend::get(std::string id) {
  auto getting = entries_.get(std::move(id));
  std::optional<StoredEntry> found = co_await std::move(getting);
  co_return found;
}

MemoryOutcome<std::vector<StoredEntry>> TableBackedBackend::list() {
  auto listing = entries_.list();
  std::vector<StoredEntry> all = co_await std::move(listing);
  co_return all;
}

MemoryOutcome<std::size_t> TableBackedBackend::len() {
  auto counting = entries_.len();
  std::size_t count = co_await std::move(counting);
  co_return count;
}

MemoryOutcome<std::vector<StoredEntry>> TableBackedBackend::search_by_bands(
    std::vector<std::string> bands, std::size_t limit) {
  auto searching = entries_.search_by_bands(std::move(bands), limit);
  std::vector<StoredEntry> found = co_await std::move(searching);
  co_return found;
}

runtime::Awaitable<std::vector<SearchResult>> TableBackedBackend::search_in_place(
    InPlaceQuery query) {
  // Not a coroutine: the table's awaitable already has the right type and owns the query, so it is
  // handed on without a frame of its own.
  return entries_.search_in_place(std::move(query));
}

}  // namespace vornek::memory
