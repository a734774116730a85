#pragma once
// What the two server back-ends share: the key layout under a prefix (an entry's JSON text under
// "entry:" and its id, the set of all ids under "ids", one set of ids per band key under
// "bands:" and the band key), the commands that keep those keys in step, and reading entries back
// from their stored texts. Ids and band keys go into key names as they are.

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
  //! One command as its words: the name, then its arguments.
  using Command = std::vector<std::string>;

  explicit ServerKeys(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const noexcept { return prefix_; }
  std::string entry(std::string_view id) const;
  std::string ids() const;
  std::string band(std::string_view band_key) const;

  //! Stores `text` as the entry and adds its id to the id set and to each of its bands' sets.
  std::vector<Command> put_commands(const StoredEntry& stored, std::string text) const;
  //! Deletes the entry of `id` and takes the id out of the id set and the sets of `bands`.
  std::vector<Command> remove_commands(const std::string& id,
                                       const std::vector<std::string>& bands) const;
  //! Reads the entries of `entry_ids` with one MGET, in their order.
  Command mget(const std::vector<std::string>& entry_ids) const;

 private:
  std::string prefix_;
};

//! The entries of the values read for a list of keys, in order: a missing value (a key deleted
//! meanwhile) is skipped, the first value that does not read fails the whole list.
std::expected<std::vector<StoredEntry>, MemoryError> entries_of_values(
    std::vector<std::optional<std::string>> values);

}  // namespace vornek::memory
