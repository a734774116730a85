#pragma once
// The module's typed JavaScript error classes: one table of (class, parent), parents first,
// rooted at VornekError (which extends Error).

#include <array>
#include <optional>
#include <string_view>

#include "napi/error.hpp"

namespace vornek::node::errors {

struct ErrorClassRow {
  std::string_view name;
  std::optional<std::string_view> parent;  //!< nullopt: extends globalThis.Error
};

extern const std::array<ErrorClassRow, 103> kErrorClasses;

//! The module-initialisation hook: makes every class of the table and sets it on `exports`.
napi::Result<napi_value> register_error_classes(napi_env env, napi_value exports);

//! Installs the hook at load time.
void register_error_class_hook();

}  // namespace vornek::node::errors
