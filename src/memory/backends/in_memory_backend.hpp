#pragma once
// InMemoryBackend: entries kept in the process, lost when it ends. Every holder of the shared
// back-end sees the same entries. No operation fails; each completes once it has the lock.
// `list` and `search_by_bands` give entries in the map's order, which is not insertion order
// and differs from run to run (entry_table.hpp).

#include "memory/backends/entry_table.hpp"
#include "memory/memory_backend.hpp"

namespace vornek::memory {

class InMemoryBackend final : public MemoryBackend {
 public:
  InMemoryBackend() = default;

  MemoryOutcome<void> put(StoredEntry entry) override;
  MemoryOutcome<std::optional<StoredEntry>> get(std::string id) override;
  MemoryOutcome<bool> remove(std::string id) override;
  MemoryOutcome<std::vector<StoredEntry>> list() override;
  MemoryOutcome<std::size_t> len() override;
  //! Entries that hold one of `bands` at the same position, at most `limit`.
  MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                          std::size_t limit) override;

 private:
  EntryTable entries_;
};

}  // namespace vornek::memory
