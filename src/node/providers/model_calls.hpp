#pragma once
// The four call members shared by every class whose native value holds a chat provider
// (`Model`, the decorator classes, the cloud provider classes): `complete`,
// `completeWithOptions`, `stream` and `streamWithOptions`. Arguments are converted on the
// JavaScript thread, so their errors are thrown; the body runs on the task runtime and settles
// the promise. A stream's promise settles only after its last chunk callback has run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "events/owned_json.hpp"
#include "llm/content/tool_definition.hpp"
#include "napi/callback.hpp"
#include "napi/object_wrap.hpp"

namespace vornek::llm {
class CompletionModel;
struct ModelRequest;
}  // namespace vornek::llm

namespace vornek::node::providers {

//! The per-call options of the `...WithOptions` members; each unset when absent (undefined).
struct JsModelOptions {
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
  std::optional<double> top_p;
  std::optional<std::string> model;
  std::optional<std::vector<llm::ToolDefinition>> tools;
  std::optional<events::OwnedJson> response_format;
};

//! Reads an options object; a bad key fails with the conversion message followed by
//! " on JsModelOptions.{key}".
napi::Result<JsModelOptions> read_model_options(napi_env env, napi_value value);

//! The request with the options' present fields in place: temperature and top-p narrowed to
//! 32-bit floats, maxTokens to its low 32 bits, tools replacing the list whole.
llm::ModelRequest apply_model_options(JsModelOptions options, llm::ModelRequest request);

enum class ModelCall : std::uint8_t { Complete, CompleteWithOptions, Stream, StreamWithOptions };

//! How a class finds the provider behind `this`: unwraps it (failing with the class's own
//! unwrap message) and returns its provider, null when it has none (a JavaScript subclass of
//! `Model`, whose calls then reject with "subclass must override {member}()").
using ProviderOfThis = napi::Result<std::shared_ptr<llm::CompletionModel>> (*)(napi_env env,
                                                                                napi_value self);

//! The whole member: reads its arguments (1, 2, 2 or 3), keeps `this` and the messages until
//! the call settles, converts messages, callback and options in that order, then spawns the
//! body and returns its promise.
napi::Result<napi_value> model_call_member(napi_env env, napi_callback_info info, ModelCall call,
                                           ProviderOfThis provider_of);

namespace detail {

template <class Field>
struct HeldModelClass;
template <class Self, class Handle>
struct HeldModelClass<Handle Self::*> {
  using type = Self;
};

}  // namespace detail

//! The ProviderOfThis of a class whose native value holds its model in `Field`
//! (`&JsLlamaCppProvider::provider`): a shared pointer to a CompletionModel or to a class derived
//! from it, which a file instantiating this has complete.
template <auto Field>
napi::Result<std::shared_ptr<llm::CompletionModel>> held_model_of_this(napi_env env,
                                                                       napi_value self) {
  using Self = typename detail::HeldModelClass<decltype(Field)>::type;
  auto native = napi::unwrap_this<Self>(env, self);
  if (!native) return std::unexpected(std::move(native.error()));
  return std::shared_ptr<llm::CompletionModel>((*native)->*Field);
}

//! The call member `Call` of such a class.
template <auto Field, ModelCall Call>
napi::Result<napi_value> held_model_call(napi_env env, napi_callback_info info) {
  return model_call_member(env, info, Call, &held_model_of_this<Field>);
}

}  // namespace vornek::node::providers
