/*
 * Builds the native manager behind a JavaScript `ModelManager` and declares the members of that
 * class. The constructor works in stages: the configuration is read into plain C++ values, these
 * are turned into a budget table, and only a manager that was built successfully is wrapped into
 * `this`. `pools` reads the budgets back from that same manager. Both finish before returning to
 * JavaScript and make no promise. The members are added in two blocks on one class, the first
 * ending with a hook that replaces the placeholders of the loading members.
 */
#include "node/manager/model_manager.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "manager/byte_count.hpp"
#include "manager/model_manager.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/manager/load_driver.hpp"
#include "node/manager/load_from_hf_member.hpp"
#include "node/manager/manager_members.hpp"
#include "node/manager/pool_label.hpp"

namespace vornek::node::manager_area {
namespace {

using napi::Result;

// `poolBudgets` as listed: its enumerable labels, own and inherited, each with its bigint
// (labels holding undefined left out), before any label is judged.
using PoolBudgetList = std::vector<std::pair<std::string, napi::BigInt>>;

// Each field stays optional because its presence, and not just its value, decides which budget
// table is built.
struct ManagerConfigValues {
  std::optional<double> cpu_ram_gb;
  std::optional<double> gpu_vram_gb;
  std::optional<PoolBudgetList> pool_budgets;
};

// Only the types of the values are checked here. The first one that is not a bigint ends the
// visit, and its error replaces the whole list.
Result<PoolBudgetList> read_pool_budget_list(napi_env env, napi_value value) {
  PoolBudgetList list;
  auto visited = napi::Object(env, value)
                     .for_each_field([&](std::string label, napi_value budget) -> Result<void> {
                       VORNEK_TRY_VALUE(bytes, napi::from_napi<napi::BigInt>(env, budget));
                       list.emplace_back(std::move(label), std::move(*bytes));
                       return {};
                     });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return list;
}

// All three properties are read even though `poolBudgets` overrides the other two, so a `cpuRamGb`
// of the wrong type throws even when it would have been ignored.
Result<ManagerConfigValues> read_manager_config(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "ModelManagerConfig");
  ManagerConfigValues config;
  VORNEK_TRY_ASSIGN(config.cpu_ram_gb, read.optional<double>("cpuRamGb"));
  VORNEK_TRY_ASSIGN(config.gpu_vram_gb, read.optional<double>("gpuVramGb"));
  VORNEK_TRY_ASSIGN(config.pool_budgets,
                    read.optional_with<PoolBudgetList>("poolBudgets", &read_pool_budget_list));
  return config;
}

// The budget table a configuration asks for. A bigint budget counts by its lowest 64-bit word:
// sign and higher words are dropped, as everywhere a byte count comes in as a bigint.
Result<std::shared_ptr<manager::ModelManager>> manager_from_config(
    std::optional<ManagerConfigValues> config) {
  // Takes precedence over both GB figures. An empty `poolBudgets` object still counts as present
  // and gives an empty table, not the defaults at the end.
  if (config && config->pool_budgets) {
    manager::PoolBudgets budgets;
    for (auto& [label, bytes] : *config->pool_budgets) {
      VORNEK_TRY_VALUE(pool, parse_pool_spec(label));
      // Two labels that parse to the same pool do not clash: the later one wins, so 8n followed by
      // 4n leaves a budget of 4 bytes.
      budgets.insert_or_assign(*pool, bytes.words.front());
    }
    return manager::ModelManager::with_pool_budgets(std::move(budgets));
  }
  // A missing GPU figure becomes 0 and not unlimited: `{ cpuRamGb: 16 }` leads to `create(16, 0)`.
  if (config && config->cpu_ram_gb)
    return manager::ModelManager::create(*config->cpu_ram_gb, config->gpu_vram_gb.value_or(0));
  // Reached only without a cpu figure, which then counts as 0: `{ gpuVramGb: 8 }` leads to
  // `create(0, 8)`.
  if (config && config->gpu_vram_gb) return manager::ModelManager::create(0, *config->gpu_vram_gb);
  // Without budgets the cpu pool and the first GPU are unlimited in practice.
  return manager::ModelManager::with_pool_budgets(
      {{manager::Pool::cpu(), manager::kMaxBytes}, {manager::Pool::gpu(0), manager::kMaxBytes}});
}

// One row of `pools`, with the pool already as text and the budget in bytes.
struct JsPoolBudget {
  std::string pool;
  std::uint64_t budget_bytes = 0;
};

}  // namespace
}  // namespace vornek::node::manager_area

