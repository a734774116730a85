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
