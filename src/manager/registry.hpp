#pragma once
// The model manager's registry: one entry per registered model, behind one asynchronous lock,
// with the budget of each pool. Shared by the manager's operations (model_manager.cpp) and by
// the loads and unloads taken a step at a time (model_operation.cpp); nothing else sees it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "llm/adapter_records.hpp"
#include "llm/completion_model.hpp"
#include "llm/llm_error.hpp"
#include "llm/local_model.hpp"
#include "manager/byte_count.hpp"
#include "manager/model_manager.hpp"
#include "manager/pool.hpp"
#include "runtime/mutex.hpp"

namespace vornek::manager {

namespace detail {

// Monotonic, so that the order of last uses survives changes of the wall clock.
using Clock = std::chrono::steady_clock;

struct PoolState;

// One registered model. Its flag, last use and adapters change only through ManagerState, which
// keeps what it needs of each pool up to date.
struct ModelEntry {
  std::string id;
  Pool pool;
  std::optional<Clock::time_point> last_used;  //!< none: unused since registration or unload
  std::map<std::string, llm::AdapterStatus> adapters;
  std::shared_ptr<llm::CompletionModel> chat_model;  //!< null: lifecycle only
  std::shared_ptr<llm::LocalModel> local_model;      //!< null: chat-only
  std::uint64_t base_estimate_bytes = 0;             //!< as registered, without adapters
  bool loaded = false;
  // While loaded: the neighbours in its pool's order of last use.
  ModelEntry* used_before = nullptr;
  ModelEntry* used_after = nullptr;
  // Its pool's state in ManagerState::pools, set when it is registered (a pool's state stays
  // where it is once made): a step of a load reaches it without a look-up.
  PoolState* pool_state = nullptr;

  // The registered estimate plus the bytes of the recorded adapters. Computed from the records
  // rather than kept as a running total: two mounts of one adapter that overlap record it once,
  // and so count it once, and an unmount that finds the record gone takes nothing off.
  std::uint64_t memory_estimate_bytes() const {
    std::uint64_t total = base_estimate_bytes;
    for (const auto& [_, adapter] : adapters) total = add_bytes(total, adapter.memory_bytes);
    return total;
  }
};

// What a load's budget test and its choice of a victim read of one pool, kept as entries load,
// unload, mount, unmount and are used, so that neither reads the whole registry.
struct PoolState {
  // The estimates of the loaded entries summed: wide enough never to overflow, read cut to 64
  // bits, which is what a saturating sum gives.
  unsigned __int128 loaded_bytes = 0;
  // The loaded entries from the least to the most recently used. Every use is stamped under the
  // lock from a monotonic clock, so the order of uses is the order of their times.
  ModelEntry* least_recent = nullptr;
  ModelEntry* most_recent = nullptr;
};

struct ManagerState {
  explicit ManagerState(PoolBudgets b) : budgets(std::move(b)) {}

  const PoolBudgets budgets;  //!< read without the lock: it never changes
  runtime::Mutex lock;        //!< guards `entries` and `pools`
  // Entries are never removed (a registration replaces an entry's contents), so an entry stays
  // at its address for as long as the registry lives.
  std::unordered_map<std::string, ModelEntry> entries;
  std::unordered_map<Pool, PoolState> pools;

  std::uint64_t budget_of(Pool pool) const {
    const auto found = budgets.find(pool);
    return found == budgets.end() ? 0 : found->second;
  }
  ModelEntry* find(const std::string& id) {
    const auto found = entries.find(id);
    return found == entries.end() ? nullptr : &found->second;
  }
  // The entry of `id` if it still holds `model`, the local model a call was made on; null when
  // the id was registered again with another model while the call ran.
  ModelEntry* holding(const std::string& id, const std::shared_ptr<llm::LocalModel>& model) {
    ModelEntry* entry = find(id);
    return entry && entry->local_model == model ? entry : nullptr;
  }
  std::uint64_t used_in(Pool pool) const;
  static std::uint64_t used_in(const PoolState& pool);
  // The loaded local model of `pool`, other than `target`, used least recently.
  static ModelEntry* eviction_victim(const PoolState& pool, const ModelEntry* target);

  // Marks the entry loaded and used now.
  void mark_loaded(ModelEntry& entry);
  // Marks it not loaded, with no last use.
  void mark_unloaded(ModelEntry& entry);
  // Marks it used now.
  void touch(ModelEntry& entry);
  // Changes the entry's adapter records with `change`, keeping the pool's sum.
  template <class Change>
  void change_adapters(ModelEntry& entry, Change&& change) {
    if (entry.loaded) entry.pool_state->loaded_bytes -= entry.memory_estimate_bytes();
    std::forward<Change>(change)(entry.adapters);
    if (entry.loaded) entry.pool_state->loaded_bytes += entry.memory_estimate_bytes();
  }
  // Puts `fresh` (not loaded) in the place of `id`'s entry; `fresh` then holds the contents it
  // replaced, if any, loaded no more.
  void replace_entry(std::string id, ModelEntry& fresh);

 private:
  static void link_most_recent(PoolState& pool, ModelEntry& entry);
  static void unlink(PoolState& pool, ModelEntry& entry);
};

}  // namespace detail

//! "model '{id}' is not registered" (InvalidInput).
llm::LlmError not_registered(const std::string& id);

}  // namespace vornek::manager
