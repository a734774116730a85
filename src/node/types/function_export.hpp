#pragma once
// Function exports whose creation failure names the native function ("Failed to register
// function `estimate_tokens`") rather than the JavaScript name.

#include <fmt/format.h>

#include <string_view>

#include "napi/module_register.hpp"

namespace vornek::node::types {

//! Registers the exported function `js_name` (a string literal, as `native_name`).
inline void export_function_named(std::string_view js_name, std::string_view native_name,
                                  napi_callback callback) {
  napi::register_module_export(
      std::nullopt, js_name,
      [js_name, native_name, callback](napi_env env) -> napi::Result<napi_value> {
        napi_value function = nullptr;
        napi_status status = napi::sys::napi_create_function(env, js_name.data(), js_name.size(),
                                                             callback, nullptr, &function);
        if (status != napi_ok) {
          return std::unexpected(napi::napi_failure(
              status, fmt::format("Failed to register function `{}`", native_name)));
        }
        return function;
      });
}

}  // namespace vornek::node::types
