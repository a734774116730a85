#pragma once
// Memory: remembers texts and finds them again. It owns no storage: entries live in a shared
// MemoryBackend. With an embedding model, an add embeds all its texts in one call and stores each
// with its Zarn identifier, 128-bit SimHash and band keys; a search embeds the query, asks the
// back-end for candidates sharing a band key (every entry when none does), filters them by
// metadata and ranks them by similarity. Without a model (Memory::local) entries carry only
// their text's 64-bit SimHash, and only search_local, which compares those over all entries,
// can find them.
//
// Immutable and shared; operations run concurrently and take no lock, each holding the memory
// until it ends. Failures are MemoryError values; an add that fails part-way keeps the entries
// it already put.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/owned_json.hpp"
#include "events/shared_json.hpp"
#include "memory/memory_backend.hpp"
#include "memory/stored_entry.hpp"

namespace vornek::llm {
class EmbeddingModel;
}

namespace vornek::memory {

//! One text to add. An empty id asks the memory for a new version-4 UUID.
struct MemoryEntry {
  std::string id;
  std::string text;
  events::SharedJson metadata = {};  //!< any JSON value, which the stored entry then shares
};

//! Whether an entry's metadata passes a search filter. Two objects: every key of the filter is
//! in the metadata with a value that passes this test in turn (other keys of the metadata do not
//! matter). Anything else: plain equality at every depth, where numbers are equal only with the
//! same kind (integer or floating point) and value, so 1 does not match 1.0.
bool metadata_matches(const events::JsonValue& metadata, const events::JsonValue& filter);

class Memory final : public std::enable_shared_from_this<Memory> {
  struct Token {};

 public:
  static constexpr const char* kTarget = "vornek_memory::memory";

  //! A memory that embeds with `embedder`. Neither may be null.
  static std::shared_ptr<Memory> create(std::shared_ptr<llm::EmbeddingModel> embedder,
                                        std::shared_ptr<MemoryBackend> backend);
  //! A memory without an embedding model: `search` fails, `search_local` works.
  static std::shared_ptr<Memory> local(std::shared_ptr<MemoryBackend> backend);

  Memory(Token, std::shared_ptr<llm::EmbeddingModel> embedder,
         std::shared_ptr<MemoryBackend> backend)
      : embedder_(std::move(embedder)), backend_(std::move(backend)) {}

  const std::shared_ptr<MemoryBackend>& backend() const noexcept { return backend_; }
  //! Null for a memory made by local().
  const std::shared_ptr<llm::EmbeddingModel>& embedder() const noexcept { return embedder_; }

  //! Stores the entries one after the other, in order; answers their ids in that order. One
  //! embed call for the whole list (an empty list included) when the memory has a model.
  MemoryOutcome<std::vector<std::string>> add(std::vector<MemoryEntry> entries);
  //! At most `limit` entries by embedding similarity, best first; equal scores keep the
  //! back-end's order. Limit 0 answers nothing without calling the model or the back-end.
  MemoryOutcome<std::vector<SearchResult>> search(std::string query, std::size_t limit,
                                                  std::optional<events::OwnedJson> filter = {});
  //! At most `limit` entries by text SimHash over all entries, best first; never embeds.
  MemoryOutcome<std::vector<SearchResult>> search_local(
      std::string query, std::size_t limit, std::optional<events::OwnedJson> filter = {});
  //! The back-end's own answers, unchanged.
  MemoryOutcome<std::optional<StoredEntry>> get(std::string id);
  MemoryOutcome<bool> remove(std::string id);
  MemoryOutcome<std::size_t> count();

 private:
  std::shared_ptr<llm::EmbeddingModel> embedder_;
  std::shared_ptr<MemoryBackend> backend_;
};

}  // namespace vornek::memory
