/*
 * Binds the in-process llama.cpp provider to JavaScript as a class with completion calls, engine
 * lifecycle calls and a model id getter. The static `create` reads its options on the JavaScript
 * thread, then a coroutine builds the native provider and returns it as a factory product for the
 * promise. The other members reach that same provider through the shared pointer in the instance.
 * Registration declares each class before it commits that class's members.
 */
#include "node/providers/llamacpp_provider.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/try.hpp"
#include "llm/llamacpp/cache_model_files.hpp"
#include "llm/llamacpp/llamacpp_provider.hpp"
#include "napi/async_factory.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/llamacpp_values.hpp"
#include "node/providers/model_calls.hpp"
#include "node/providers/model_lifecycle.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {
namespace {

using llm::llamacpp::LlamaCppOptions;
using llm::llamacpp::LlamaCppProvider;
using napi::Result;

using NewLlamaCppProvider = napi::FactoryProduct<JsLlamaCppProvider>;

// The options object of `create`, read in its fields' order; undefined and null are absent,
// for the object as for each field.
Result<LlamaCppOptions> read_llamacpp_options(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  LlamaCppOptions options;
  if (*none) return options;
  napi::FieldReader read(env, value, "JsLlamaCppOptions");
  // Every field is read before the first one is stored, so a field that cannot be converted
  // returns its error here and no half-filled options leave the function.
  VORNEK_TRY_VALUE(model_path, read.nullable<std::string>("modelPath"));
  VORNEK_TRY_VALUE(device, read.nullable<std::string>("device"));
  VORNEK_TRY_VALUE(quantization, read.nullable<std::string>("quantization"));
  VORNEK_TRY_VALUE(context_length, read.nullable<std::uint32_t>("contextLength"));
  VORNEK_TRY_VALUE(gpu_layers, read.nullable<std::uint32_t>("nGpuLayers"));
  VORNEK_TRY_VALUE(cache_dir, read.nullable<std::string>("cacheDir"));
  options.base.model_id = std::move(*model_path);
  options.base.device = std::move(*device);
  options.base.quantization = std::move(*quantization);
  // The target is a plain number and not an optional, so it is overwritten only when a length was
  // given: 4096 stores 4096, while an absent field keeps the default of `LlamaCppOptions`.
  if (auto length = *context_length) options.base.context_length = *length;
  // Assigned as an optional, so an explicit 0 stays distinct from a field that was left out.
  options.n_gpu_layers = *gpu_layers;
  options.base.cache_dir = std::move(*cache_dir);
  return options;
}

// Only the message crosses over: JavaScript sees a generic failure for whatever kind of error the
// back-end returned.
napi::Error llamacpp_error_to_napi(const llm::llamacpp::LlamaCppError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

// Both parameters are taken by value so that they live in the coroutine frame and not in the frame
// of `js_create`, which returns first. The receiver travels on into the product together with the
// member's name.
runtime::Awaitable<Result<NewLlamaCppProvider>> create_body(LlamaCppOptions options,
                                                            napi::JsRef receiver) {
  auto made =
      LlamaCppProvider::from_options(std::move(options), llm::llamacpp::model_cache_files());
  if (!made) co_return std::unexpected(llamacpp_error_to_napi(made.error()));
  co_return NewLlamaCppProvider{JsLlamaCppProvider{std::move(*made)}, std::move(receiver),
                                "create"};
}

// The options must be converted here, as JavaScript values are valid only during the callback; the
// body gets native data and the kept `this`. A failed read returns before any coroutine is made.
Result<napi_value> js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info_for_async_factory<1>(env, info));
  VORNEK_TRY_VALUE(options, read_llamacpp_options(env, call->args[0]));
  return napi::execute_future<NewLlamaCppProvider>(
      env, create_body(std::move(*options), std::move(call->kept_this)));
}

Result<napi_value> js_model_id(napi_env env, const JsLlamaCppProvider& self) {
  return napi::to_napi(env, self.provider->model_id());
}

// Holds its own share of the provider, so the object stays alive across the await even if the
// JavaScript instance is collected meanwhile.
runtime::Awaitable<Result<napi::Undefined>> load_body(std::shared_ptr<LlamaCppProvider> provider) {
  auto loaded = co_await provider->load_engine();
  if (!loaded) co_return std::unexpected(llamacpp_error_to_napi(loaded.error()));
  co_return napi::Undefined{};
}

// Keeps the provider alive in the same way as `load_body`.
runtime::Awaitable<Result<napi::Undefined>> unload_body(
    std::shared_ptr<LlamaCppProvider> provider) {
  // Unloading an engine cannot fail.
  (void)co_await provider->unload();
  co_return napi::Undefined{};
}

void declare_llamacpp_provider_class() {
  napi::declare_class(napi::class_id_of<JsLlamaCppProvider>(), JsLlamaCppProvider::kJsName);
}

void commit_llamacpp_provider_members() {
  using napi::js_callback;
  // `Body` takes the provider, or the in-process model it is, as the bodies shared with `Model`
  // do.
  constexpr auto kProvider = &JsLlamaCppProvider::provider;
  // Members stand in ascending byte order of their names. `modelId` is a getter answered at once
  // from the native provider.
  napi::ClassBlock(napi::class_id_of<JsLlamaCppProvider>(), JsLlamaCppProvider::kJsName)
      .method("complete", js_callback<held_model_call<kProvider, ModelCall::Complete>>)
      .method("completeWithOptions",
              js_callback<held_model_call<kProvider, ModelCall::CompleteWithOptions>>)
      .static_method("create", js_callback<js_create>)
      .method("isLoaded", js_callback<lifecycle_member<bool, kProvider, local_model_is_loaded>>)
      .method("load", js_callback<lifecycle_member<napi::Undefined, kProvider, load_body>>)
      .method(
          "memoryBytes",
          js_callback<
              lifecycle_member<std::optional<std::int64_t>, kProvider, local_model_memory_bytes>>)
      .getter("modelId", types::member_callback<JsLlamaCppProvider, js_model_id>)
      .method("stream", js_callback<held_model_call<kProvider, ModelCall::Stream>>)
      .method("unload", js_callback<lifecycle_member<napi::Undefined, kProvider, unload_body>>)
      .commit();
}

}  // namespace

// The order is deliberate: the chunk stream class is declared after the provider's members are
// committed, while the other four value classes are declared before them. A new class needs its
// declaration ahead of its commit.
void register_llamacpp_classes() {
  declare_llamacpp_provider_class();
  declare_llamacpp_chunk_class();
  declare_llamacpp_usage_class();
  declare_llamacpp_result_class();
  export_llamacpp_chat_role();
  declare_llamacpp_message_class();
  commit_llamacpp_provider_members();
  declare_llamacpp_chunk_stream_class();
  commit_llamacpp_chunk_members();
  commit_llamacpp_usage_members();
  commit_llamacpp_result_members();
  commit_llamacpp_message_members();
  commit_llamacpp_chunk_stream_members();
}

}  // namespace vornek::node::providers
