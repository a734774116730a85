#include "node/workflow/deserializer_env.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/string_hash.hpp"
#include "napi/threadsafe_function.hpp"

namespace vornek::node::workflow {
namespace {

using Deserializers = std::unordered_map<std::string, std::shared_ptr<const JsDeserializer>,
                                         common::StringHash, std::equal_to<>>;

// Every environment's map, by environment. Only JavaScript threads touch it, each its own entry;
// the lock is there because environments run on threads of their own.
struct EnvDeserializers {
  std::mutex lock;
  std::unordered_map<napi_env, Deserializers> by_env;
};

EnvDeserializers& registry() {
  static auto* all = new EnvDeserializers();  // never destroyed: environments end before exit
  return *all;
}

// Cleanup hook of an environment: drops its map. The functions are released outside the lock.
void forget_environment(void* arg) {
  auto env = static_cast<napi_env>(arg);
  Deserializers dropped;
  {
    std::lock_guard guard(registry().lock);
    auto it = registry().by_env.find(env);
    if (it == registry().by_env.end()) return;
    dropped = std::move(it->second);
    registry().by_env.erase(it);
  }
}

}  // namespace

void set_js_deserializer(napi_env env, std::string type_name,
                         std::shared_ptr<const JsDeserializer> deserializer) {
  std::shared_ptr<const JsDeserializer> replaced;
  bool first = false;
  {
    std::lock_guard guard(registry().lock);
    auto [it, inserted] = registry().by_env.try_emplace(env);
    first = inserted;
    auto& slot = it->second[std::move(type_name)];
    replaced = std::exchange(slot, std::move(deserializer));
  }
  if (first) napi::sys::napi_add_env_cleanup_hook(env, forget_environment, env);
}

std::shared_ptr<const JsDeserializer> find_js_deserializer(napi_env env,
                                                           std::string_view type_name) {
  std::lock_guard guard(registry().lock);
  auto it = registry().by_env.find(env);
  if (it == registry().by_env.end()) return nullptr;
  auto found = it->second.find(type_name);
  return found == it->second.end() ? nullptr : found->second;
}

}  // namespace vornek::node::workflow
