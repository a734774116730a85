#pragma once
// The static `embeddingModel` members of `CohereProvider`, `TogetherProvider` and
// `FireworksProvider`: each makes an embedding model over its vendor's OpenAI-compatible
// embeddings route.

#include "napi/callback.hpp"

namespace vornek::node::providers {

napi::Result<napi_value> provider_embedding_model_cohere(napi_env env, napi_callback_info info);
napi::Result<napi_value> provider_embedding_model_together(napi_env env, napi_callback_info info);
napi::Result<napi_value> provider_embedding_model_fireworks(napi_env env, napi_callback_info info);

}  // namespace vornek::node::providers
