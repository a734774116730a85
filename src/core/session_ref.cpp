#include "core/session_ref.hpp"

#include <asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/shared_mutex.hpp"

namespace vornek::core {

using runtime::Awaitable;

namespace detail {

using EntryMap = std::unordered_map<RegistryKey, RegistryEntry, RegistryKeyHash>;
using NativeMap = std::unordered_map<RegistryKey, LiveObject, RegistryKeyHash>;

// The entries with a running count of those that carry a remote descriptor, so that the
// remote capacity check does not walk the whole map. Every change goes through it.
class EntryTable {
 public:
  const EntryMap& map() const { return map_; }
  std::size_t size() const { return map_.size(); }
  std::size_t remote_count() const { return remote_count_; }
  EntryMap::iterator find(const RegistryKey& key) { return map_.find(key); }
  EntryMap::iterator end() { return map_.end(); }

  //! Stores `entry` under `key` and hands back the entry it replaced, if any.
  std::optional<RegistryEntry> put(const RegistryKey& key, RegistryEntry entry) {
    std::optional<RegistryEntry> replaced;
    auto [it, inserted] = map_.try_emplace(key);
    if (!inserted) {
      remote_count_ -= it->second.remote ? 1 : 0;
      replaced.emplace(std::move(it->second));
    }
    remote_count_ += entry.remote ? 1 : 0;
    it->second = std::move(entry);
    return replaced;
  }
  //! Gives `it` a descriptor, replacing any it had.
  void set_remote(EntryMap::iterator it, RemoteRefDescriptor descriptor) {
    remote_count_ += it->second.remote ? 0 : 1;
    it->second.remote = std::move(descriptor);
  }
  EntryMap::node_type extract(const RegistryKey& key) {
    auto node = map_.extract(key);
    if (node && node.mapped().remote) --remote_count_;
    return node;
  }
  //! Every entry, leaving the table empty.
  EntryMap take_all() {
    remote_count_ = 0;
    return std::exchange(map_, {});
  }

 private:
  EntryMap map_;
  std::size_t remote_count_ = 0;
};

struct RegistryState {
  // No critical section awaits anything, so a thread lock serves: parking a task on an
  // asynchronous one would cost more than the map operation it guards.
  common::WriterFirstSharedMutex lock;
  EntryTable entries;  // guarded by lock

