#pragma once
// What the two server back-ends share: the key layout under a prefix (an entry's JSON text under
// "entry:" and its id, the set of all ids under "ids", one set of ids per band key under
// "bands:" and the band key) and the checks between an entry and its stored text. Ids and band
// keys go into key names as they are.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_error.hpp"
#include "memory/stored_entry.hpp"

namespace vornek::memory {

class ServerKeys {
 public:
  explicit ServerKeys(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const noexcept { return prefix_; }
  std::string entry(std::string_view id) const;
  std::string ids() const;
  std::string band(std::string_view band_key) const;

 private:
  std::string prefix_;
};

//! The entries of the values read for a list of keys, in order: a missing value (a key deleted
//! meanwhile) is skipped, the first value that does not read fails the whole list.
std::expected<std::vector<StoredEntry>, MemoryError> entries_of_values(
    std::vector<std::optional<std::string>> values);

}  // namespace vornek::memory
