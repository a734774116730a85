/*
 * Keeps each parked error in a hash map for lookup by key, and the same keys in a list in
 * insertion order for eviction. Inserting appends to the list, after dropping its front key when
 * the map is full; taking removes the key from both. One mutex guards the two containers, which
 * must always change together.
 */
#include "napi/pending_js_errors.hpp"

#include <list>
#include <mutex>
#include <unordered_map>

#include "common/uuid.hpp"

namespace vornek::napi {

struct PendingJsErrorMap::Impl {
  struct Entry {
    Error error;
    // Lets take() unlink the key without searching the list; list iterators stay valid while other
    // keys come and go.
    std::list<std::string>::iterator age;
  };
  mutable std::mutex lock;
  std::unordered_map<std::string, Entry> entries;
  std::list<std::string> oldest_first;
};

// Never destroyed: its errors may hold references that only their environments can release.
PendingJsErrorMap& PendingJsErrorMap::instance() {
  static auto* map = new PendingJsErrorMap();
  return *map;
}

PendingJsErrorMap::PendingJsErrorMap() : impl_(new Impl()) {}

std::string PendingJsErrorMap::insert_with_new_id(Error error) {
  std::string key = common::Uuid::new_v4().to_string();
  std::optional<Error> evicted;  // released outside the lock
  // Locals are destroyed in reverse order, so the guard must stay below `evicted` for the mutex to
  // be free by then.
  std::lock_guard guard(impl_->lock);
  // With 1024 entries parked, the next insert drops the oldest first, so the size stays at 1024.
  if (impl_->entries.size() >= kCapacity) {
    auto oldest = impl_->entries.find(impl_->oldest_first.front());
    evicted = std::move(oldest->second.error);
    impl_->entries.erase(oldest);
    impl_->oldest_first.pop_front();
  }
  impl_->oldest_first.push_back(key);
  impl_->entries.insert_or_assign(
      key, Impl::Entry{std::move(error), std::prev(impl_->oldest_first.end())});
  return key;
}

std::optional<Error> PendingJsErrorMap::take(std::string_view key) {
  std::lock_guard guard(impl_->lock);
  auto found = impl_->entries.find(std::string(key));
  if (found == impl_->entries.end()) return std::nullopt;
  Error error = std::move(found->second.error);
  // The list node goes first, because its iterator is stored in the map entry erased next.
  impl_->oldest_first.erase(found->second.age);
  impl_->entries.erase(found);
  return error;
}

std::size_t PendingJsErrorMap::size() const {
  std::lock_guard guard(impl_->lock);
  return impl_->entries.size();
}

}  // namespace vornek::napi
