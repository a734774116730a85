// Shared readers and call members not built yet: each fails until its own file defines it (then
// this file goes).
#include "napi/error.hpp"
#include "node/providers/cache_settings.hpp"
#include "node/providers/model_calls.hpp"
#include "node/providers/model_list.hpp"

namespace vornek::node::providers {
namespace {

napi::Error seam_pending() { return napi::Error(napi::Status::GenericFailure, "not built yet"); }

}  // namespace

napi::Result<CacheSettings> read_cache_settings(napi_env, napi_value) {
  return std::unexpected(seam_pending());
}
napi::Result<std::vector<const JsModel*>> read_model_list(napi_env, napi_value) {
  return std::unexpected(seam_pending());
}
napi::Result<napi_value> model_call_member(napi_env, napi_callback_info, ModelCall,
                                           ProviderOfThis) {
  return std::unexpected(seam_pending());
}

}  // namespace vornek::node::providers
