#pragma once
// `OpenAiEmbeddingModel` and `OpenAiCompatEmbeddingModel`: classes that each hold one cloud
// embedding model, with `embed` (texts to an array of vectors) and the `modelId` and
// `dimensions` getters. Neither can be built with `new`: `OpenAiEmbeddingModel.create` makes
// the one, the static `embeddingModel` of the Cohere, Together and Fireworks provider classes
// the other.

#include <memory>
#include <string_view>

#include "napi/error.hpp"

namespace vornek::llm {
class OpenAiEmbeddingModel;
}

namespace vornek::node::providers {

namespace embedding_models {

//! The native value of a JavaScript `OpenAiEmbeddingModel`.
struct JsOpenAiEmbeddingModel {
  static constexpr std::string_view kJsName = "OpenAiEmbeddingModel";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::embedding_models::JsOpenAiEmbeddingModel";
  std::shared_ptr<llm::OpenAiEmbeddingModel> model;
};

}  // namespace embedding_models

//! The static `embeddingModel(options)` of `CohereProvider`, `TogetherProvider` and
//! `FireworksProvider`: a new `OpenAiCompatEmbeddingModel` for that vendor. The receiver plays
//! no part, so a detached call works.
napi::Result<napi_value> provider_embedding_model_cohere(napi_env env, napi_callback_info info);
napi::Result<napi_value> provider_embedding_model_together(napi_env env, napi_callback_info info);
napi::Result<napi_value> provider_embedding_model_fireworks(napi_env env, napi_callback_info info);

//! Declares and commits `OpenAiEmbeddingModel`, then `OpenAiCompatEmbeddingModel`.
void register_embedding_model_classes();

}  // namespace vornek::node::providers
