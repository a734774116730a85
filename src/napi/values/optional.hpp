#pragma once
// Optional values outside plain objects (arguments and results).
//
//   auto timeout = napi::from_napi<std::optional<double>>(env, call->args[1]);
//   return napi::to_napi(env, std::optional<double>(cost));   // none -> null
//
// From JavaScript: undefined and null are none; anything else goes to T's converter, whose
// error passes unchanged ("Failed to convert napi value into rust type `Option<T>`" when the
// value's type cannot be read). To JavaScript: none is null ("Failed to convert rust type
// `Option<T>` into napi value"). Inside plain objects FieldReader's rules hold instead.

#include <optional>

#include "napi/values/object.hpp"

namespace vornek::napi {

//! Whether `value` is undefined or null; "Failed to convert napi value into rust type
//! `Option<T>`" when its type cannot be read.
Result<bool> is_nullish(napi_env env, napi_value value);

template <class T>
struct FromNapiValue<std::optional<T>> {
  static Result<std::optional<T>> from_napi_value(napi_env env, napi_value value) {
    auto none = is_nullish(env, value);
    if (!none) return std::unexpected(std::move(none.error()));
    if (*none) return std::optional<T>();
    auto inner = from_napi<T>(env, value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct ToNapiValue<std::optional<T>> {
  static Result<napi_value> to_napi_value(napi_env env, std::optional<T> value) {
    if (!value) return Object::get_null(env);
    return to_napi(env, std::move(*value));
  }
};

}  // namespace vornek::napi
