/*
 * Gives `RvcBackend` its `create` factory, which builds a back-end from the options and keeps it
 * under its concrete type.
 */
#include "node/vc/rvc.hpp"

#include <utility>

#include "audio/vc/rvc_backend.hpp"
#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"

namespace vornek::node::vc {

namespace {

napi::Result<napi_value> js_rvc_backend_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  // Null or undefined options leave the back-end's own defaults in place; each call builds a
  // separate back-end.
  VORNEK_TRY_VALUE(backend, build_rvc_backend(env, call->args[0]));
  return napi::checked_factory_instance(
      *call, JsRvcBackend{std::string(kRvcModelId), std::move(*backend)}, "create");
}

}  // namespace

void declare_rvc_backend_class() {
  napi::declare_class<JsRvcBackend>();
}

void register_rvc_backend_members() {
  register_vc_members<JsRvcBackend>("create", napi::js_callback<js_rvc_backend_create>);
}

}  // namespace vornek::node::vc
