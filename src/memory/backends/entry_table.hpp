#pragma once
// EntryTable: the entries of an in-process back-end, by id, behind a task reader-writer lock.
// The in-memory back-end is this table alone; the JSON-lines back-end keeps its copy of the file
// in one. Readers share the lock, changes hold it alone, and the lock is held only while the map
// is read or changed and the copies are made, never while a caller waits on anything else.
//
// The map hashes ids with SipHash-1-3 under a key drawn once per process: its walking order
// (that of `list` and `search_by_bands`) is unspecified and differs from run to run, and ids
// chosen by outsiders cannot be made to collide.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memory/memory_backend.hpp"
#include "memory/stored_entry.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/rw_lock.hpp"

namespace vornek::memory {

using EntryIdKey = std::array<std::uint8_t, 16>;

//! Hashes ids with SipHash-1-3 under this process's random key: ids come from outside.
struct EntryIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept;
};

using EntryMap = std::unordered_map<std::string, StoredEntry, EntryIdHash, std::equal_to<>>;

//! Whether `entry` holds one of `bands` at the same position (the first min(sizes) positions are
//! compared pairwise; a key at another position does not count).
bool shares_band_at_position(const StoredEntry& entry, std::span<const std::string> bands);

class EntryTable {
 public:
  explicit EntryTable(EntryMap entries = {}) : entries_(std::move(entries)) {}
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  //! A copy of the entry stored under `id`.
  runtime::Awaitable<std::optional<StoredEntry>> get(std::string id) const;
  //! Copies of all entries, in map order.
  runtime::Awaitable<std::vector<StoredEntry>> list() const;
  runtime::Awaitable<std::size_t> len() const;
  //! Copies of at most `limit` entries that share a band key with `bands` at the same position,
  //! in map order; the walk ends once `limit` are found (at once for 0).
  runtime::Awaitable<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                               std::size_t limit) const;

  //! Stores `entry` under its id; true when it replaced one.
  runtime::Awaitable<bool> insert(StoredEntry entry);
  //! Removes the entry stored under `id` and hands it over; none when there was none.
  runtime::Awaitable<std::optional<StoredEntry>> take(std::string id);

  //! Shared access for work over the whole map; the lock is held while the view lives.
  struct Reading {
    runtime::RwLockGuard guard;
    const EntryMap* entries;
  };
  runtime::Awaitable<Reading> read() const;

 private:
  runtime::RwLock lock_;
  EntryMap entries_;  // guarded by lock_
};

//! A back-end whose entries live in an EntryTable: its reads are the table's, and each kind of
//! back-end adds how changes are kept.
class TableBackedBackend : public MemoryBackend {
 public:
  MemoryOutcome<std::optional<StoredEntry>> get(std::string id) final;
  MemoryOutcome<std::vector<StoredEntry>> list() final;
  MemoryOutcome<std::size_t> len() final;
  //! Entries that hold one of `bands` at the same position, at most `limit`.
  MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                          std::size_t limit) final;

 protected:
  TableBackedBackend() = default;
  explicit TableBackedBackend(EntryMap entries) : entries_(std::move(entries)) {}

  EntryTable entries_;
};

}  // namespace vornek::memory