  std::mutex native_mutex;
  NativeMap native_sync;  // guarded by native_mutex
};

}  // namespace detail

namespace {

using detail::EntryMap;
using detail::RegistryState;
using State = std::shared_ptr<RegistryState>;
using KeyResult = SessionRefRegistry::KeyResult;
using VoidResult = std::expected<void, SessionRefError>;

bool is_full(const detail::EntryTable& entries) {
  return entries.size() >= kSessionRefCapacity;
}

// Runs `read` on the entries under the read lock and answers what it gives. `read` only copies
// out (references and texts); nothing is dropped under the lock.
template <class F>
Awaitable<std::invoke_result_t<F&, const EntryMap&>> read_entries(State state, F read) {
  std::shared_lock guard(state->lock);
  co_return read(state->entries.map());
}

// Stores `entry` under a fresh key. On failure `entry` goes with the frame, after the lock.
Awaitable<KeyResult> insert_entry(State state, RegistryEntry entry) {
  std::unique_lock guard(state->lock);
  if (is_full(state->entries)) co_return std::unexpected(SessionRefError::capacity_exceeded());
  const RegistryKey key = RegistryKey::new_v4();
  state->entries.put(key, std::move(entry));
  co_return key;
}

Awaitable<VoidResult> insert_keyed(State state, RegistryKey key, RegistryEntry entry) {
  std::optional<RegistryEntry> replaced;  // dropped after the lock
  {
    std::unique_lock guard(state->lock);
    if (is_full(state->entries)) co_return std::unexpected(SessionRefError::capacity_exceeded());
    replaced = state->entries.put(key, std::move(entry));
  }
  co_return VoidResult{};
}

// g++ 12 destroys a temporary that has a destructor twice when it is part of a co_await
// expression: coroutine bodies here make each awaitable in a statement of its own.

Awaitable<KeyResult> insert_native_entry(State state, LiveObject value) {
  auto inserting = insert_entry(
      state, RegistryEntry{std::nullopt, nullptr, value, RefLifetime::UntilContextDrop});
  KeyResult key = co_await std::move(inserting);
  if (!key) co_return key;
  LiveObject replaced;  // a fresh key has nothing under it, but drop outside the mutex anyway
  {
    std::lock_guard lock(state->native_mutex);
    auto [it, inserted] = state->native_sync.try_emplace(*key);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(value);
  }
  co_return key;
}

Awaitable<VoidResult> insert_remote_entry(State state, RegistryKey key,
                                          RemoteRefDescriptor descriptor) {
  std::unique_lock guard(state->lock);
  auto& entries = state->entries;
  const auto it = entries.find(key);
  if (it != entries.end() && it->second.remote) {
    entries.set_remote(it, std::move(descriptor));
    co_return VoidResult{};
  }
  if (entries.remote_count() >= kSessionRefCapacity) {
    co_return std::unexpected(SessionRefError::capacity_exceeded());
  }
  if (it != entries.end()) {
    entries.set_remote(it, std::move(descriptor));
  } else {
    entries.put(key, RegistryEntry{std::move(descriptor), nullptr, LiveObject(),
                                   RefLifetime::UntilContextDrop});
  }
  co_return VoidResult{};
}

// Takes `key` out of native_sync. `removed` outlives `lock`: the object goes after the mutex.
void erase_native(RegistryState& state, const RegistryKey& key) {
  detail::NativeMap::node_type removed;
  std::lock_guard lock(state.native_mutex);
  removed = state.native_sync.extract(key);
}

Awaitable<LiveObject> remove_entry(State state, RegistryKey key) {
  EntryMap::node_type removed;  // dropped after the lock
  {
    std::unique_lock guard(state->lock);
    removed = state->entries.extract(key);
  }
  erase_native(*state, key);
  if (!removed) co_return LiveObject();
  co_return std::move(removed.mapped().value);
}

Awaitable<std::size_t> drain_entries(State state) {
  EntryMap entries;  // dropped after both locks
  detail::NativeMap native;
  {
    std::unique_lock guard(state->lock);
    entries = state->entries.take_all();
  }
  {
    std::lock_guard lock(state->native_mutex);
    native.swap(state->native_sync);
  }
  co_return entries.size();
}

Awaitable<KeyResult> clone_entry(State state, RegistryKey key) {
  std::unique_lock guard(state->lock);
  auto& entries = state->entries;
  const auto it = entries.find(key);
  if (it == entries.end()) co_return std::unexpected(SessionRefError::key_not_found(key));
  if (is_full(entries)) co_return std::unexpected(SessionRefError::capacity_exceeded());
  RegistryEntry copy{std::nullopt, it->second.serializer, it->second.value, it->second.lifetime};
  const RegistryKey fresh = RegistryKey::new_v4();
  entries.put(fresh, std::move(copy));
  co_return fresh;
}

Awaitable<KeyResult> transfer_entry(State from, State to, RegistryKey key) {
  if (from == to) {
    std::shared_lock guard(to->lock);
    if (!to->entries.map().contains(key)) {
      co_return std::unexpected(SessionRefError::key_not_found(key));
    }
    co_return key;
  }

  std::optional<RegistryEntry> copy;  // dropped after every lock when it was not stored
  {
    std::shared_lock guard(from->lock);
    const auto it = from->entries.map().find(key);
    if (it == from->entries.map().end()) {
      co_return std::unexpected(SessionRefError::key_not_found(key));
    }
    copy.emplace(it->second);
  }

  std::optional<RegistryEntry> replaced;  // the target's old entry, dropped after the lock
  {
    std::unique_lock guard(to->lock);
    if (is_full(to->entries)) co_return std::unexpected(SessionRefError::capacity_exceeded());
    replaced = to->entries.put(key, std::move(*copy));
  }

  EntryMap::node_type removed;  // the source's entry, dropped after the lock
  {
    std::unique_lock guard(from->lock);
    removed = from->entries.extract(key);
  }
  erase_native(*from, key);
  co_return key;
}

}  // namespace

SessionRefRegistry::SessionRefRegistry() : state_(std::make_shared<RegistryState>()) {}

SessionRefRegistry::~SessionRefRegistry() = default;

Awaitable<KeyResult> SessionRefRegistry::insert(LiveObject value, RefLifetime lifetime) const {
  return insert_entry(state_, RegistryEntry{std::nullopt, nullptr, std::move(value), lifetime});
}

Awaitable<KeyResult> SessionRefRegistry::insert_serializable(SerializableObject object) const {
  return insert_entry(state_,
                      RegistryEntry{std::nullopt, std::move(object.view), std::move(object.value),
                                    RefLifetime::UntilContextDrop});
}

Awaitable<VoidResult> SessionRefRegistry::insert_with_key(RegistryKey key,
                                                          SerializableObject object) const {
  return insert_keyed(state_, key,
                      RegistryEntry{std::nullopt, std::move(object.view), std::move(object.value),
                                    RefLifetime::UntilContextDrop});
}

Awaitable<KeyResult> SessionRefRegistry::insert_native(LiveObject value) const {
  return insert_native_entry(state_, std::move(value));
}

Awaitable<VoidResult> SessionRefRegistry::insert_remote(RegistryKey key,
                                                        RemoteRefDescriptor descriptor) const {
  return insert_remote_entry(state_, key, std::move(descriptor));
}

Awaitable<LiveObject> SessionRefRegistry::get(RegistryKey key) const {
  return read_entries(state_, [key](const EntryMap& entries) {
    const auto it = entries.find(key);
    return it == entries.end() ? LiveObject() : it->second.value;
  });
}

Awaitable<SessionRefRegistry::SerializerView> SessionRefRegistry::get_serializable(
    RegistryKey key) const {
  return read_entries(state_, [key](const EntryMap& entries) -> SerializerView {
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second.serializer;
  });
}

Awaitable<std::optional<RemoteRefDescriptor>> SessionRefRegistry::get_remote(
    RegistryKey key) const {
  return read_entries(state_, [key](const EntryMap& entries) -> std::optional<RemoteRefDescriptor> {
    const auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second.remote;
  });
}

Awaitable<bool> SessionRefRegistry::is_remote(RegistryKey key) const {
  return read_entries(state_, [key](const EntryMap& entries) {
    const auto it = entries.find(key);
    return it != entries.end() && it->second.remote.has_value();
  });
}

Awaitable<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>>
SessionRefRegistry::remote_entries() const {
  return read_entries(state_, [](const EntryMap& entries) {
    std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> out;
    for (const auto& [key, entry] : entries) {
      if (entry.remote) out.emplace_back(key, *entry.remote);
    }
    return out;
  });
}

Awaitable<std::optional<RefLifetime>> SessionRefRegistry::lifetime_of(RegistryKey key) const {
  return read_entries(state_, [key](const EntryMap& entries) -> std::optional<RefLifetime> {
    const auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second.lifetime;
  });
}

Awaitable<std::vector<RegistryKey>> SessionRefRegistry::keys() const {
  return read_entries(state_, [](const EntryMap& entries) {
    std::vector<RegistryKey> out;
    for (const auto& [key, entry] : entries) {
      if (entry.value) out.push_back(key);
    }
    return out;
  });
}

Awaitable<std::size_t> SessionRefRegistry::len() const {
  return read_entries(state_, [](const EntryMap& entries) {
    std::size_t count = 0;
    for (const auto& [key, entry] : entries) count += entry.value ? 1 : 0;
    return count;
  });
}

Awaitable<bool> SessionRefRegistry::is_empty() const {
  return read_entries(state_, [](const EntryMap& entries) {
    for (const auto& [key, entry] : entries) {
      if (entry.value) return false;
    }
    return true;
  });
}

Awaitable<std::vector<std::pair<RegistryKey, SessionRefRegistry::SerializerView>>>
SessionRefRegistry::serializable_entries() const {
  return read_entries(state_, [](const EntryMap& entries) {
    std::vector<std::pair<RegistryKey, SerializerView>> out;
    for (const auto& [key, entry] : entries) {
      if (entry.serializer) out.emplace_back(key, entry.serializer);
    }
    return out;
  });
}

Awaitable<LiveObject> SessionRefRegistry::remove(RegistryKey key) const {
  return remove_entry(state_, key);
}

Awaitable<std::size_t> SessionRefRegistry::drain() const {
  return drain_entries(state_);
}

Awaitable<KeyResult> SessionRefRegistry::clone_ref(RegistryKey key) const {
  return clone_entry(state_, key);
}

Awaitable<KeyResult> SessionRefRegistry::transfer_ref(const SessionRefRegistry& from,
                                                      RegistryKey key) const {
  return transfer_entry(from.state_, state_, key);
}

LiveObject SessionRefRegistry::get_native_sync(const RegistryKey& key) const {
  std::lock_guard lock(state_->native_mutex);
  const auto it = state_->native_sync.find(key);
  return it == state_->native_sync.end() ? LiveObject() : it->second;
}

LiveObject SessionRefRegistry::take_native_sync(const RegistryKey& key) const {
  std::lock_guard lock(state_->native_mutex);
  auto node = state_->native_sync.extract(key);
  return node ? std::move(node.mapped()) : LiveObject();
}

}  // namespace vornek::core
