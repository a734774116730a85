#pragma once
// EntryTable: the entries of an in-process back-end (an EntryStore) behind a task reader-writer
// lock. The in-memory back-end is this table alone; the JSON-lines back-end keeps its copy of
// the file in one. Readers share the lock, changes hold it alone, and the lock is held only while
// the store is read or changed and the copies are made, never while a caller waits on anything
// else. What a search reads of an entry is made before a change takes the lock.
//
// Walks (`list`, `search_by_bands`, a search in place) follow the store's order, which is
// unspecified and differs from run to run (entry_store.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "memory/backends/entry_store.hpp"
#include "memory/in_place_search.hpp"
#include "memory/memory_backend.hpp"
#include "memory/stored_entry.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/rw_lock.hpp"

namespace vornek::memory {

class EntryTable {
 public:
  explicit EntryTable(EntryStore entries = {}) : entries_(std::move(entries)) {}
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  //! A copy of the entry stored under `id`.
  runtime::Awaitable<std::optional<StoredEntry>> get(std::string id) const;
  //! Copies of all entries, in the store's order.
  runtime::Awaitable<std::vector<StoredEntry>> list() const;
  runtime::Awaitable<std::size_t> len() const;
  //! Copies of at most `limit` entries that share a band key with `bands` at the same position,
  //! in the store's order; the walk ends once `limit` are found (at once for 0).
  runtime::Awaitable<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                               std::size_t limit) const;
  runtime::Awaitable<std::vector<SearchResult>> search_in_place(InPlaceQuery query) const;

  //! Stores `entry` under its id; true when it replaced one.
  runtime::Awaitable<bool> insert(StoredEntry entry);
  //! Stores each of `entries` in order, as insert() one after another would, under one lock.
  runtime::Awaitable<void> insert_all(std::vector<StoredEntry> entries);
  //! Removes the entry stored under `id` and hands it over; none when there was none.
  runtime::Awaitable<std::optional<StoredEntry>> take(std::string id);

  //! Shared access for work over the whole store; the lock is held while the view lives.
  struct Reading {
    runtime::RwLockGuard guard;
    const EntryStore* entries;
  };
  runtime::Awaitable<Reading> read() const;

 private:
  runtime::RwLock lock_;
  EntryStore entries_;  // guarded by lock_
};

//! A back-end whose entries live in an EntryTable: its reads are the table's, it searches in
//! place, and each kind of back-end adds how changes are kept.
class TableBackedBackend : public MemoryBackend, public InPlaceSearch {
 public:
  MemoryOutcome<std::optional<StoredEntry>> get(std::string id) final;
  MemoryOutcome<std::vector<StoredEntry>> list() final;
  MemoryOutcome<std::size_t> len() final;
  //! Entries that hold one of `bands` at the same position, at most `limit`.
  MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                          std::size_t limit) final;
  InPlaceSearch* in_place_search() noexcept final { return this; }
  runtime::Awaitable<std::vector<SearchResult>> search_in_place(InPlaceQuery query) final;

 protected:
  TableBackedBackend() = default;
  explicit TableBackedBackend(EntryStore entries) : entries_(std::move(entries)) {}

  EntryTable entries_;
};

}  // namespace vornek::memory
