#pragma once
// A static factory makes its instance through `this`, so that a JavaScript subclass gets one of
// its own. Called with the constructor of another native class as `this`, it would wrap its
// native value into an instance of that class: refused here.

#include <cstddef>
#include <string_view>
#include <utility>

#include "napi/error.hpp"
#include "napi/object_wrap.hpp"

namespace vornek::napi {

//! Passes when `receiver` is not a function (making the instance fails later, naming the
//! factory) or is `js_name`'s class or a JavaScript subclass of it; otherwise fails with
//! "Failed to initialize class `{js_name}`" (InvalidArg).
Result<void> check_factory_receiver(napi_env env, napi_value receiver, std::string_view js_name);

//! A static factory's instance of T, made through the class it was called on once
//! check_factory_receiver has passed; `factory` names it in the instance's failures.
template <JsClass T, std::size_t N>
Result<napi_value> checked_factory_instance(CallInfo<N>& call, T value, std::string_view factory) {
  auto fits = check_factory_receiver(call.env, call.this_value, T::kJsName);
  if (!fits) return std::unexpected(std::move(fits.error()));
  return factory_instance(call, std::move(value), factory);
}

}  // namespace vornek::napi
