#pragma once
// `MistralRsProvider`: the mistral.rs back-end in JavaScript, made by the synchronous `create`.
// This build has no mistral.rs engine: `load` rejects with the engine's absence, and the
// completion members convert their messages and then reject with the provider error of
// "mistralrs". `Model.mistralrs` puts the same provider into a `Model`, as its completion model
// and its local model. `InferenceChunkStream` is a stream of chunks pulled with next(); no member
// hands one out yet, the test addon makes them. The value classes are in mistralrs_values.hpp.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "llm/mistralrs/mistralrs_error.hpp"
#include "node/providers/mistralrs_values.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm::mistralrs {
class MistralRsProvider;
}  // namespace vornek::llm::mistralrs

namespace vornek::node::providers {

struct JsMistralRsProvider {
  static constexpr std::string_view kJsName = "MistralRsProvider";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::mistralrs::JsMistralRsProvider";
  std::shared_ptr<llm::mistralrs::MistralRsProvider> provider;
};

//! An item of a chunk stream: a chunk, or an error the stream reports without ending.
using InferenceChunkItem = std::expected<JsInferenceChunk, llm::mistralrs::MistralRsError>;

//! What an `InferenceChunkStream` pulls from. next() is never called while an earlier call
//! runs; nullopt is the end.
class InferenceChunkSource {
 public:
  virtual ~InferenceChunkSource() = default;
  virtual runtime::Awaitable<std::optional<InferenceChunkItem>> next() = 0;
};

struct InferenceChunkStreamState;

//! One stream, pulled by one next() at a time: an error item rejects and leaves the stream in
//! place; after its end every next() answers null.
struct JsInferenceChunkStream {
  static constexpr std::string_view kJsName = "InferenceChunkStream";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::mistralrs::JsInferenceChunkStream";
  std::shared_ptr<InferenceChunkStreamState> state;

  static JsInferenceChunkStream over(std::unique_ptr<InferenceChunkSource> source);
};

//! The provider, the value classes and `ChatRole`, in their load order.
void register_mistralrs_classes();
//! The second member block of `Model`: the static `mistralrs`.
void register_model_mistralrs_block();

}  // namespace vornek::node::providers

namespace vornek::napi {

template <>
struct ToNapiValue<node::providers::JsInferenceChunkStream> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::providers::JsInferenceChunkStream value) {
    return instance_from_native(env, std::move(value));
  }
};

}  // namespace vornek::napi
