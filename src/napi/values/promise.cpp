#include "napi/values/promise.hpp"

#include <nlohmann/json.hpp>

#include <memory>

#include "napi/module_register.hpp"

namespace vornek::napi {
namespace {

Result<JsonValue> convert_json(napi_env env, napi_value value) {
  return from_napi<JsonValue>(env, value);
}

Result<std::optional<JsonValue>> convert_opt_json(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = sys::napi_typeof(env, value, &type);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, "Failed to convert napi value into rust type `Option<T>`"));
  }
  if (type == napi_undefined || type == napi_null) return std::optional<JsonValue>();
  auto json = from_napi<JsonValue>(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  return std::optional<JsonValue>(std::move(*json));
}

Result<std::monostate> convert_void(napi_env, napi_value) {
  return std::monostate{};
}

Result<bool> convert_bool(napi_env env, napi_value value) {
  return from_napi<bool>(env, value);
}

}  // namespace

Result<void> PromiseRaw::attach(napi_callback on_then, void* then_data, napi_finalize then_finalize,
                                napi_callback on_catch, void* catch_data,
                                napi_finalize catch_finalize) const {
  napi_value then_fn;
  napi_status status = sys::napi_create_function(env_, "then", 4, on_then, then_data, &then_fn);
  if (status != napi_ok) {
    then_finalize(env_, then_data, nullptr);
    catch_finalize(env_, catch_data, nullptr);
    return std::unexpected(napi_failure(status, "Create then function for PromiseRaw failed"));
  }
  status = sys::napi_add_finalizer(env_, then_fn, then_data, then_finalize, nullptr, nullptr);
  if (status != napi_ok) {
    then_finalize(env_, then_data, nullptr);
    catch_finalize(env_, catch_data, nullptr);
    return std::unexpected(napi_failure(status, "Wrap finalizer for PromiseRaw failed"));
  }
  napi_value catch_fn;
  status = sys::napi_create_function(env_, "catch", 5, on_catch, catch_data, &catch_fn);
  if (status != napi_ok) {
    catch_finalize(env_, catch_data, nullptr);
    return std::unexpected(napi_failure(status, "Create catch function for PromiseRaw failed"));
  }
  status = sys::napi_add_finalizer(env_, catch_fn, catch_data, catch_finalize, nullptr, nullptr);
  if (status != napi_ok) {
    catch_finalize(env_, catch_data, nullptr);
    return std::unexpected(napi_failure(status, "Wrap finalizer for PromiseRaw failed"));
  }

  napi_value method;
  napi_value chained;
  status = sys::napi_get_named_property(env_, promise_, "then", &method);
  if (status == napi_ok)
    status = sys::napi_call_function(env_, promise_, method, 1, &then_fn, &chained);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Call the PromiseRaw::then failed"));
  napi_value ignored;
  status = sys::napi_get_named_property(env_, chained, "catch", &method);
  if (status == napi_ok)
    status = sys::napi_call_function(env_, chained, method, 1, &catch_fn, &ignored);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Call the PromiseRaw::catch failed"));
  return {};
}

Result<PromiseReceiver<JsonValue>> PromiseRaw::then_catch_json() const {
  return then_catch<JsonValue>(convert_json);
}

Result<PromiseReceiver<std::optional<JsonValue>>> PromiseRaw::then_catch_opt_json() const {
  return then_catch<std::optional<JsonValue>>(convert_opt_json);
}

Result<PromiseReceiver<std::monostate>> PromiseRaw::then_catch_void() const {
  return then_catch<std::monostate>(convert_void);
}

Result<PromiseReceiver<bool>> PromiseRaw::then_catch_bool() const {
  return then_catch<bool>(convert_bool);
}

Result<void> PromiseRaw::ignore_rejection() const {
  napi_value catch_method;
  napi_status status = sys::napi_get_named_property(env_, promise_, "catch", &catch_method);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  napi_value handler;
  status = sys::napi_create_function(env_, "catch", 5, noop_callback, nullptr, &handler);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  napi_value ignored;
  status = sys::napi_call_function(env_, promise_, catch_method, 1, &handler, &ignored);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  return {};
}

}  // namespace vornek::napi
