#include "node/version.hpp"

#include "napi/callback.hpp"
#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::node {
namespace {

napi::Result<napi_value> js_version(napi_env env, napi_callback_info) {
  return napi::to_napi(env, std::string(kVersion));
}

}  // namespace

void register_version_export() {
  napi::register_function_export("version", napi::js_callback<js_version>);
}

}  // namespace vornek::node
