#include "node/version.hpp"

#include "napi/callback.hpp"
#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::node {
namespace {

napi::Result<napi_value> js_version(napi_env env, napi_callback_info) {
  return napi::to_napi(env, std::string(kVersion));
}

napi::Result<napi_value> create_version(napi_env env) {
  napi_value fn;
  napi_status status = napi::sys::napi_create_function(env, "version", 7, napi::js_callback<js_version>, nullptr, &fn);
  if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "Failed to register function `version`"));
  return fn;
}

}  // namespace

void register_version_export() { napi::register_module_export(std::nullopt, "version", create_version); }

}  // namespace vornek::node
