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

// One registered model.
struct ModelEntry {
  std::string id;
  Pool pool;
  std::optional<Clock::time_point> last_used;  //!< none: unused since registration or unload
  std::map<std::string, llm::AdapterStatus> adapters;
  std::shared_ptr<llm::CompletionModel> chat_model;  //!< null: lifecycle only
  std::shared_ptr<llm::LocalModel> local_model;      //!< null: chat-only
  std::uint64_t base_estimate_bytes = 0;             //!< as registered, without adapters
  bool loaded = false;

  // The registered estimate plus the bytes of the recorded adapters. Computed from the records
  // rather than kept as a running total: two mounts of one adapter that overlap record it once,
  // and so count it once, and an unmount that finds the record gone takes nothing off.
  std::uint64_t memory_estimate_bytes() const {
    std::uint64_t total = base_estimate_bytes;
    for (const auto& [_, adapter] : adapters) total = add_bytes(total, adapter.memory_bytes);
    return total;
  }
  void mark_loaded() {
    loaded = true;
    last_used = Clock::now();
  }
  void mark_unloaded() {
    loaded = false;
    last_used.reset();
  }
};

struct ManagerState {
  explicit ManagerState(PoolBudgets b) : budgets(std::move(b)) {}

  const PoolBudgets budgets;  //!< read without the lock: it never changes
  runtime::Mutex lock;        //!< guards `entries`
  std::unordered_map<std::string, ModelEntry> entries;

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
  std::uint64_t used_in(Pool pool) const {
    std::uint64_t used = 0;
    for (const auto& [_, entry] : entries)
      if (entry.loaded && entry.pool == pool) used = add_bytes(used, entry.memory_estimate_bytes());
    return used;
  }
  // The loaded local model of `pool`, other than `target`, used least recently (never used
  // counts as oldest); the first one met wins a tie.
  ModelEntry* eviction_victim(Pool pool, const std::string& target) {
    ModelEntry* victim = nullptr;
    for (auto& [id, entry] : entries) {
      if (!entry.loaded || !entry.local_model || entry.pool != pool || id == target) continue;
      if (!victim || entry.last_used < victim->last_used) victim = &entry;
    }
    return victim;
  }
};

}  // namespace detail

//! "model '{id}' is not registered" (InvalidInput).
llm::LlmError not_registered(const std::string& id);

}  // namespace vornek::manager
