#include "node/providers/mistralrs.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/try.hpp"
#include "llm/mistralrs/mistralrs_provider.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/member_call.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/errors/mistralrs_error.hpp"
#include "node/providers/model.hpp"
#include "node/providers/model_calls.hpp"
#include "node/providers/model_lifecycle.hpp"
#include "node/types/members.hpp"
#include "runtime/mutex.hpp"

namespace vornek::node::providers {

// `source` is pulled under `mutex` only, and dropped at its end.
struct InferenceChunkStreamState {
  runtime::Mutex mutex;
  std::unique_ptr<InferenceChunkSource> source;
};

JsInferenceChunkStream JsInferenceChunkStream::over(std::unique_ptr<InferenceChunkSource> source) {
  auto state = std::make_shared<InferenceChunkStreamState>();
  state->source = std::move(source);
  return {std::move(state)};
}

// Helpers whose names the llama.cpp classes also use carry the prefix "mistralrs_": the unity
// build compiles these files into one translation unit with theirs.
namespace {

using llm::mistralrs::MistralRsOptions;
using llm::mistralrs::MistralRsProvider;
using napi::Result;
using SharedMistralRs = std::shared_ptr<MistralRsProvider>;

// The options object in its fields' order; only `modelId` is required, and the counts widen as
// they are stored. No tokenizer repository can be given from here.
Result<MistralRsOptions> read_mistralrs_options(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsMistralRsOptions");
  MistralRsOptions options;
  VORNEK_TRY_ASSIGN(options.base.model_id, read.required<std::string>("modelId"));
  VORNEK_TRY_ASSIGN(options.base.quantization, read.optional<std::string>("quantization"));
  VORNEK_TRY_ASSIGN(options.base.device, read.optional<std::string>("device"));
  VORNEK_TRY_ASSIGN(options.base.context_length, read.optional<std::uint32_t>("contextLength"));
  VORNEK_TRY_ASSIGN(options.max_batch_size, read.optional<std::uint32_t>("maxBatchSize"));
  VORNEK_TRY_ASSIGN(options.chat_template, read.optional<std::string>("chatTemplate"));
  VORNEK_TRY_ASSIGN(options.base.cache_dir, read.optional<std::string>("cacheDir"));
  return options;
}

napi::Error mistralrs_plain_error(const llm::mistralrs::MistralRsError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

// `create` throws the typed class of the options error.
Result<napi_value> mistralrs_js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, read_mistralrs_options(env, call->args[0]));
  auto provider = MistralRsProvider::create(std::move(*options));
  if (!provider) return std::unexpected(errors::mistralrs_error_to_napi(provider.error()));
  VORNEK_TRY_VALUE(
      receiver, napi::check_factory_receiver(env, call->this_value, JsMistralRsProvider::kJsName));
  return napi::factory_instance(*call, JsMistralRsProvider{std::move(*provider)}, "create");
}

Result<napi_value> mistralrs_js_model_id(napi_env env, const JsMistralRsProvider& self) {
  return napi::to_napi(env, self.provider->model_id());
}

// The engine's own answer, as a plain error.
runtime::Awaitable<Result<napi::Undefined>> mistralrs_load_body(SharedMistralRs provider) {
  auto loaded = co_await provider->load_engine();
  if (!loaded) co_return std::unexpected(mistralrs_plain_error(loaded.error()));
  co_return napi::Undefined{};
}

runtime::Awaitable<Result<napi::Undefined>> mistralrs_unload_body(SharedMistralRs provider) {
  // Nothing is ever loaded, so unloading cannot fail.
  (void)co_await provider->unload();
  co_return napi::Undefined{};
}

// The lock is held across the pull, so overlapping calls take consecutive items; it is let go
// before the answer is handed to JavaScript. An error item leaves the stream to be pulled again.
runtime::Awaitable<Result<std::optional<JsInferenceChunk>>> mistralrs_chunk_stream_next_body(
    std::shared_ptr<InferenceChunkStreamState> state) {
  runtime::MutexGuard guard = co_await state->mutex.lock();
  if (!state->source) co_return std::optional<JsInferenceChunk>();
  std::optional<InferenceChunkItem> item = co_await state->source->next();
  if (!item) {
    state->source.reset();
    co_return std::optional<JsInferenceChunk>();
  }
  if (!*item) co_return std::unexpected(errors::mistralrs_error_to_napi(item->error()));
  co_return std::optional<JsInferenceChunk>(std::move(**item));
}

Result<napi_value> mistralrs_chunk_stream_next(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsInferenceChunkStream, 0>(env, info)));
  return napi::execute_future<std::optional<JsInferenceChunk>>(
      env, mistralrs_chunk_stream_next_body(member->self->state), std::move(member->keep));
}

