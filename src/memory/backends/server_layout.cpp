/*
 * Builds key names and whole commands as plain word lists, without sending anything, and turns
 * fetched texts back into entries. The writing and removing commands take their names from the
 * same three key functions as the reads, so a change of layout belongs there.
 */
#include "memory/backends/server_layout.hpp"

namespace vornek::memory {

std::string ServerKeys::entry(std::string_view id) const {
  return prefix_ + "entry:" + std::string(id);
}

std::string ServerKeys::ids() const {
  return prefix_ + "ids";
}

std::string ServerKeys::band(std::string_view band_key) const {
  return prefix_ + "bands:" + std::string(band_key);
}

// With prefix "p:", id "7" and band "b1" this gives SET p:entry:7, SADD p:ids 7 and SADD
// p:bands:b1 7. The text comes first, so the id is not listed before its entry is written.
std::vector<ServerKeys::Command> ServerKeys::put_commands(const StoredEntry& stored,
                                                          std::string text) const {
  std::vector<Command> commands{{"SET", entry(stored.id), std::move(text)},
                                {"SADD", ids(), stored.id}};
  for (const std::string& band_key : stored.bands)
    commands.push_back({"SADD", band(band_key), stored.id});
  return commands;
}

std::vector<ServerKeys::Command> ServerKeys::remove_commands(
    const std::string& id, const std::vector<std::string>& bands) const {
  std::vector<Command> commands{{"DEL", entry(id)}, {"SREM", ids(), id}};
  for (const std::string& band_key : bands) commands.push_back({"SREM", band(band_key), id});
  return commands;
}

// `entry_ids` should not be empty: MGET without a key is refused by the server.
ServerKeys::Command ServerKeys::mget(const std::vector<std::string>& entry_ids) const {
  Command command{"MGET"};
  command.reserve(entry_ids.size() + 1);
  for (const std::string& id : entry_ids) command.push_back(entry(id));
  return command;
}

std::expected<std::vector<StoredEntry>, MemoryError> entries_of_values(
    std::vector<std::optional<std::string>> values) {
  std::vector<StoredEntry> entries;
  entries.reserve(values.size());
  for (const auto& value : values) {
    if (!value) continue;
    auto entry = entry_from_json(*value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace vornek::memory