namespace vornek::napi {

template <>
struct ToNapiValue<node::manager_area::JsPoolBudget> {
  static Result<napi_value> to_napi_value(napi_env env, node::manager_area::JsPoolBudget row) {
    ResultObject out(env);
    out.required("pool", std::move(row.pool))
        .required("budgetBytes", BigInt::from_u64(row.budget_bytes));
    return out.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::node::manager_area {

Result<napi_value> js_manager_constructor(napi_env env, napi_callback_info info) {
  // When native code is creating the instance, no argument is read and no manager is built here.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsModelManager, 1>(env, info)));
  // Undefined and null are treated alike, as no configuration, and lead to the default budgets.
  VORNEK_TRY_VALUE(absent, napi::is_nullish(env, call->args[0]));
  std::optional<ManagerConfigValues> config;
  if (!*absent) {
    VORNEK_TRY_VALUE(read, read_manager_config(env, call->args[0]));
    config = std::move(*read);
  }
  VORNEK_TRY_VALUE(manager, manager_from_config(std::move(config)));
  // Wrapping comes last, so a bad configuration throws before anything is attached to `this`.
  VORNEK_TRY_VALUE(
      wrapped, napi::wrap_constructed(env, call->this_value, JsModelManager{std::move(*manager)}));
  return nullptr;
}

Result<napi_value> js_manager_pools(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModelManager>(env, call->this_value));
  std::vector<JsPoolBudget> rows;
  for (const auto& [pool, budget] : (*self)->manager->pools())
    rows.push_back(JsPoolBudget{pool.to_string(), budget});
  return napi::to_napi(env, std::move(rows));
}

// Stands in for three members until the hook replaces them; a call that did reach it would throw
// this text.
Result<napi_value> js_manager_driven(napi_env, napi_callback_info) {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "the load driver is missing"));
}

void declare_model_manager_class() {
  napi::declare_class<JsModelManager>();
}

void commit_model_manager_members() {
  using napi::js_callback;
  // `ensureLoaded`, `load` and `unload` share one placeholder and must stay listed, since
  // `install_load_driver` puts the real functions in their place.
  napi::class_block<JsModelManager>()
      .method("availableBytes", js_callback<js_manager_available_bytes>)
      .method("complete", js_callback<js_manager_complete>)
      .constructor(js_callback<js_manager_constructor>)
      .method("ensureLoaded", js_callback<js_manager_driven>)
      .method("get", js_callback<js_manager_get>)
      .method("isLoaded", js_callback<js_manager_is_loaded>)
      .method("listAdapters", js_callback<js_manager_list_adapters>)
      .method("load", js_callback<js_manager_driven>)
      .method("loadAdapter", js_callback<js_manager_load_adapter>)
      .method("pools", js_callback<js_manager_pools>)
      .method("register", js_callback<js_manager_register>)
      .method("registerLocalModel", js_callback<js_manager_register_local_model>)
      .method("status", js_callback<js_manager_status>)
      .method("stream", js_callback<js_manager_stream>)
      .method("unload", js_callback<js_manager_driven>)
      .method("unloadAdapter", js_callback<js_manager_unload_adapter>)
      .method("usedBytes", js_callback<js_manager_used_bytes>)
      .finished_by(&install_load_driver)
      .commit();
}

// Adds a single member to the same class through a block of its own, with no finishing hook.
void commit_model_manager_hub_member() {
  napi::class_block<JsModelManager>()
      .method("loadFromHf", napi::js_callback<js_manager_load_from_hf>)
      .commit();
}

}  // namespace vornek::node::manager_area
