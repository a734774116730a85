/*
 * Exposes the in-process language model and its plain result value to JavaScript. Creation is
 * synchronous: options are read, the provider is built, and it is wrapped in one shared backend
 * that the instance holds. The completion members pass that backend on as a general completion
 * model, while the lifecycle coroutines reach through it to the same provider, so both sides see
 * one engine state. The result class has no link to the backend; its values come from its
 * constructor's arguments and are read back through getters.
 */
#include "node/providers/candle_llm.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/try.hpp"
#include "llm/torch_engine/candle_backend.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/model_calls.hpp"
#include "node/providers/model_lifecycle.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {
namespace candle_llm_members {
namespace {

using llm::torch_engine::CandleLlmBackend;
using llm::torch_engine::CandleLlmOptions;
using llm::torch_engine::CandleLlmProvider;
using napi::Result;
using types::member_callback;

// The options object in its fields' order; undefined and null are absent, for the object as
// for each field. The initial adapters stay empty and GGUF is preferred.
Result<CandleLlmOptions> read_candle_options(napi_env env, napi_value value) {
  // Tested before the field reader is made, because a missing options object is valid and leaves
  // the defaults in force.
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  CandleLlmOptions options;
  if (*none) return options;
  napi::FieldReader read(env, value, "JsCandleLlmOptions");
  VORNEK_TRY_VALUE(model_id, read.nullable<std::string>("modelId"));
  VORNEK_TRY_VALUE(tokenizer_repo, read.nullable<std::string>("tokenizerRepo"));
  VORNEK_TRY_VALUE(device, read.nullable<std::string>("device"));
  VORNEK_TRY_VALUE(quantization, read.nullable<std::string>("quantization"));
  VORNEK_TRY_VALUE(revision, read.nullable<std::string>("revision"));
  VORNEK_TRY_VALUE(context_length, read.nullable<std::uint32_t>("contextLength"));
  VORNEK_TRY_VALUE(cache_dir, read.nullable<std::string>("cacheDir"));
  options.model_id = std::move(*model_id);
  options.tokenizer_repo = std::move(*tokenizer_repo);
  options.device = std::move(*device);
  options.quantization = std::move(*quantization);
  options.revision = std::move(*revision);
  // Assigned only when given, so that an absent length keeps the default of the options type:
  // `{contextLength: 2048}` sets 2048, while `{}` or a null length changes nothing. The text
  // fields are assigned outright, present or not.
  if (auto length = *context_length) options.context_length = *length;
  options.cache_dir = std::move(*cache_dir);
  return options;
}

// Shared by `create` and `load`, so both fail in the same form: the engine's message under
// GenericFailure.
napi::Error plain_error(const llm::torch_engine::CandleLlmError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

// Runs wholly inside the callback and returns the instance itself, not a promise. The steps are
// ordered: options, provider, receiver, instance; the first that fails decides the error.
Result<napi_value> js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, read_candle_options(env, call->args[0]));
  auto provider =
      CandleLlmProvider::create(std::move(*options), llm::torch_engine::default_engine_services());
  if (!provider) return std::unexpected(plain_error(provider.error()));
  // Comes after the provider is built, so when both the options and the receiver are wrong, the
  // caller sees the error about the options. The bound value is not used further; the line is here
  // for its early return.
  VORNEK_TRY_VALUE(
      receiver, napi::check_factory_receiver(env, call->this_value, JsCandleLlmProvider::kJsName));
  return napi::factory_instance(
      *call, JsCandleLlmProvider{std::make_shared<CandleLlmBackend>(std::move(*provider))},
      "create");
}

// Reads the call and unwraps the receiver itself, which is why it is registered through
// `js_callback`, unlike the getters of the result class, which are given an unwrapped object.
Result<napi_value> js_model_id(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsCandleLlmProvider>(env, call->this_value));
  return napi::to_napi(env, (*self)->backend->model_id());
}

using Backend = std::shared_ptr<CandleLlmBackend>;

// The backend is held by value so that it, and the provider inside it, outlive the suspension. The
// lifecycle bodies below rely on the same rule; taking a reference would leave them dangling once
// the callback returns.
runtime::Awaitable<Result<napi::Undefined>> load_body(Backend backend) {
  auto loading = backend->provider()->load();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(plain_error(loaded.error()));
  co_return napi::Undefined{};
}

// Has no failure path: the promise's value is undefined once the provider's unload has been
// awaited.
runtime::Awaitable<Result<napi::Undefined>> unload_body(Backend backend) {
  auto unloading = backend->provider()->unload();
  co_await std::move(unloading);
  co_return napi::Undefined{};
}

runtime::Awaitable<Result<bool>> is_loaded_body(Backend backend) {
  auto asking = backend->provider()->is_loaded();
  co_return co_await std::move(asking);
}

// The local-model default: the provider reports no figure.
runtime::Awaitable<Result<std::optional<std::int64_t>>> memory_bytes_body(Backend backend) {
  auto asking = backend->memory_bytes();
  std::optional<std::uint64_t> bytes = co_await std::move(asking);
  if (!bytes) co_return std::optional<std::int64_t>();
  // The signed type is what the member returns. Figures up to 2^63 - 1 keep their value, so
  // 4294967296 stays 4294967296; larger ones would turn negative. A missing figure has already
  // left as an empty optional, distinct from 0.
  co_return std::optional<std::int64_t>(static_cast<std::int64_t>(*bytes));
}

