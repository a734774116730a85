/*
 * Reads a JavaScript retry stack into native scopes and answers which settings apply.
 * resolveRetryStack reads the stack, then the call's own settings, lets the native stack choose,
 * and writes the chosen config back as a new object. Both exports go through js_callback, which
 * adapts the Result-returning functions to plain Node-API callbacks.
 */
#include "node/types/retry_stack.hpp"

#include <memory>

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"
#include "node/types/retry_config.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

// One scope of the stack: a present key, null included, must hold a settings object.
Result<llm::SharedRetryConfig> read_scope(const napi::FieldReader& read, std::string_view key) {
  VORNEK_TRY_VALUE(config, read.optional_with<llm::RetryConfig>(key, read_retry_config_object));
  // An absent key becomes a null pointer, which is how the native stack sees an empty scope.
  if (!*config) return llm::SharedRetryConfig();
  return std::make_shared<const llm::RetryConfig>(**config);
}

Result<napi_value> new_retry_stack(napi_env env, napi_callback_info /*info*/) {
  VORNEK_TRY_VALUE(object, napi::Object::with_properties(env, {}));
  return object->value();
}

Result<napi_value> resolve_retry_stack(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(stack, read_retry_stack(env, call->args[0]));
  // Unlike a scope key, this argument may be null: it goes through the step reader, which takes
  // null as no settings.
  VORNEK_TRY_VALUE(call_config, read_step_retry_config(env, call->args[1]));
  llm::SharedRetryConfig call_level;
  if (*call_config) call_level = std::make_shared<const llm::RetryConfig>(**call_config);
  llm::SharedRetryConfig chosen = stack->resolve(std::move(call_level));
  // The result is dereferenced directly, so resolve must give a config even when no level has one.
  return retry_config_to_js(env, *chosen);
}

}  // namespace

Result<llm::RetryStack> read_retry_stack(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsRetryStack");
  llm::RetryStack stack;
  VORNEK_TRY_ASSIGN(stack.provider, read_scope(read, "provider"));
  VORNEK_TRY_ASSIGN(stack.pipeline, read_scope(read, "pipeline"));
  VORNEK_TRY_ASSIGN(stack.workflow, read_scope(read, "workflow"));
  VORNEK_TRY_ASSIGN(stack.step, read_scope(read, "step"));
  return stack;
}

napi_value js_new_retry_stack(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<new_retry_stack>(env, info);
}

napi_value js_resolve_retry_stack(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<resolve_retry_stack>(env, info);
}

}  // namespace vornek::node::types
