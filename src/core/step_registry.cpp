/*
 * Maps step ids to builder functions and makes a StepRegistration from an id on request. Ids are
 * spread over shards with a lock each: register_step locks one shard exclusively, while the
 * readers take shared locks. lookup_step_builder asks the process-wide instance.
 */
#include "core/step_registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "events/sharded_map.hpp"

namespace vornek::core {

// Keys are owned texts in map nodes; entries are never erased, so views of them stay valid.
struct StepDeserializerRegistry::Shards
    : events::detail::Sharded<std::unordered_map<std::string, StepBuilderFn,
                                                 events::detail::NameHash, std::equal_to<>>> {};

StepDeserializerRegistry::StepDeserializerRegistry() : shards_(std::make_unique<Shards>()) {}
StepDeserializerRegistry::~StepDeserializerRegistry() = default;

StepDeserializerRegistry& StepDeserializerRegistry::global() {
  // Never deleted, so the registry and the id views it gave out stay usable while other static
  // objects are destroyed at exit.
  static auto* const instance = new StepDeserializerRegistry();
  return *instance;
}

void StepDeserializerRegistry::register_step(std::string_view step_id, StepBuilderFn builder) {
  // A null builder is ignored and leaves an earlier registration in place; get() relies on this
  // when it calls the builder unchecked.
  if (builder == nullptr) return;
  auto& shard = shards_->shard_for(step_id);
  std::unique_lock lock(shard.lock);
  auto it = shard.table.find(step_id);
  if (it != shard.table.end()) {
    // Replaces only the builder. The key stays, and with it the views from step_ids().
    it->second = builder;
  } else {
    shard.table.emplace(std::string(step_id), builder);
  }
}

std::optional<StepRegistration> StepDeserializerRegistry::get(std::string_view step_id) const {
  StepBuilderFn builder = nullptr;
  {
    auto& shard = shards_->shard_for(step_id);
    std::shared_lock lock(shard.lock);
    auto it = shard.table.find(step_id);
    if (it == shard.table.end()) return std::nullopt;
    builder = it->second;
  }
  // Called after the lock is released, so a builder may itself use the registry without
  // deadlocking on this shard.
  return builder();
}

std::vector<std::string_view> StepDeserializerRegistry::step_ids() const {
  std::vector<std::string_view> ids;
  // Locks one shard at a time, so an id registered meanwhile may be missed; the order is
  // unspecified. len() counts the same way.
  for (auto& shard : shards_->shards()) {
    std::shared_lock lock(shard.lock);
    for (const auto& [id, builder] : shard.table) ids.push_back(id);
  }
  return ids;
}

std::size_t StepDeserializerRegistry::len() const {
  std::size_t count = 0;
  for (auto& shard : shards_->shards()) {
    std::shared_lock lock(shard.lock);
    count += shard.table.size();
  }
  return count;
}

bool StepDeserializerRegistry::is_empty() const {
  return len() == 0;
}

std::optional<StepRegistration> lookup_step_builder(std::string_view step_id) {
  return StepDeserializerRegistry::global().get(step_id);
}

}  // namespace vornek::core
