/*
 * Exposes the Langfuse exporter's settings as a JavaScript class and a function that starts the
 * exporter with them. The constructor converts its arguments, fills in defaults and stores a
 * native settings value in the instance; the getters read that value back. initLangfuse copies the
 * stored settings into the telemetry layer's own configuration type and passes them on with the
 * current runtime. After that copy, the exporter's configuration no longer depends on the
 * JavaScript object.
 */
#include "node/telemetry/langfuse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/napi_api.hpp"
#include "napi/object_wrap.hpp"
#include "napi/runtime_slot.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::node::telemetry_area {

// Unwraps the instance and copies its settings one by one, as the class and the exporter use
// different types. A setting added to both needs a line here too, or it stays at the exporter's
// default. A value that cannot be unwrapped returns the unwrap error.
napi::Result<telemetry::LangfuseConfig> langfuse_config_argument(napi_env env, napi_value value) {
  auto config = napi::unwrap<JsLangfuseConfig>(env, value);
  if (!config) return std::unexpected(std::move(config.error()));
  const JsLangfuseConfig& js = **config;
  telemetry::LangfuseConfig copy;
  copy.public_key = js.public_key;
  copy.secret_key = js.secret_key;
  copy.host = js.host;
  copy.batch_size = js.batch_size;
  copy.flush_interval_ms = js.flush_interval_ms;
  return copy;
}

// Named rather than anonymous: the surface is a unity build and these names are common.
namespace langfuse_js {

using napi::Result;

// new LangfuseConfig(publicKey, secretKey, host?, batchSize?, flushIntervalMs?); undefined and
// null select the defaults of the three optional arguments.
Result<napi_value> langfuse_config_constructor(napi_env env, napi_callback_info info) {
  // An instance made by native code gets its value from that code, so no arguments are read here.
  if (napi::constructing_from_native()) return nullptr;
  auto call = napi::read_constructor_call<JsLangfuseConfig, 5>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // Arguments are converted in order and the first failure is returned. Nothing is attached to
  // `this` until all five have been read.
  auto public_key = napi::from_napi<std::string>(env, call->args[0]);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  auto secret_key = napi::from_napi<std::string>(env, call->args[1]);
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  // Two layers: the outer result says whether the conversion worked, the inner optional whether a
  // value was given. This test looks at the outer one only, so an absent host is no error.
  auto host = napi::from_napi<std::optional<std::string>>(env, call->args[2]);
  if (!host) return std::unexpected(std::move(host.error()));
  auto batch_size = napi::from_napi<std::optional<std::uint32_t>>(env, call->args[3]);
  if (!batch_size) return std::unexpected(std::move(batch_size.error()));
  auto interval = napi::from_napi<std::optional<std::uint32_t>>(env, call->args[4]);
  if (!interval) return std::unexpected(std::move(interval.error()));
  JsLangfuseConfig config;
  config.public_key = std::move(*public_key);
  config.secret_key = common::SecretString(std::move(*secret_key));
  // An absent host stays absent here and in the copy given to the exporter; no default is filled
  // in at this point.
  config.host = std::move(*host);
  // The defaults replace absent values only. Passing 0 for the batch size and leaving out the
  // interval stores 0 and 5000, not 100 and 5000.
  config.batch_size = batch_size->value_or(100);
  config.flush_interval_ms = interval->value_or(5000);
  auto wrapped = napi::wrap_constructed(env, call->this_value, std::move(config));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

// A getter of the instance's settings.
template <auto Read>
Result<napi_value> langfuse_getter(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // Fails when the getter is called on something that is not a LangfuseConfig, so Read is only
  // given a real instance.
  auto self = napi::unwrap_this<JsLangfuseConfig>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  return Read(env, **self);
}

// Clamps to the largest 32-bit value: 4294967296 becomes 4294967295, where a plain cast would wrap
// it to 0. The comparison is made in 64 bits, before narrowing.
std::uint32_t saturated_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

Result<napi_value> read_batch_size(napi_env env, const JsLangfuseConfig& self) {
  return napi::to_napi(env, saturated_u32(self.batch_size));
}
Result<napi_value> read_flush_interval(napi_env env, const JsLangfuseConfig& self) {
  return napi::to_napi(env, saturated_u32(self.flush_interval_ms));
}
Result<napi_value> read_host(napi_env env, const JsLangfuseConfig& self) {
  return napi::to_napi(env, self.host);
}
Result<napi_value> read_public_key(napi_env env, const JsLangfuseConfig& self) {
  return napi::to_napi(env, self.public_key);
}
// Returns the key's plain text to JavaScript, exactly as the constructor received it; expose() is
// the explicit step out of the SecretString wrapper.
Result<napi_value> read_secret_key(napi_env env, const JsLangfuseConfig& self) {
  return napi::to_napi(env, self.secret_key.expose());
}

// initLangfuse(config): starts the exporter with a copy of the settings.
Result<napi_value> init_langfuse_js(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto config = langfuse_config_argument(env, call->args[0]);
  if (!config) return std::unexpected(std::move(config.error()));
  // The copy is moved into the exporter along with the runtime current on this call. If the start
  // fails, its message is thrown with status GenericFailure.
  auto started = telemetry::init_langfuse(std::move(*config), napi::current_runtime());
  if (!started)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, started.error().message()));
  // Success carries no value, so JavaScript receives undefined.
  return napi::get_undefined(env);
}

}  // namespace langfuse_js

void register_langfuse() {
  using namespace langfuse_js;
  constexpr auto id = napi::class_id_of<JsLangfuseConfig>();
  napi::declare_class(id, JsLangfuseConfig::kJsName);
  // Registered between the class declaration and its members, which fixes its place among the
  // exports. The function object is created inside the callback, where an environment is
  // available.
  napi::register_module_export(
      std::nullopt, "initLangfuse", [](napi_env env) -> Result<napi_value> {
        napi_value function = nullptr;
        napi_status status = napi::sys::napi_create_function(env, "initLangfuse", NAPI_AUTO_LENGTH,
                                                             napi::js_callback<init_langfuse_js>,
                                                             nullptr, &function);
        // Node-API reports failure through the status alone, so it is checked before the function
        // handle is used.
        if (status != napi_ok)
          return std::unexpected(
              napi::napi_failure(status, "Failed to register function `init_langfuse`"));
        return function;
      });
  napi::ClassBlock(id, JsLangfuseConfig::kJsName)
      .getter("batchSize", napi::js_callback<langfuse_getter<read_batch_size>>)
      .constructor(napi::js_callback<langfuse_config_constructor>)
      .getter("flushIntervalMs", napi::js_callback<langfuse_getter<read_flush_interval>>)
      .getter("host", napi::js_callback<langfuse_getter<read_host>>)
      .getter("publicKey", napi::js_callback<langfuse_getter<read_public_key>>)
      .getter("secretKey", napi::js_callback<langfuse_getter<read_secret_key>>)
      .commit();
}

}  // namespace vornek::node::telemetry_area
