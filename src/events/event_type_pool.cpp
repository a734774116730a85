#include "events/event_type_pool.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

#include "events/dynamic_event.hpp"
#include "events/input_request_event.hpp"
#include "events/input_response_event.hpp"
#include "events/progress_event.hpp"
#include "events/sharded_map.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"

namespace vornek::events {
namespace {

// Elements of an unordered_set never move, so a view of a stored name stays valid while the set
// only grows.
using NameSet = std::unordered_set<std::string, detail::NameHash, std::equal_to<>>;

class Pool {
 public:
  Pool() {
    for (std::string_view name :
         {StartEvent::type_name, StopEvent::type_name, InputRequestEvent::type_name,
          InputResponseEvent::type_name, ProgressEvent::type_name,
          DynamicEvent::lifecycle_type_name, DynamicEvent::stream_end_type_name})
      intern(name);
  }

  std::optional<std::string_view> find(std::string_view name) {
    auto& shard = names_.shard_for(name);
    std::shared_lock lock(shard.lock);
    auto it = shard.table.find(name);
    if (it == shard.table.end()) return std::nullopt;
    return std::string_view(*it);
  }

  std::string_view intern(std::string_view name) {
    if (auto found = find(name)) return *found;
    auto& shard = names_.shard_for(name);
    std::unique_lock lock(shard.lock);
    // Another caller may have added the name since the look-up; emplace then answers its copy.
    return *shard.table.emplace(name).first;
  }

  std::size_t size() {
    std::size_t total = 0;
    for (auto& shard : names_.shards()) {
      std::shared_lock lock(shard.lock);
      total += shard.table.size();
    }
    return total;
  }

 private:
  detail::Sharded<NameSet> names_;
};

// Never destroyed: views of its names may be used by threads still running at exit.
Pool& pool() {
  static Pool* const instance = new Pool();
  return *instance;
}

}  // namespace

std::string_view intern_event_type(std::string_view name) {
  return pool().intern(name);
}

std::optional<std::string_view> find_event_type(std::string_view name) {
  return pool().find(name);
}

std::size_t event_type_pool_size() {
  return pool().size();
}

}  // namespace vornek::events
