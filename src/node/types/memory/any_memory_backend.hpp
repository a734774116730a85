#pragma once
// AnyMemoryBackend: the back-end a `Memory` object stores through. It holds another owner of the
// very back-end that the JavaScript back-end object wraps, so the memory and every other holder
// of that object see the same entries, and it keeps that back-end alive for as long as the
// memory lives. Only the four concrete back-ends can be chosen: a JavaScript subclass of
// `MemoryBackend` is never called from native code.
//
// Every operation goes to the chosen back-end unchanged, its answer and its error alike, and so
// does the search in place of one that offers it; nothing is locked, cached, logged or
// translated here. `is_empty` is the interface's own (`len` is 0).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "memory/memory_backend.hpp"

namespace vornek::memory {
class InMemoryBackend;
class JsonlBackend;
class ValkeyBackend;
class UpstashBackend;
}  // namespace vornek::memory

namespace vornek::node::types {

class AnyMemoryBackend final : public memory::MemoryBackend {
 public:
  //! The choice is fixed at creation; none of the pointers may be null.
  using Chosen =
      std::variant<std::shared_ptr<memory::InMemoryBackend>, std::shared_ptr<memory::JsonlBackend>,
                   std::shared_ptr<memory::ValkeyBackend>, std::shared_ptr<memory::UpstashBackend>>;

  explicit AnyMemoryBackend(Chosen chosen) : chosen_(std::move(chosen)) {}

  memory::MemoryOutcome<void> put(memory::StoredEntry entry) override;
  runtime::Awaitable<memory::PutAllOutcome> put_all(std::vector<memory::StoredEntry> entries) override;
  memory::MemoryOutcome<std::optional<memory::StoredEntry>> get(std::string id) override;
  memory::MemoryOutcome<bool> remove(std::string id) override;
  memory::MemoryOutcome<std::vector<memory::StoredEntry>> list() override;
  memory::MemoryOutcome<std::size_t> len() override;
  memory::MemoryOutcome<std::vector<memory::StoredEntry>> search_by_bands(
      std::vector<std::string> bands, std::size_t limit) override;
  memory::InPlaceSearch* in_place_search() noexcept override;

 private:
  memory::MemoryBackend& chosen() const;

  Chosen chosen_;
};

}  // namespace vornek::node::types
