/*
 * Forwards the operations of the memory back-end interface to whichever concrete back-end the
 * variant holds. Each override calls chosen() to get that back-end as a reference to the common
 * base, then makes one virtual call on it, moving owned arguments along.
 */
#include "node/types/memory/any_memory_backend.hpp"

#include <asio/awaitable.hpp>

#include <utility>

#include "memory/backends/in_memory_backend.hpp"
#include "memory/backends/jsonl_backend.hpp"
#include "memory/backends/upstash_backend.hpp"
#include "memory/backends/valkey_backend.hpp"

namespace vornek::node::types {

// The operations hand back the chosen back-end's own awaitable: it is started by whoever awaits
// it, so nothing is added between the caller and the back-end.
memory::MemoryBackend& AnyMemoryBackend::chosen() const {
  // The conversion to the base class needs the full definition of each alternative, which is why
  // the four back-end headers are included here while the class header only declares them. The
  // reference stays valid as long as this object holds its shared pointer.
  return std::visit([](const auto& backend) -> memory::MemoryBackend& { return *backend; },
                    chosen_);
}

memory::MemoryOutcome<void> AnyMemoryBackend::put(memory::StoredEntry entry) {
  return chosen().put(std::move(entry));
}

// Passed on as one batch, not as single puts, so the back-end itself decides how the entries are
// stored.
runtime::Awaitable<memory::PutAllOutcome> AnyMemoryBackend::put_all(
    std::vector<memory::StoredEntry> entries) {
  return chosen().put_all(std::move(entries));
}

memory::MemoryOutcome<std::optional<memory::StoredEntry>> AnyMemoryBackend::get(std::string id) {
  return chosen().get(std::move(id));
}

memory::MemoryOutcome<bool> AnyMemoryBackend::remove(std::string id) {
  return chosen().remove(std::move(id));
}

memory::MemoryOutcome<std::vector<memory::StoredEntry>> AnyMemoryBackend::list() {
  return chosen().list();
}

memory::MemoryOutcome<std::size_t> AnyMemoryBackend::len() {
  return chosen().len();
}

memory::MemoryOutcome<std::vector<memory::StoredEntry>> AnyMemoryBackend::search_by_bands(
    std::vector<std::string> bands, std::size_t limit) {
  return chosen().search_by_bands(std::move(bands), limit);
}

memory::InPlaceSearch* AnyMemoryBackend::in_place_search() noexcept {
  return chosen().in_place_search();
}

}  // namespace vornek::node::types
