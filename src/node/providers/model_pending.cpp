// Members not built yet: each throws until its file defines it.
#include "napi/error.hpp"
#include "node/providers/model_members.hpp"

namespace vornek::node::providers {
namespace {

// Builds the one error that the members below return. It touches neither the environment nor the
// arguments, so a call fails the same way whatever it is given.
napi::Result<napi_value> model_member_pending() {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not built yet"));
}

}  // namespace

// Construction, identity, calls, lifecycle and decorators.
napi::Result<napi_value> model_constructor(napi_env, napi_callback_info) { return model_member_pending(); }
// The parameters stay unnamed because nothing reads them, but the signature has to match
// ModelMember for the function to be usable as a member callback.
napi::Result<napi_value> model_model_id(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_complete(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_complete_with_options(napi_env, napi_callback_info) { return model_member_pending(); }
// The error is returned directly from the callback and no promise is created, so a caller sees the
// failure at the call itself and not as a later rejection.
napi::Result<napi_value> model_stream(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_stream_with_options(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_load(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_unload(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_is_loaded(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_memory_bytes(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_with_cache(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_with_retry(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_with_fallback(napi_env, napi_callback_info) { return model_member_pending(); }

}  // namespace vornek::node::providers
