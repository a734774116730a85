#include "persist/row_cache.hpp"

#include <cstring>

namespace vornek::persist {

namespace {

// What a kept row costs beside its bytes: its list node and index node, the vector and the
// shared pointer's control block, rounded up.
constexpr std::size_t kEntryOverhead = 128;

}  // namespace

RowCache::RowCache(std::size_t byte_budget, std::size_t largest_row)
    : byte_budget_(byte_budget), largest_row_(largest_row) {}

std::size_t RowCache::KeyHash::operator()(const Key& key) const noexcept {
  // Run ids are mostly random UUIDs; folding the two halves keeps every byte in the hash.
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, key.data(), 8);
  std::memcpy(&low, key.data() + 8, 8);
  return static_cast<std::size_t>((high ^ (low * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL);
}

std::size_t RowCache::charge(const Row& row) noexcept { return row->size() + kEntryOverhead; }

RowCache::Row RowCache::find(const Key& key) {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, found->second);
  return found->second->second;
}

void RowCache::put(const Key& key, Row row) {
  if (!row) return erase(key);
  std::vector<Row> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  erase_locked(key);
  if (row->size() > largest_row_) return;
  bytes_ += charge(row);
  order_.emplace_front(key, std::move(row));
  index_.emplace(key, order_.begin());
  while (bytes_ > byte_budget_) {
    Entry& oldest = order_.back();
    bytes_ -= charge(oldest.second);
    index_.erase(oldest.first);
    dropped.push_back(std::move(oldest.second));
    order_.pop_back();
  }
}

void RowCache::put_copy(const Key& key, const std::uint8_t* bytes, std::size_t size) {
  if (size > largest_row_) return erase(key);
  put(key, std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + size));
}

void RowCache::erase(const Key& key) {
  std::lock_guard lock(mutex_);
  erase_locked(key);
}

void RowCache::erase_locked(const Key& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  bytes_ -= charge(found->second->second);
  order_.erase(found->second);
  index_.erase(found);
}

}  // namespace vornek::persist
