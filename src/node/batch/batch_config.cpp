#include "node/batch/batch_config.hpp"

#include <utility>

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"
#include "node/types/members.hpp"

namespace vornek::node::batch {

// Named rather than anonymous: the surface is a unity build and these names are common.
namespace batch_config_js {

using napi::Result;

// new BatchConfig(concurrency)
Result<napi_value> batch_config_constructor(napi_env env, napi_callback_info info) {
  // The static factory builds its value itself and wraps it after construction.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, napi::read_constructor_call<JsBatchConfig, 1>(env, info));
  VORNEK_TRY_VALUE(concurrency, napi::from_napi<std::uint32_t>(env, call->args[0]));
  VORNEK_TRY_VALUE(wrapped,
                   napi::wrap_constructed(env, call->this_value, JsBatchConfig{*concurrency}));
  return nullptr;
}

// BatchConfig.unlimited(): made from the class it was called on, so a subclass gets its own.
Result<napi_value> batch_config_unlimited(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  return napi::factory_instance(*call, JsBatchConfig{0});
}

Result<napi_value> read_concurrency(napi_env env, const JsBatchConfig& self) {
  return napi::to_napi(env, self.concurrency);
}

}  // namespace batch_config_js

void declare_batch_config() {
  napi::declare_class(napi::class_id_of<JsBatchConfig>(), JsBatchConfig::kJsName);
}

void commit_batch_config_members() {
  using namespace batch_config_js;
  napi::ClassBlock(napi::class_id_of<JsBatchConfig>(), JsBatchConfig::kJsName)
      .getter("concurrency", types::member_callback<JsBatchConfig, read_concurrency>)
      .constructor(napi::js_callback<batch_config_constructor>)
      .static_method("unlimited", napi::js_callback<batch_config_unlimited>)
      .commit();
}

}  // namespace vornek::node::batch
