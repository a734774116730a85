// Stand-ins until the embedding model classes land.

#include "node/providers/embedding_model_classes.hpp"

namespace vornek::node::providers {

// Fails before reading its arguments, so even a valid call gets this error. The three functions
// keep the ordinary callback signature, which lets them be registered like finished ones.
napi::Result<napi_value> provider_embedding_model_cohere(napi_env, napi_callback_info) {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not built yet"));
}
napi::Result<napi_value> provider_embedding_model_together(napi_env, napi_callback_info) {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not built yet"));
}
napi::Result<napi_value> provider_embedding_model_fireworks(napi_env, napi_callback_info) {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not built yet"));
}

}  // namespace vornek::node::providers
