#include "node/providers/embedding_model_classes.hpp"

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/embedding_model.hpp"
#include "llm/providers/embeddings.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/capability_config.hpp"
#include "node/types/cloud_embeddings.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {
namespace {

using embedding_models::JsOpenAiCompatEmbeddingModel;
using embedding_models::JsOpenAiEmbeddingModel;
using napi::Result;
using EmbeddingVectors = std::vector<std::vector<double>>;

constexpr std::string_view kOpenAiEmbedPrefix = "openai embed: ";
constexpr std::string_view kCompatEmbedPrefix = "openai-compat embed: ";

// A model failure rejects with a plain error named by the class's prefix, not with the typed
// error classes that the factories throw: the caller of `embed` learns what failed, not a kind.
runtime::Awaitable<Result<EmbeddingVectors>> embedding_class_embed_body(
    std::shared_ptr<llm::EmbeddingModel> model, std::vector<std::string> texts,
    std::string_view prefix) {
  std::expected<llm::EmbeddingResponse, llm::LlmError> response =
      co_await model->embed(std::move(texts));
  if (!response) {
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure,
                                          fmt::format("{}{}", prefix, response.error().message())));
  }
  co_return types::widen_embedding_vectors(response->embeddings);
}

// `this` is kept before anything is converted, so a bad list of texts throws at once and
// releases the reference again; nothing is sent then.
template <class T, const std::string_view& Prefix>
Result<napi_value> embedding_class_embed(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<T, 1>(env, info)));
  VORNEK_TRY_VALUE(texts, napi::from_napi<std::vector<std::string>>(env, member->call.args[0]));
  return napi::execute_future<EmbeddingVectors>(
      env, embedding_class_embed_body(member->self->model, std::move(*texts), Prefix),
      std::move(member->keep));
}

template <class T>
Result<napi_value> embedding_class_model_id(napi_env env, const T& self) {
  return napi::to_napi(env, self.model->model_id());
}

// The low 32 bits of the length, as the getter's unsigned 32-bit number.
template <class T>
Result<napi_value> embedding_class_dimensions(napi_env env, const T& self) {
  return napi::to_napi(env, static_cast<std::uint32_t>(self.model->dimensions()));
}

// Made through `this`, so a subclass gets an instance of itself; a receiver that is no
// constructor fails when the instance is made, one of another class where it would be wrapped.
Result<napi_value> openai_embedding_model_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(model, types::openai_embedding_model_from_options(env, call->args[0]));
  VORNEK_TRY_VALUE(receiver, napi::check_factory_receiver(env, call->this_value,
                                                        JsOpenAiEmbeddingModel::kJsName));
  return napi::factory_instance(*call, JsOpenAiEmbeddingModel{std::move(*model)});
}

template <const std::string_view& Vendor>
Result<napi_value> provider_embedding_model(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(model, types::compat_embedding_model_from_options(env, call->args[0], Vendor));
  return JsOpenAiCompatEmbeddingModel::to_napi_value(env, {std::move(*model)});
}

constexpr std::string_view kCohereEmbeddingVendor = "cohere";
constexpr std::string_view kTogetherEmbeddingVendor = "together";
constexpr std::string_view kFireworksEmbeddingVendor = "fireworks";

}  // namespace

Result<napi_value> provider_embedding_model_cohere(napi_env env, napi_callback_info info) {
  return provider_embedding_model<kCohereEmbeddingVendor>(env, info);
}

Result<napi_value> provider_embedding_model_together(napi_env env, napi_callback_info info) {
  return provider_embedding_model<kTogetherEmbeddingVendor>(env, info);
}

Result<napi_value> provider_embedding_model_fireworks(napi_env env, napi_callback_info info) {
  return provider_embedding_model<kFireworksEmbeddingVendor>(env, info);
}

void register_embedding_model_classes() {
  using types::member_callback;
  constexpr auto openai = napi::class_id_of<JsOpenAiEmbeddingModel>();
  constexpr auto compat = napi::class_id_of<JsOpenAiCompatEmbeddingModel>();
  // Members in ascending byte order of their names.
  napi::declare_class(openai, JsOpenAiEmbeddingModel::kJsName);
  napi::ClassBlock(openai, JsOpenAiEmbeddingModel::kJsName)
      .static_method("create", napi::js_callback<openai_embedding_model_create>)
      .getter("dimensions", member_callback<JsOpenAiEmbeddingModel,
                                            embedding_class_dimensions<JsOpenAiEmbeddingModel>>)
      .method("embed", napi::js_callback<
                           embedding_class_embed<JsOpenAiEmbeddingModel, kOpenAiEmbedPrefix>>)
      .getter("modelId", member_callback<JsOpenAiEmbeddingModel,
                                         embedding_class_model_id<JsOpenAiEmbeddingModel>>)
      .commit();
  napi::declare_class(compat, JsOpenAiCompatEmbeddingModel::kJsName);
  napi::ClassBlock(compat, JsOpenAiCompatEmbeddingModel::kJsName)
      .getter("dimensions",
              member_callback<JsOpenAiCompatEmbeddingModel,
                              embedding_class_dimensions<JsOpenAiCompatEmbeddingModel>>)
      .method("embed", napi::js_callback<embedding_class_embed<JsOpenAiCompatEmbeddingModel,
                                                                kCompatEmbedPrefix>>)
      .getter("modelId", member_callback<JsOpenAiCompatEmbeddingModel,
                                         embedding_class_model_id<JsOpenAiCompatEmbeddingModel>>)
      .commit();
}

}  // namespace vornek::node::providers