// Unlike `create`, the options error is a plain one here.
Result<napi_value> model_mistralrs(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, read_mistralrs_options(env, call->args[0]));
  auto provider = MistralRsProvider::create(std::move(*options));
  if (!provider) return std::unexpected(mistralrs_plain_error(provider.error()));
  std::shared_ptr<llm::LocalModel> local = *provider;
  return napi::factory_instance(
      *call, JsModel{std::nullopt, std::move(*provider), std::move(local)}, "mistralrs");
}

void commit_mistralrs_provider_members() {
  using napi::js_callback;
  // `Body` takes the provider, or the in-process model it is, as the bodies shared with `Model`
  // do.
  constexpr auto kProvider = &JsMistralRsProvider::provider;
  napi::ClassBlock(napi::class_id_of<JsMistralRsProvider>(), JsMistralRsProvider::kJsName)
      .method("complete", js_callback<held_model_call<kProvider, ModelCall::Complete>>)
      .method("completeWithOptions",
              js_callback<held_model_call<kProvider, ModelCall::CompleteWithOptions>>)
      .static_method("create", js_callback<mistralrs_js_create>)
      .method("isLoaded", js_callback<lifecycle_member<bool, kProvider, local_model_is_loaded>>)
      .method("load",
              js_callback<lifecycle_member<napi::Undefined, kProvider, mistralrs_load_body>>)
      .method(
          "memoryBytes",
          js_callback<
              lifecycle_member<std::optional<std::int64_t>, kProvider, local_model_memory_bytes>>)
      .getter("modelId", types::member_callback<JsMistralRsProvider, mistralrs_js_model_id>)
      .method("stream", js_callback<held_model_call<kProvider, ModelCall::Stream>>)
      .method("unload",
              js_callback<lifecycle_member<napi::Undefined, kProvider, mistralrs_unload_body>>)
      .commit();
}

void mistralrs_commit_chunk_stream_members() {
  using T = JsInferenceChunkStream;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .method("next", napi::js_callback<mistralrs_chunk_stream_next>)
      .commit();
}

}  // namespace

void register_mistralrs_classes() {
  napi::declare_class<JsInferenceChunk>();
  napi::declare_class<JsInferenceImage>();
  napi::declare_class<JsInferenceUsage>();
  napi::declare_class<JsInferenceResult>();
  export_chat_role();
  napi::declare_class<JsChatMessageInput>();
  napi::declare_class<JsInferenceToolCall>();
  napi::declare_class<JsMistralRsProvider>();
  napi::declare_class<JsInferenceChunkStream>();
  napi::declare_class<JsInferenceImageSource>();
  commit_inference_chunk_members();
  commit_inference_image_members();
  commit_inference_usage_members();
  commit_inference_result_members();
  commit_chat_message_input_members();
  commit_inference_tool_call_members();
  commit_mistralrs_provider_members();
  mistralrs_commit_chunk_stream_members();
  commit_inference_image_source_members();
}

void register_model_mistralrs_block() {
  napi::ClassBlock(napi::class_id_of<JsModel>(), JsModel::kJsName)
      .static_method("mistralrs", napi::js_callback<model_mistralrs>)
      .commit();
}

}  // namespace vornek::node::providers
