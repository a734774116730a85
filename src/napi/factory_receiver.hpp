#pragma once
// A static factory makes its instance through `this`, so that a JavaScript subclass gets one of
// its own. Called with the constructor of another native class as `this`, it would wrap its
// native value into an instance of that class: refused here.

#include <string_view>

#include "napi/error.hpp"

namespace vornek::napi {

//! Passes when `receiver` is not a function (making the instance fails later, naming the
//! factory) or is `js_name`'s class or a JavaScript subclass of it; otherwise fails with
//! "Failed to initialize class `{js_name}`" (InvalidArg).
Result<void> check_factory_receiver(napi_env env, napi_value receiver, std::string_view js_name);

}  // namespace vornek::napi
