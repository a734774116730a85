#include "persist/row_cache.hpp"

#include <cstring>
#include <new>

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

RowCache::Row RowCache::find(const Key& key) noexcept {
  std::lock_guard lock(mutex_);
  if (!answering_ || pending_writes_.contains(key)) return nullptr;
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, found->second);
  return found->second->second;
}

// Every step that can run out of memory comes before the row is charged, and the rows pushed
// out are spliced away (which allocates nothing), so a failure leaves the cache consistent.
void RowCache::put_locked(const Key& key, Row row, Order& dropped) {
  take_locked(key, dropped);
  if (row->size() > largest_row_) return;
  order_.emplace_front(key, std::move(row));
  try {
    index_.emplace(key, order_.begin());
  } catch (...) {
    order_.pop_front();
    throw;
  }
  bytes_ += charge(order_.front().second);
  while (bytes_ > byte_budget_) {
    const auto oldest = std::prev(order_.end());
    bytes_ -= charge(oldest->second);
    index_.erase(oldest->first);
    dropped.splice(dropped.begin(), order_, oldest);
  }
}

void RowCache::put(const Key& key, Row row) noexcept {
  if (!row) return erase(key);
  Order dropped;  // declared before the lock: freed after it is released
  std::lock_guard lock(mutex_);
  try {
    put_locked(key, std::move(row), dropped);
  } catch (const std::bad_alloc&) {
    take_locked(key, dropped);  // forgotten rather than kept stale
  }
}

void RowCache::put_bytes(const Key& key, std::vector<std::uint8_t>& bytes) noexcept {
  if (bytes.size() > largest_row_) return erase(key);
  Row row;
  try {
    row = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  } catch (const std::bad_alloc&) {
    return erase(key);
  }
  put(key, std::move(row));
}

void RowCache::put_copy(const Key& key, const std::uint8_t* bytes, std::size_t size) noexcept {
  if (size > largest_row_) return erase(key);
  std::vector<std::uint8_t> copy;
  try {
    copy.assign(bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return erase(key);
  }
  put_bytes(key, copy);
}

void RowCache::erase(const Key& key) noexcept {
  Order dropped;
  std::lock_guard lock(mutex_);
  take_locked(key, dropped);
}

void RowCache::take_locked(const Key& key, Order& dropped) noexcept {
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  bytes_ -= charge(found->second->second);
  dropped.splice(dropped.begin(), order_, found->second);
  index_.erase(found);
}

void RowCache::begin_write(const Key& key) noexcept {
  std::lock_guard lock(mutex_);
  try {
    ++pending_writes_[key];
  } catch (const std::bad_alloc&) {
    answering_ = false;  // this write's key could not be marked: answer no key from now on
  }
}

void RowCache::end_write(const Key& key) noexcept {
  std::lock_guard lock(mutex_);
  const auto found = pending_writes_.find(key);
  if (found == pending_writes_.end()) return;
  if (--found->second == 0) pending_writes_.erase(found);
}

}  // namespace vornek::persist
