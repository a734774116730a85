#pragma once
// MemoryBackend: where a memory keeps its entries. Back-ends are shared (std::shared_ptr) and
// called concurrently from any runtime thread; each guards its own state. Every failure is a
// MemoryError value.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "memory/memory_error.hpp"
#include "memory/stored_entry.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::memory {

class InPlaceSearch;

template <class T>
using MemoryOutcome = runtime::Awaitable<std::expected<T, MemoryError>>;

//! What put_all did: how many of its entries it stored, in order, and the failure that stopped
//! it before the rest, if one did.
struct PutAllOutcome {
  std::size_t stored = 0;
  std::optional<MemoryError> failure;
};

class MemoryBackend {
 public:
  virtual ~MemoryBackend() = default;

  //! Stores `entry` under its id, replacing an entry of that id.
  virtual MemoryOutcome<void> put(StoredEntry entry) = 0;
  //! Stores `entries` in order as put() would, one after the other, up to the first that fails;
  //! a back-end may take them at once. By default: put() after put().
  virtual runtime::Awaitable<PutAllOutcome> put_all(std::vector<StoredEntry> entries);
  virtual MemoryOutcome<std::optional<StoredEntry>> get(std::string id) = 0;
  //! True when an entry was removed (`delete`; the word is taken in C++).
  virtual MemoryOutcome<bool> remove(std::string id) = 0;
  //! Every entry, in the back-end's own order.
  virtual MemoryOutcome<std::vector<StoredEntry>> list() = 0;
  virtual MemoryOutcome<std::size_t> len() = 0;
  //! By default: this back-end's `len` is 0; its failure unchanged.
  virtual MemoryOutcome<bool> is_empty();
  //! At most `limit` entries that share at least one band key with `bands`.
  virtual MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                                 std::size_t limit) = 0;
  //! The search this back-end runs beside its entries, if it offers one (none by default); it
  //! lives as long as the back-end.
  virtual InPlaceSearch* in_place_search() noexcept { return nullptr; }
};

}  // namespace vornek::memory
