#pragma once
// Typed JavaScript error classes, made by a class factory and kept per environment.
//
// A class reference is only valid in the environment that made it, so each environment keeps
// its own classes (EnvState::error_classes) and errors are always materialised with the classes
// of the environment that converts them.

#include <optional>
#include <string_view>
#include <vector>

#include "napi/error.hpp"

namespace vornek::napi {

//! The class factory used when globalThis.__vornekErrorClassFactory is not a function.
inline constexpr std::string_view kBuiltinErrorClassFactory =
    "(function(parent, name){return class extends parent{constructor(message,props){super(message);"
    "this.name=name;if(props)Object.assign(this,props);}};})";

//! Makes the class `name` extending `parent` (or globalThis.Error) and records it.
Result<void> register_error_class(napi_env env, std::string_view name,
                                  std::optional<std::string_view> parent);
//! Sets the recorded class `name` on `exports`.
Result<void> export_class_to(napi_env env, napi_value exports, std::string_view name);
//! new Class(message, props) for a recorded class; props is undefined when there are none.
Result<napi_value> materialize_error_instance(napi_env env, std::string_view name,
                                              std::string_view message,
                                              const std::vector<ErrorField>& properties);
Result<napi_value> field_to_napi_value(napi_env env, const ErrorFieldValue& value);

}  // namespace vornek::napi
