/*
 * Exports the back-end names as an enumeration object, built from the same name table that
 * `StringEnum` uses for reading and writing them.
 */
#include "node/manager/backend_hint.hpp"

#include "manager/backend_kind.hpp"
#include "napi/module_register.hpp"
#include "napi/values/string_enum.hpp"

namespace vornek::node::manager_area {

void register_backend_hint_export() {
  napi::register_module_export(std::nullopt, "JsBackendHint", [](napi_env env) {
    return napi::enumeration_object(env, vornek::manager::kBackendKindNames);
  });
}

}  // namespace vornek::node::manager_area
