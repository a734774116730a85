#pragma once
// `EmbedProvider` and `TractEmbedModel`: ONNX sentence embeddings in JavaScript, two classes over
// one native provider. Their synchronous `create` returns only once the model's files are in the
// cache and loaded, blocking the JavaScript thread meanwhile (a promise would change what
// callers get); `embed` runs the model on the blocking pool. `EmbedProvider.embed` resolves with
// the vectors, `TractEmbedModel.embed` with {embeddings, model}. Every failure is a plain Error
// of status GenericFailure carrying the provider error's text.
//
// The static `EmbeddingModel.embed` builds the same provider and hands it out as an
// `EmbeddingModel`.

#include <memory>
#include <string_view>
#include <utility>

#include "napi/object_wrap.hpp"

namespace vornek::llm::onnx_embed {
class TractEmbedProvider;
}  // namespace vornek::llm::onnx_embed

namespace vornek::node::providers {

struct JsEmbedProvider {
  static constexpr std::string_view kJsName = "EmbedProvider";
  static constexpr std::string_view kNativePath = "vornek_node::providers::embed::JsEmbedProvider";
  std::shared_ptr<const llm::onnx_embed::TractEmbedProvider> provider;
};

struct JsTractEmbedModel {
  static constexpr std::string_view kJsName = "TractEmbedModel";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::tract::JsTractEmbedModel";
  std::shared_ptr<const llm::onnx_embed::TractEmbedProvider> provider;
};

//! `EmbedProvider`'s declaration, then its member block.
void register_embed_provider_class();
//! `TractEmbedModel`'s declaration, then its member block.
void register_tract_embed_model_class();
//! The second member block of `EmbeddingModel`: its static `embed`.
void register_local_embedding_factory();

}  // namespace vornek::node::providers
