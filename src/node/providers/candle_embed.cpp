/*
 * Exposes the embedding provider to JavaScript. An asynchronous member first reads its receiver
 * and arguments in the callback, then hands a coroutine to the runtime, which awaits the provider
 * and yields the value or the error. The coroutines that work on an existing provider take the
 * shared pointer by value, so the provider stays alive across a suspension even if the JavaScript
 * instance goes away. The two getters answer directly, without a coroutine.
 */
#include "node/providers/candle_embed.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/try.hpp"
#include "llm/torch_engine/candle_embed_provider.hpp"
#include "napi/async_factory.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/model_lifecycle.hpp"
#include "node/types/cloud_embeddings.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {
namespace candle_embed_members {
namespace {

using llm::torch_engine::CandleEmbedOptions;
using llm::torch_engine::CandleEmbedProvider;
using napi::Result;
using Provider = std::shared_ptr<CandleEmbedProvider>;
using NewCandleEmbedProvider = napi::FactoryProduct<JsCandleEmbedProvider>;

// Undefined or null gives the default options, so `create` can be called without an argument. In
// an object the keys are read in the order below, and the first one that fails to convert ends the
// read.
Result<CandleEmbedOptions> read_embed_options(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  CandleEmbedOptions options;
  if (*none) return options;
  napi::FieldReader read(env, value, "JsCandleEmbedOptions");
  VORNEK_TRY_VALUE(model_id, read.nullable<std::string>("modelId"));
  VORNEK_TRY_VALUE(device, read.nullable<std::string>("device"));
  VORNEK_TRY_VALUE(revision, read.nullable<std::string>("revision"));
  VORNEK_TRY_VALUE(cache_dir, read.nullable<std::string>("cacheDir"));
  options.model_id = std::move(*model_id);
  options.device = std::move(*device);
  options.revision = std::move(*revision);
  options.cache_dir = std::move(*cache_dir);
  return options;
}

// May still be running after the callback has returned, so it owns the options and the receiver
// instead of borrowing them. On success the receiver travels on inside the product, next to the
// method name.
runtime::Awaitable<Result<NewCandleEmbedProvider>> create_body(CandleEmbedOptions options,
                                                               napi::JsRef receiver) {
  auto creating =
      CandleEmbedProvider::create(std::move(options), llm::torch_engine::default_embed_services());
  auto made = co_await std::move(creating);
  if (!made) {
    // Only the message text is kept here, under GenericFailure; `load` and `embed` hand their
    // whole error to `llm_error_to_napi` instead.
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, made.error().message()));
  }
  co_return NewCandleEmbedProvider{JsCandleEmbedProvider{std::move(*made)}, std::move(receiver),
                                   "create"};
}

// The options are converted before the coroutine is made, so a bad option ends the call before any
// model work starts.
Result<napi_value> js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info_for_async_factory<1>(env, info));
  VORNEK_TRY_VALUE(options, read_embed_options(env, call->args[0]));
  return napi::execute_future<NewCandleEmbedProvider>(
      env, create_body(std::move(*options), std::move(call->kept_this)));
}

runtime::Awaitable<Result<napi::Undefined>> load_body(Provider provider) {
  auto loading = provider->load();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(errors::llm_error_to_napi(loaded.error()));
  co_return napi::Undefined{};
}

runtime::Awaitable<Result<napi::Undefined>> unload_body(Provider provider) {
  // The outcome is discarded, so the body goes on to return undefined whatever the provider
  // reports.
  auto unloading = provider->unload();
  (void)co_await std::move(unloading);
  co_return napi::Undefined{};
}

runtime::Awaitable<Result<bool>> is_loaded_body(Provider provider) {
  auto asking = provider->is_loaded();
  co_return co_await std::move(asking);
}

using Vectors = std::vector<std::vector<double>>;

// The texts are owned by the coroutine, since the callback that converted them may be gone when
// the provider reads them. Of the response only the vectors go back, widened to double elements.
runtime::Awaitable<Result<Vectors>> embed_body(Provider provider, std::vector<std::string> texts) {
  auto embedding = provider->embed(std::move(texts));
  auto response = co_await std::move(embedding);
  if (!response) co_return std::unexpected(errors::llm_error_to_napi(response.error()));
  co_return types::widen_embedding_vectors(response->embeddings);
}

Result<napi_value> js_embed(napi_env env, napi_callback_info info) {
  // The extra parentheses are for the preprocessor, which does not treat angle brackets as
  // grouping and would split the macro's arguments at the template's comma.
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsCandleEmbedProvider, 1>(env, info)));
  VORNEK_TRY_VALUE(texts, napi::from_napi<std::vector<std::string>>(env, member->call.args[0]));
  return napi::execute_future<Vectors>(env, embed_body(member->self->provider, std::move(*texts)),
                                       std::move(member->keep));
}

Result<napi_value> js_model_id(napi_env env, const JsCandleEmbedProvider& self) {
  return napi::to_napi(env, self.provider->model_id());
}

Result<napi_value> js_dimensions(napi_env env, const JsCandleEmbedProvider& self) {
  // Narrowed to unsigned 32 bits: a width of 384 passes unchanged, but one of 2^32 or more would
  // wrap.
  return napi::to_napi(env, static_cast<std::uint32_t>(self.provider->dimensions()));
}

}  // namespace
}  // namespace candle_embed_members

// Members stand in ascending byte order of their JavaScript names, static ones and getters among
// the methods. The block does not ask for sorting at commit, so a new member has to be put in its
// place by hand.
void register_candle_embed_class() {
  using namespace candle_embed_members;
  using napi::js_callback;
  using types::member_callback;
  using T = JsCandleEmbedProvider;
  napi::declare_class(napi::class_id_of<T>(), T::kJsName);
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .static_method("create", js_callback<js_create>)
      .getter("dimensions", member_callback<T, js_dimensions>)
      .method("embed", js_callback<js_embed>)
      .method("isLoaded", js_callback<lifecycle_member<bool, &T::provider, is_loaded_body>>)
      .method("load", js_callback<lifecycle_member<napi::Undefined, &T::provider, load_body>>)
      .getter("modelId", member_callback<T, js_model_id>)
      .method("unload", js_callback<lifecycle_member<napi::Undefined, &T::provider, unload_body>>)
      .commit();
}

}  // namespace vornek::node::providers
