#pragma once
// `CandleEmbedProvider`: BERT sentence embeddings on the tensor-library engine, in JavaScript.
// Instances come only from the asynchronous `create`, which loads the model before it resolves;
// `load`, `unload`, `isLoaded` and `embed` go through the provider's model interfaces, whose
// failures are provider errors of "candle-embed".

#include <memory>
#include <string_view>
#include <utility>

#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::llm::torch_engine {
class CandleEmbedProvider;
}  // namespace vornek::llm::torch_engine

namespace vornek::node::providers {

struct JsCandleEmbedProvider {
  static constexpr std::string_view kJsName = "CandleEmbedProvider";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::candle_embed::JsCandleEmbedProvider";
  std::shared_ptr<llm::torch_engine::CandleEmbedProvider> provider;
};

//! The declaration, then the member block.
void register_candle_embed_class();

}  // namespace vornek::node::providers

namespace vornek::napi {

template <>
struct ToNapiValue<node::providers::JsCandleEmbedProvider> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::providers::JsCandleEmbedProvider value) {
    return instance_from_native(env, std::move(value));
  }
};

}  // namespace vornek::napi
