/*
 * Keeps a byte sum and a doubly linked list in step with the loaded flag of the entries. An entry
 * is in its pool's list, and its estimate in the sum, exactly while it is loaded. Nothing here
 * takes the registry's lock, so callers must hold it.
 */
#include "manager/registry.hpp"

#include <fmt/format.h>

namespace vornek::manager {

namespace detail {

std::uint64_t ManagerState::used_in(Pool pool) const {
  const auto found = pools.find(pool);
  return found == pools.end() ? 0 : used_in(found->second);
}

std::uint64_t ManagerState::used_in(const PoolState& pool) {
  // Only the value read is clamped; the stored sum stays exact, so later subtractions still come
  // out right.
  const unsigned __int128 bytes = pool.loaded_bytes;
  return bytes > kMaxBytes ? kMaxBytes : static_cast<std::uint64_t>(bytes);
}

ModelEntry* ManagerState::eviction_victim(const PoolState& pool, const ModelEntry* target) {
  for (ModelEntry* entry = pool.least_recent; entry; entry = entry->used_after) {
    // Chat-only entries are linked too but have no weights to free. The target may be listed if an
    // overlapping load finished first.
    if (entry->local_model && entry != target) return entry;
  }
  return nullptr;
}

void ManagerState::mark_loaded(ModelEntry& entry) {
  PoolState& pool = *entry.pool_state;
  if (entry.loaded) {
    // Already counted in the sum, so it only moves to the recent end.
    unlink(pool, entry);
  } else {
    pool.loaded_bytes += entry.memory_estimate_bytes();
    entry.loaded = true;
  }
  entry.last_used = Clock::now();
  link_most_recent(pool, entry);
}

void ManagerState::mark_unloaded(ModelEntry& entry) {
  if (entry.loaded) {
    PoolState& pool = *entry.pool_state;
    unlink(pool, entry);
    // Takes off what was added, because change_adapters adjusts the sum whenever a loaded entry's
    // estimate changes.
    pool.loaded_bytes -= entry.memory_estimate_bytes();
    entry.loaded = false;
  }
  entry.last_used.reset();
}

void ManagerState::touch(ModelEntry& entry) {
  entry.last_used = Clock::now();
  if (!entry.loaded) return;
  PoolState& pool = *entry.pool_state;
  unlink(pool, entry);
  link_most_recent(pool, entry);
}

void ManagerState::replace_entry(std::string id, ModelEntry& fresh) {
  auto [slot, inserted] = entries.try_emplace(std::move(id));
  ModelEntry& entry = slot->second;
  // Must precede the swap: neighbours point at this entry's address, and the swap would carry its
  // links and flag into `fresh`.
  if (!inserted) mark_unloaded(entry);
  fresh.pool_state = &pools[fresh.pool];
  std::swap(entry, fresh);
}

void ManagerState::link_most_recent(PoolState& pool, ModelEntry& entry) {
  entry.used_before = pool.most_recent;
  entry.used_after = nullptr;
  (pool.most_recent ? pool.most_recent->used_after : pool.least_recent) = &entry;
  pool.most_recent = &entry;
}

// The entry must be linked: with both neighbours null it counts as the sole element, and the
// pool's list becomes empty.
void ManagerState::unlink(PoolState& pool, ModelEntry& entry) {
  (entry.used_before ? entry.used_before->used_after : pool.least_recent) = entry.used_after;
  (entry.used_after ? entry.used_after->used_before : pool.most_recent) = entry.used_before;
  entry.used_before = entry.used_after = nullptr;
}

}  // namespace detail

llm::LlmError not_registered(const std::string& id) {
  return llm::LlmError::invalid_input(fmt::format("model '{}' is not registered", id));
}

}  // namespace vornek::manager
