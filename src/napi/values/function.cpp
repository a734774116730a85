/*
 * Runs script source, makes JavaScript functions once per environment, and wraps JavaScript
 * functions for native callers. Failed statuses become Error values, and Function::call also turns
 * a thrown JavaScript value into one.
 */
#include "napi/values/function.hpp"

#include "common/fatal.hpp"
#include "napi/env_state.hpp"
#include "napi/guarded_call.hpp"

namespace vornek::napi {

// A script that throws leaves its exception pending, and the caller has to clear or pass it on.
napi_status run_source(napi_env env, std::string_view source, napi_value* result) {
  napi_value text = nullptr;
  napi_status status = sys::napi_create_string_utf8(env, source.data(), source.size(), &text);
  if (status != napi_ok) return status;
  return sys::napi_run_script(env, text, result);
}

napi_value run_source_or_null(napi_env env, std::string_view source) {
  napi_value result = nullptr;
  if (run_source(env, source, &result) != napi_ok) {
    // A pending exception would make later Node-API calls fail, so it is dropped along with the
    // result.
    clear_pending_exception(env);
    return nullptr;
  }
  return result;
}

napi_value function_made_once(napi_env env, const void* key,
                              napi_value (*make)(napi_env, const void*)) {
  std::shared_ptr<EnvState> state = env_state(env);
  // The null entry goes in before `make` runs. A nested request for the same key then finds it and
  // gets null instead of recursing.
  auto [found, inserted] = state->js_converters.try_emplace(key, nullptr);
  napi_value made = nullptr;
  if (!inserted) {
    if (found->second == nullptr || sys::napi_get_reference_value(env, found->second, &made) != napi_ok)
      return nullptr;
    return made;
  }
  made = make(env, key);
  // Making it runs JavaScript, which may make another one first: `found` may be stale by now.
  napi_ref& slot = state->js_converters[key];
  if (made == nullptr || sys::napi_create_reference(env, made, 1, &slot) != napi_ok) {
    // The entry stays null, so a failure is remembered: later requests for this key return null
    // without calling `make` again.
    slot = nullptr;
    return nullptr;
  }
  return made;
}

Result<std::string> Function::name() const {
  napi_value name;
  napi_status status = sys::napi_get_named_property(env_, value_, "name", &name);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Get function name failed"));
  return from_napi<std::string>(env_, name);
}

Result<napi_value> Function::call(std::span<const napi_value> args) const {
  napi_value receiver;
  // The function is called with undefined as its `this`; use bind first when it needs a receiver.
  napi_status status = sys::napi_get_undefined(env_, &receiver);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Get undefined value failed"));
  napi_value result;
  status = sys::napi_call_function(env_, receiver, value_, args.size(), args.data(), &result);
  // The exception is taken off the environment before it is converted, so Node-API calls work
  // again and the caller decides what to do with the error.
  if (status == napi_pending_exception) {
    napi_value thrown;
    if (sys::napi_get_and_clear_last_exception(env_, &thrown) != napi_ok) {
      fatal("assertion failed: napi_get_and_clear_last_exception after a throwing call");
    }
    return std::unexpected(Error::from_js_value(env_, thrown));
  }
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Call Function failed"));
  return result;
}

Result<Function> Function::bind(napi_value receiver) const {
  napi_value bind_fn;
  napi_status status = sys::napi_get_named_property(env_, value_, "bind", &bind_fn);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Get bind function failed"));
  napi_value bound;
  // Equivalent to value_.bind(receiver): the function itself is `this` and the receiver is the
  // only argument. The result is a new function, and this one is unchanged.
  status = sys::napi_call_function(env_, value_, bind_fn, 1, &receiver, &bound);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Bind function failed"));
  return Function(env_, bound);
}

Result<Function> FromNapiValue<Function>::from_napi_value(napi_env env, napi_value value) {
  // Checked up front so that a non-function is rejected here, not at its first call.
  if (auto valid = validate_type(env, value, ValueType::Function); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return Function(env, value);
}

}  // namespace vornek::napi
