#include "memory/backends/entry_table.hpp"

#include <asio/awaitable.hpp>
#include <bit>
#include <cstring>
#include <random>

namespace vornek::memory {

namespace {

struct EntryIdSipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t word) noexcept {
    v3 ^= word;
    round();  // one compression round
    v0 ^= word;
  }
};

std::uint64_t entry_id_word(const unsigned char* bytes, std::size_t count) noexcept {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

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

std::uint64_t entry_id_hash(std::string_view id, const EntryIdKey& key) noexcept {
  const std::uint64_t k0 = entry_id_word(key.data(), 8);
  const std::uint64_t k1 = entry_id_word(key.data() + 8, 8);
  EntryIdSipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                    k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(id.data());
  const std::size_t whole = id.size() - id.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(entry_id_word(bytes + i, 8));
  s.absorb(entry_id_word(bytes + whole, id.size() - whole) |
           (std::uint64_t{id.size() & 0xFF} << 56));
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::size_t EntryIdHash::operator()(std::string_view id) const noexcept {
  static const EntryIdKey key = entry_id_process_key();
  return static_cast<std::size_t>(entry_id_hash(id, key));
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

}  // namespace vornek::memory
