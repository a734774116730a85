/*
 * Gives `VcModel` its `rvc` factory, which builds a new back-end from the options and stores it
 * behind the general voice-conversion handle.
 */
#include "node/vc/model.hpp"

#include <utility>

#include "audio/vc/rvc_backend.hpp"
#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"

namespace vornek::node::vc {

namespace {

napi::Result<napi_value> js_vc_model_rvc(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  // Bad options, such as a NaN `retrievalBlend`, fail here, before an instance exists.
  VORNEK_TRY_VALUE(backend, build_rvc_backend(env, call->args[0]));
  return napi::checked_factory_instance(
      *call, JsVcModel{std::string(kRvcModelId), VcBackendHandle(std::move(*backend))}, "rvc");
}

}  // namespace

void declare_vc_model_class() {
  napi::declare_class<JsVcModel>();
}

void register_vc_model_members() {
  register_vc_members<JsVcModel>("rvc", napi::js_callback<js_vc_model_rvc>);
}

}  // namespace vornek::node::vc
