#include "node/content/custom_store.hpp"

namespace vornek::node::content_area {

napi::Result<napi_value> content_store_custom(napi_env, napi_callback_info) {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not built yet"));
}

}  // namespace vornek::node::content_area
