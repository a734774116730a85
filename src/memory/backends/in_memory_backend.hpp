#pragma once
// InMemoryBackend: entries kept in the process, lost when it ends. Every holder of the shared
// back-end sees the same entries. No operation fails; each completes once it has the lock.
// `list` and `search_by_bands` give entries in the map's order, which is not insertion order
// and differs from run to run (entry_table.hpp).

#include "memory/backends/entry_table.hpp"

namespace vornek::memory {

class InMemoryBackend final : public TableBackedBackend {
 public:
  InMemoryBackend() = default;

  MemoryOutcome<void> put(StoredEntry entry) override;
  //! All at once: one lock and no wait between them.
  runtime::Awaitable<PutAllOutcome> put_all(std::vector<StoredEntry> entries) override;
  MemoryOutcome<bool> remove(std::string id) override;
};

}  // namespace vornek::memory
