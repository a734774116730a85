#include "memory/backends/entry_table.hpp"

#include <asio/awaitable.hpp>
#include <bit>
#include <cstring>
#include <random>

#include "common/sip_hash.hpp"

namespace vornek::memory {

namespace {

EntryIdKey entry_id_process_key() {
  std::random_device device;
  EntryIdKey key;
  for (std::size_t i = 0; i < key.size(); i += 4) {
    const std::uint32_t word = device();
    std::memcpy(key.data() + i, &word, 4);
  }
  return key;
}

}  // namespace

std::size_t EntryIdHash::operator()(std::string_view id) const noexcept {
  static const EntryIdKey key = entry_id_process_key();
  return static_cast<std::size_t>(common::sip_hash_1_3(id, key));
}

bool shares_band_at_position(const StoredEntry& entry, std::span<const std::string> bands) {
  const std::size_t common = std::min(entry.bands.size(), bands.size());
  for (std::size_t k = 0; k < common; ++k)
    if (entry.bands[k] == bands[k]) return true;
  return false;
}

runtime::Awaitable<std::optional<StoredEntry>> EntryTable::get(std::string id) const {
  runtime::RwLockGuard guard = co_await lock_.read();
  auto found = entries_.find(id);
  if (found == entries_.end()) co_return std::nullopt;
  co_return found->second;
}

runtime::Awaitable<std::vector<StoredEntry>> EntryTable::list() const {
  runtime::RwLockGuard guard = co_await lock_.read();
  std::vector<StoredEntry> all;
  all.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) all.push_back(entry);
  co_return all;
}

runtime::Awaitable<std::size_t> EntryTable::len() const {
  runtime::RwLockGuard guard = co_await lock_.read();
  co_return entries_.size();
}

runtime::Awaitable<std::vector<StoredEntry>> EntryTable::search_by_bands(
    std::vector<std::string> bands, std::size_t limit) const {
  runtime::RwLockGuard guard = co_await lock_.read();
  std::vector<StoredEntry> found;
  for (const auto& [id, entry] : entries_) {
    if (found.size() >= limit) break;
    if (shares_band_at_position(entry, bands)) found.push_back(entry);
  }
  co_return found;
}

runtime::Awaitable<bool> EntryTable::insert(StoredEntry entry) {
  runtime::RwLockGuard guard = co_await lock_.write();
  std::string id = entry.id;
  auto [at, inserted] = entries_.insert_or_assign(std::move(id), std::move(entry));
  co_return !inserted;
}

runtime::Awaitable<std::optional<StoredEntry>> EntryTable::take(std::string id) {
  runtime::RwLockGuard guard = co_await lock_.write();
  auto node = entries_.extract(id);
  if (node.empty()) co_return std::nullopt;
  co_return std::move(node.mapped());
}

runtime::Awaitable<EntryTable::Reading> EntryTable::read() const {
  runtime::RwLockGuard guard = co_await lock_.read();
  co_return Reading{std::move(guard), &entries_};
}

MemoryOutcome<std::optional<StoredEntry>> TableBackedBackend::get(std::string id) {
  auto getting = entries_.get(std::move(id));
  std::optional<StoredEntry> found = co_await std::move(getting);
  co_return found;
}

MemoryOutcome<std::vector<StoredEntry>> TableBackedBackend::list() {
  auto listing = entries_.list();
  std::vector<StoredEntry> all = co_await std::move(listing);
  co_return all;
}

MemoryOutcome<std::size_t> TableBackedBackend::len() {
  auto counting = entries_.len();
  std::size_t count = co_await std::move(counting);
  co_return count;
}

MemoryOutcome<std::vector<StoredEntry>> TableBackedBackend::search_by_bands(
    std::vector<std::string> bands, std::size_t limit) {
  auto searching = entries_.search_by_bands(std::move(bands), limit);
  std::vector<StoredEntry> found = co_await std::move(searching);
  co_return found;
}

}  // namespace vornek::memory
