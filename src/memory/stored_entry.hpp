#pragma once
// StoredEntry: one memory entry as the back-ends keep it, and its one JSON form (a line of the
// JSON-lines file, the value of a server back-end's entry key). SearchResult: one hit of a search.
// Copies of an entry and the hits made of it share its metadata (SharedJson), which never
// changes in place: every list and search hands out copies of many entries, and a deep copy of
// each one's JSON was much of what that cost.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/shared_json.hpp"
#include "memory/memory_error.hpp"

namespace vornek::memory {

struct StoredEntry {
  std::string id;
  std::string text;
  std::optional<std::string> zarn = {};         //!< absent without an embedding model
  std::optional<std::string> simhash_hex = {};  //!< 32 lower-case hex digits; absent likewise
  std::uint64_t text_simhash = 0;
  std::vector<std::string> bands = {};          //!< empty without an embedding model
  events::SharedJson metadata = {};  //!< any JSON value, stored unchanged

  bool operator==(const StoredEntry&) const = default;
};

struct SearchResult {
  std::string id;
  std::string text;
  events::SharedJson metadata = {};  //!< the entry's own, shared with it
  double score = 0.0;                //!< 0.0 to 1.0, higher is more similar
};

//! The entry's compact JSON text: all seven keys in field order. A failure (none for a
//! well-formed entry) is a Serialization error.
std::expected<std::string, MemoryError> entry_to_json(const StoredEntry& entry);
//! Reads an entry's JSON text (object or seven-element array); a failure is a Serialization
//! error with the reader's message and its position.
std::expected<StoredEntry, MemoryError> entry_from_json(std::string_view text);

//! Arrays and objects the reader accepts open at once, the entry itself being the first.
inline constexpr std::size_t kEntryMaxNesting = 127;
//! Refuses an entry that entry_from_json could not read back because its metadata nests too
//! deeply: a Serialization error "recursion limit exceeded". A back-end that stores the JSON
//! form calls it before changing anything, so that an acknowledged put is never lost to a
//! record that no later read accepts. The walk is iterative: any depth is safe to check.
std::expected<void, MemoryError> check_entry_nesting(const StoredEntry& entry);

//! The text a back-end stores: check_entry_nesting, then entry_to_json.
std::expected<std::string, MemoryError> stored_text_of(const StoredEntry& entry);

}  // namespace vornek::memory
