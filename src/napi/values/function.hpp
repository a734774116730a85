#pragma once
// A JavaScript function seen from native code (valid in the current handle scope).

#include <span>
#include <string>
#include <string_view>

#include "napi/values/primitives.hpp"

namespace vornek::napi {

//! Runs the JavaScript `source` in the environment's global scope (JavaScript thread), its value
//! in `result`: the status of making the source's string or of running it (an exception it threw
//! stays pending).
napi_status run_source(napi_env env, std::string_view source, napi_value* result);
//! run_source's value for code this library writes, or null when it could not run or threw
//! (what it threw is cleared): the caller then takes its other way.
napi_value run_source_or_null(napi_env env, std::string_view source);
//! The function made by `make(env, key)` for `key`, made once per environment and kept (JavaScript
//! thread); null, and not tried again, when it could not be made.
napi_value function_made_once(napi_env env, const void* key, napi_value (*make)(napi_env, const void*));

class Function {
 public:
  Function(napi_env env, napi_value value) : env_(env), value_(value) {}

  napi_env env() const { return env_; }
  napi_value value() const { return value_; }

  //! The function's `name` property.
  Result<std::string> name() const;
  //! Calls the function with `this` = undefined; a throw becomes a binding error that keeps the
  //! thrown value.
  Result<napi_value> call(std::span<const napi_value> args) const;
  template <class R>
  Result<R> call_as(std::span<const napi_value> args) const {
    auto result = call(args);
    if (!result) return std::unexpected(std::move(result.error()));
    return from_napi<R>(env_, *result);
  }
  //! fn.bind(receiver).
  Result<Function> bind(napi_value receiver) const;

 private:
  napi_env env_;
  napi_value value_;
};

template <>
struct FromNapiValue<Function> {
  static Result<Function> from_napi_value(napi_env env, napi_value value);
};

}  // namespace vornek::napi