// Gives the shared completion calls their model. The returned pointer shares ownership with the
// instance, so a call in progress does not depend on the instance staying alive.
Result<std::shared_ptr<llm::CompletionModel>> model_of_this(napi_env env, napi_value self) {
  VORNEK_TRY_VALUE(native, napi::unwrap_this<JsCandleLlmProvider>(env, self));
  return std::shared_ptr<llm::CompletionModel>((*native)->backend);
}

// The kind of call is a template argument because a callback has a fixed signature with no room
// for it; each kind thus becomes a function of its own that `js_callback` can take.
template <ModelCall Call>
Result<napi_value> call_member(napi_env env, napi_callback_info info) {
  return model_call_member(env, info, Call, &model_of_this);
}

// Serves `new` from JavaScript. Arguments are converted by position, and the first that does not
// convert ends the construction: `("hi", 5, 2, 0.5)` gives content "hi", 5 prompt tokens, 2
// completion tokens and a total time of 0.5.
Result<napi_value> result_constructor(napi_env env, napi_callback_info info) {
  // When native code is making the instance, nothing is read or wrapped here; this test must stay
  // ahead of the argument reads, which would otherwise run for such a call too.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsCandleInferenceResult, 4>(env, info)));
  VORNEK_TRY_VALUE(content, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(prompt_tokens, napi::from_napi<std::uint32_t>(env, call->args[1]));
  VORNEK_TRY_VALUE(completion_tokens, napi::from_napi<std::uint32_t>(env, call->args[2]));
  VORNEK_TRY_VALUE(total_time_secs, napi::from_napi<double>(env, call->args[3]));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(
                                env, call->this_value,
                                JsCandleInferenceResult{std::move(*content), *prompt_tokens,
                                                        *completion_tokens, *total_time_secs}));
  // A null return counts as undefined in Node-API, so the `new` expression yields the object just
  // wrapped.
  return nullptr;
}

// This reader and the three after it take the value as const, and nothing here writes to it after
// construction, so repeated reads agree.
Result<napi_value> result_content(napi_env env, const JsCandleInferenceResult& self) {
  return napi::to_napi(env, self.content);
}
Result<napi_value> result_prompt_tokens(napi_env env, const JsCandleInferenceResult& self) {
  return napi::to_napi(env, self.prompt_tokens);
}
Result<napi_value> result_completion_tokens(napi_env env, const JsCandleInferenceResult& self) {
  return napi::to_napi(env, self.completion_tokens);
}
Result<napi_value> result_total_time_secs(napi_env env, const JsCandleInferenceResult& self) {
  return napi::to_napi(env, self.total_time_secs);
}

}  // namespace
}  // namespace candle_llm_members

// Both classes are declared before either member block is committed. Within each block the members
// follow the byte order of their names, and a new one should keep it.
void register_candle_llm_classes() {
  using namespace candle_llm_members;
  using napi::js_callback;
  // A constant member pointer can be a template argument, which is how the lifecycle members below
  // learn which field to hand to their coroutine.
  constexpr auto kBackend = &JsCandleLlmProvider::backend;
  napi::declare_class(napi::class_id_of<JsCandleLlmProvider>(), JsCandleLlmProvider::kJsName);
  napi::declare_class(napi::class_id_of<JsCandleInferenceResult>(),
                      JsCandleInferenceResult::kJsName);
  napi::ClassBlock(napi::class_id_of<JsCandleLlmProvider>(), JsCandleLlmProvider::kJsName)
      .method("complete", js_callback<call_member<ModelCall::Complete>>)
      .method("completeWithOptions", js_callback<call_member<ModelCall::CompleteWithOptions>>)
      .static_method("create", js_callback<js_create>)
      .method("isLoaded", js_callback<lifecycle_member<bool, kBackend, is_loaded_body>>)
      .method("load", js_callback<lifecycle_member<napi::Undefined, kBackend, load_body>>)
      .method(
          "memoryBytes",
          js_callback<lifecycle_member<std::optional<std::int64_t>, kBackend, memory_bytes_body>>)
      .getter("modelId", js_callback<js_model_id>)
      .method("stream", js_callback<call_member<ModelCall::Stream>>)
      .method("unload", js_callback<lifecycle_member<napi::Undefined, kBackend, unload_body>>)
      .commit();
  using R = JsCandleInferenceResult;
  // The constructor takes its place by name as well, between "completionTokens" and "content".
  napi::ClassBlock(napi::class_id_of<R>(), R::kJsName)
      .getter("completionTokens", member_callback<R, result_completion_tokens>)
      .constructor(js_callback<result_constructor>)
      .getter("content", member_callback<R, result_content>)
      .getter("promptTokens", member_callback<R, result_prompt_tokens>)
      .getter("totalTimeSecs", member_callback<R, result_total_time_secs>)
      .commit();
}

}  // namespace vornek::node::providers
