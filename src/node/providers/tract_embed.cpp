/*
 * Exposes one native ONNX embedding provider through two JavaScript classes and through a static
 * factory on a third. Creation reads the options and builds the provider synchronously, then
 * stores it in the new object as a shared pointer to const. An `embed` call converts the texts
 * first and leaves the model run to a coroutine, which widens the vectors to double for JavaScript
 * numbers. The class templates take the result type and the coroutine as parameters, so the two
 * classes differ only there and in their names.
 */
#include "node/providers/tract_embed.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/try.hpp"
#include "llm/onnx_embed/onnx_embed_provider.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/member_call.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/cloud_embeddings.hpp"
#include "node/types/embedding_model.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {
namespace tract_embed_members {

using Vectors = std::vector<std::vector<double>>;

//! What `TractEmbedModel.embed` resolves with.
struct TractEmbedResult {
  // One inner vector per embedding, already widened to double.
  Vectors embeddings;
  std::string model;
};

}  // namespace tract_embed_members
}  // namespace vornek::node::providers

namespace vornek::napi {

// Declared outside the anonymous namespace and ahead of the callbacks, because the conversion must
// be visible where execute_future is instantiated with TractEmbedResult.
template <>
struct ToNapiValue<node::providers::tract_embed_members::TractEmbedResult> {
  static Result<napi_value> to_napi_value(
      napi_env env, node::providers::tract_embed_members::TractEmbedResult value) {
    ResultObject out(env);
    // These property names are what JavaScript callers see; the value is taken by copy so that its
    // vectors can be moved out.
    out.required("embeddings", std::move(value.embeddings))
        .required("model", std::move(value.model));
    return out.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::node::providers {
namespace tract_embed_members {
namespace {

using llm::onnx_embed::TractEmbedOptions;
using llm::onnx_embed::TractEmbedProvider;
using napi::Result;
using SharedEmbedder = std::shared_ptr<const TractEmbedProvider>;

// The options object in its fields' order; undefined and null are absent, for the object as
// for each field. `object_name` names it in conversion errors.
Result<TractEmbedOptions> read_embed_options(napi_env env, napi_value value,
                                             std::string_view object_name) {
  // A missing object returns default options without touching any field, so it behaves like {} as
  // long as the struct's defaults are empty optionals.
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  TractEmbedOptions options;
  if (*none) return options;
  napi::FieldReader read(env, value, object_name);
  VORNEK_TRY_VALUE(model_name, read.nullable<std::string>("modelName"));
  VORNEK_TRY_VALUE(cache_dir, read.nullable<std::string>("cacheDir"));
  VORNEK_TRY_VALUE(max_batch, read.nullable<std::uint32_t>("maxBatchSize"));
  VORNEK_TRY_VALUE(progress, read.nullable<bool>("showDownloadProgress"));
  // The dereference unwraps the Result only. An absent field stays an empty optional, leaving the
  // choice of a default to the provider; the number and the flag are copied because moving them
  // would gain nothing.
  options.model_name = std::move(*model_name);
  options.cache_dir = std::move(*cache_dir);
  options.max_batch_size = *max_batch;
  options.show_download_progress = *progress;
  return options;
}

// Used for creation and for both embed bodies, so a failure in either phase reaches JavaScript in
// the same form.
napi::Error plain_error(const llm::onnx_embed::TractEmbedError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

// Reads the options and builds the provider on the JavaScript thread, which waits for the
// downloads and the load.
template <std::size_t N>
Result<SharedEmbedder> create_provider(napi_env env, const napi::CallInfo<N>& call,
                                       std::string_view object_name) {
  VORNEK_TRY_VALUE(options, read_embed_options(env, call.args[0], object_name));
  // Reached only with options that converted, so a field of the wrong type fails before any
  // download starts.
  auto provider = TractEmbedProvider::create(std::move(*options));
  if (!provider) return std::unexpected(plain_error(provider.error()));
  // From here the provider is shared as const: the objects and running calls that hold it can use
  // only its const members.
  return SharedEmbedder(std::move(*provider));
}

// Instantiated once for each of the two classes; T must be constructible from the shared provider
// alone.
template <class T>
Result<napi_value> js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  // This name appears only in conversion errors. JsEmbedProvider selects "JsEmbedOptions" and
  // JsTractEmbedModel selects "JsTractOptions".
  constexpr std::string_view kOptions =
      std::is_same_v<T, JsEmbedProvider> ? "JsEmbedOptions" : "JsTractOptions";
  VORNEK_TRY_VALUE(provider, create_provider(env, *call, kOptions));
  // Only a failure of this check matters here; the instance itself is built from the call
  // information.
  VORNEK_TRY_VALUE(receiver, napi::check_factory_receiver(env, call->this_value, T::kJsName));
  return napi::factory_instance(*call, T{std::move(*provider)}, "create");
}

// `EmbeddingModel.embed`: the same provider as an embedding model.
Result<napi_value> js_embedding_model_embed(napi_env env, napi_callback_info info) {
  using types::JsEmbeddingModel;
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(provider, create_provider(env, *call, "JsEmbedOptions"));
  VORNEK_TRY_VALUE(receiver,
                   napi::check_factory_receiver(env, call->this_value, JsEmbeddingModel::kJsName));
  // The provider is adapted to the general embedding model, so the returned object has the members
  // of EmbeddingModel and not those of EmbedProvider.
  return napi::factory_instance(
      *call,
      JsEmbeddingModel{std::nullopt, llm::onnx_embed::tract_embedding_model(std::move(*provider))},
      "embed");
}

// Holding the provider by value keeps the loaded model alive until the run ends, even if the
// JavaScript object is collected first. The texts are owned too, since the caller's array is out
// of reach by then.
runtime::Awaitable<Result<Vectors>> vectors_body(SharedEmbedder provider,
                                                 std::vector<std::string> texts) {
  auto embedding = provider->embed(std::move(texts));
  auto result = co_await std::move(embedding);
  if (!result) co_return std::unexpected(plain_error(result.error()));
  co_return types::widen_embedding_vectors(result->embeddings);
}

runtime::Awaitable<Result<TractEmbedResult>> result_body(SharedEmbedder provider,
                                                         std::vector<std::string> texts) {
  auto embedding = provider->embed(std::move(texts));
  auto result = co_await std::move(embedding);
  if (!result) co_return std::unexpected(plain_error(result.error()));
  // Same run as in vectors_body, with the model id taken from the result itself and not from the
  // provider's getter.
  TractEmbedResult out{types::widen_embedding_vectors(result->embeddings),
                       std::move(result->model_id)};
  co_return out;
}

// Body's return type is tied to R, so pairing a class with the wrong coroutine does not compile.
template <class T, class R,
          runtime::Awaitable<Result<R>> (*Body)(SharedEmbedder, std::vector<std::string>)>
Result<napi_value> js_embed(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<T, 1>(env, info)));
  // Converted while the callback is still running, because a napi_value does not outlive it. An
  // argument that is not an array of strings fails here, before the provider is involved.
  VORNEK_TRY_VALUE(texts, napi::from_napi<std::vector<std::string>>(env, member->call.args[0]));
  // The coroutine gets its own share of the provider, and member->keep goes along with the future.
  return napi::execute_future<R>(env, Body(member->self->provider, std::move(*texts)),
                                 std::move(member->keep));
}

// Asks the provider on each access, so the wrapper holds no copy that could drift from it; the
// dimensions getter does the same.
template <class T>
Result<napi_value> js_model_id(napi_env env, const T& self) {
  return napi::to_napi(env, self.provider->model_id());
}

template <class T>
Result<napi_value> js_dimensions(napi_env env, const T& self) {
  return napi::to_napi(env, self.provider->dimensions());
}

// Both classes have the same members in the same order; only the result of `embed` differs.
template <class T, class R,
          runtime::Awaitable<Result<R>> (*Body)(SharedEmbedder, std::vector<std::string>)>
void register_class() {
  using types::member_callback;
  // Has to come before the block that adds members to the same class id.
  napi::declare_class(napi::class_id_of<T>(), T::kJsName);
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .static_method("create", napi::js_callback<js_create<T>>)
      .getter("dimensions", member_callback<T, js_dimensions<T>>)
      .method("embed", napi::js_callback<js_embed<T, R, Body>>)
      .getter("modelId", member_callback<T, js_model_id<T>>)
      .commit();
}

}  // namespace
}  // namespace tract_embed_members

void register_embed_provider_class() {
  using namespace tract_embed_members;
  // Vectors and vectors_body belong together: `embed` resolves with the bare array of vectors.
  register_class<JsEmbedProvider, Vectors, vectors_body>();
}

void register_tract_embed_model_class() {
  using namespace tract_embed_members;
  // Here `embed` resolves with an object, written by the ToNapiValue specialization above.
  register_class<JsTractEmbedModel, TractEmbedResult, result_body>();
}

// Only adds a block under the class id of EmbeddingModel and makes no declaration, so its static
// `embed` joins the members that class gets from its other block.
void register_local_embedding_factory() {
  using types::JsEmbeddingModel;
  napi::ClassBlock(napi::class_id_of<JsEmbeddingModel>(), JsEmbeddingModel::kJsName)
      .static_method("embed", napi::js_callback<tract_embed_members::js_embedding_model_embed>)
      .commit();
}

}  // namespace vornek::node::providers
