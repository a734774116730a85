#pragma once
// HandleIndex: what a store's own handle ids stand for (a file path, a provider's file id),
// kept in memory for the life of the store and never persisted. The store's name appears in the
// index's error texts.
//
// One lock guards the map; every operation holds it for one map operation only, never while
// waiting, so the index may be used from any runtime thread at once. An operation that ends by
// an exception while holding the lock (an allocation failure halfway through an insertion)
// marks the index broken for good, since the map may be half-changed: from then on every
// operation fails with "internal: {store}: index mutex poisoned" instead of trusting it.
//
// Values are copied out of the map: what a lookup answers is independent of later changes.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "llm/llm_error.hpp"

namespace vornek::llm {

template <class V>
class BasicHandleIndex {
 public:
  //! `store_name` is the name the error texts give ("LocalFileContentStore").
  explicit BasicHandleIndex(std::string store_name) : store_name_(std::move(store_name)) {}
  BasicHandleIndex(const BasicHandleIndex&) = delete;
  BasicHandleIndex& operator=(const BasicHandleIndex&) = delete;

  //! A copy of the value under `id` (compared byte for byte); "internal: {store}: handle
  //! '{id}' not found" when there is none.
  std::expected<V, LlmError> lookup(std::string_view id) const {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::unexpected(poisoned_error());
    auto found = map_.find(std::string(id));
    if (found == map_.end()) {
      lock.unlock();
      return std::unexpected(LlmError::request("internal: " + store_name_ + ": handle '" +
                                               std::string(id) + "' not found"));
    }
    return guarded([&] { return V(found->second); });
  }

  //! Stores `value` under `id`, replacing an earlier value of the same id.
  std::expected<void, LlmError> record(std::string id, V value) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(poisoned_error());
    guarded([&] {
      map_.insert_or_assign(std::move(id), std::move(value));
      return 0;
    });
    return {};
  }

  //! Removes the entry of `id` and answers its value; nothing when there was none.
  std::expected<std::optional<V>, LlmError> take(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(poisoned_error());
    return guarded([&] {
      std::optional<V> taken;
      auto found = map_.find(std::string(id));
      if (found != map_.end()) {
        taken.emplace(std::move(found->second));
        map_.erase(found);
      }
      return taken;
    });
  }

  //! Number of entries; 0 once broken.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return poisoned_ ? 0 : map_.size();
  }
  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  // Runs `work` under the held lock; an exception leaving it breaks the index and goes on.
  template <class F>
  auto guarded(F&& work) const {
    try {
      return work();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  LlmError poisoned_error() const {
    return LlmError::request("internal: " + store_name_ + ": index mutex poisoned");
  }

  std::string store_name_;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::unordered_map<std::string, V> map_;
};

//! The index of text values: a file path, a provider's file id.
using HandleIndex = BasicHandleIndex<std::string>;

}  // namespace vornek::llm
