#pragma once
// Which back-end class a JavaScript value belongs to, asked of the class itself (`instanceof`
// against the constructor registered on this thread) rather than of the wrapped value: a member
// that accepts several back-end classes tries them in turn and must not read another class's
// native value.

#include <string_view>

#include "napi/error.hpp"

namespace vornek::node::types {

//! Passes when `value` is an instance of the class registered as `js_name` (or of a JavaScript
//! subclass of it). Fails with "Failed to get constructor of class `{native_name}`"
//! (InvalidArg) when the class is not registered on this thread, "Failed to get constructor
//! reference of class `{native_name}`" or "Failed to get external value of class
//! `{native_name}`" (the host's status) when asking fails, and "Value is not instanceof class
//! `{native_name}`" (InvalidArg) for any other value. Does not unwrap.
napi::Result<void> check_backend_instance(napi_env env, napi_value value, std::string_view js_name,
                                          std::string_view native_name);

}  // namespace vornek::node::types
