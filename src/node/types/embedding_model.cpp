#include "node/types/embedding_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <expected>
#include <limits>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/api_keys.hpp"
#include "llm/embedding_model.hpp"
#include "llm/providers/embeddings.hpp"
#include "llm/providers/provider_options.hpp"
#include "llm/providers/vendor_endpoints.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/provider_options.hpp"
#include "node/types/cloud_embeddings.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/members.hpp"
#include "node/types/usage.hpp"

namespace vornek::node::types {

//! What an `embed` call resolves with, on its way to the JavaScript thread.
struct EmbeddingResultValue {
  llm::EmbeddingResponse response;
};

}  // namespace vornek::node::types

namespace vornek::napi {

template <>
struct ToNapiValue<node::types::EmbeddingResultValue> {
  static Result<napi_value> to_napi_value(napi_env env, node::types::EmbeddingResultValue value);
};

}  // namespace vornek::napi

namespace vornek::node::types {
namespace {

using napi::Result;

// The cloud factories' options, read as every cloud model factory reads them.
Result<llm::ProviderOptions> read_embedding_provider_options(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(options, providers::JsProviderOptions::from_optional_napi_value(env, value));
  return std::move(*options).into_options();
}

Result<std::optional<EmbeddingModelSettings>> read_embedding_model_config(napi_env env,
                                                                          napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  if (*none) return std::optional<EmbeddingModelSettings>();
  napi::FieldReader read(env, value, "EmbeddingModelConfig");
  VORNEK_TRY_VALUE(model_id, read.nullable<std::string>("modelId"));
  VORNEK_TRY_VALUE(dimensions, read.nullable<std::uint32_t>("dimensions"));
  VORNEK_TRY_VALUE(base_url, read.nullable<std::string>("baseUrl"));
  return EmbeddingModelSettings{std::move(*model_id), *dimensions, std::move(*base_url)};
}

Result<napi_value> embedding_model_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, read_constructor_call<JsEmbeddingModel>(env, info));
  VORNEK_TRY_VALUE(config, read_embedding_model_config(env, call->args[0]));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsEmbeddingModel{std::move(*config), {}}));
  return nullptr;
}

Result<napi_value> embedding_openai_factory(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(model, openai_embedding_model_from_options(env, call->args[0]));
  return napi::factory_instance(*call, JsEmbeddingModel{std::nullopt, std::move(*model)});
}

template <const std::string_view& Vendor>
Result<napi_value> embedding_compat_factory(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(model, compat_embedding_model_from_options(env, call->args[0], Vendor));
  return napi::factory_instance(*call, JsEmbeddingModel{std::nullopt, std::move(*model)});
}

constexpr std::string_view kCohereVendor = "cohere";
constexpr std::string_view kTogetherVendor = "together";
constexpr std::string_view kFireworksVendor = "fireworks";

runtime::Awaitable<Result<EmbeddingResultValue>> embedding_embed_body(
    std::shared_ptr<llm::EmbeddingModel> provider, std::vector<std::string> texts) {
  if (!provider) {
    co_return std::unexpected(
        napi::Error(napi::Status::GenericFailure, "subclass must override embed()"));
  }
  std::expected<llm::EmbeddingResponse, llm::LlmError> response =
      co_await provider->embed(std::move(texts));
  if (!response) co_return std::unexpected(errors::llm_error_to_napi(response.error()));
  co_return EmbeddingResultValue{std::move(*response)};
}

Result<napi_value> embedding_model_embed(napi_env env, napi_callback_info info) {
  // The texts are converted before anything else is taken, so a bad list throws at once and
  // leaves nothing behind.
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsEmbeddingModel>(env, call->this_value));
  VORNEK_TRY_VALUE(texts, napi::from_napi<std::vector<std::string>>(env, call->args[0]));
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {call->this_value}));
  return napi::execute_future<EmbeddingResultValue>(
      env, embedding_embed_body((*self)->provider, std::move(*texts)), std::move(*keep));
}

Result<napi_value> embedding_model_id(napi_env env, const JsEmbeddingModel& self) {
  if (self.provider) return napi::to_napi(env, self.provider->model_id());
  std::string id = self.config ? self.config->model_id.value_or("") : "";
  return napi::to_napi(env, id);
}

Result<napi_value> embedding_model_dimensions(napi_env env, const JsEmbeddingModel& self) {
  if (self.provider) {
    const std::size_t dimensions = self.provider->dimensions();
    return napi::to_napi(env, static_cast<std::uint32_t>(std::min<std::size_t>(
                                  dimensions, std::numeric_limits<std::uint32_t>::max())));
  }
  std::uint32_t dimensions = self.config ? self.config->dimensions.value_or(0) : 0;
  return napi::to_napi(env, dimensions);
}

}  // namespace

Result<std::shared_ptr<llm::OpenAiEmbeddingModel>> openai_embedding_model_from_options(
    napi_env env, napi_value value) {
  // The model and base URL are checked like the other factories' and then not used: this
  // model always talks to OpenAI's own endpoint with its default model.
  VORNEK_TRY_VALUE(options, read_embedding_provider_options(env, value));
  auto key =
      llm::resolve_api_key(llm::OpenAiEmbeddingModel::kProviderName, std::move(options->api_key));
  if (!key) return std::unexpected(errors::llm_error_to_napi(key.error()));
  return std::make_shared<llm::OpenAiEmbeddingModel>(
      std::move(*key), llm::vendor_endpoints::base_url_of("openai", llm::vendor_endpoints::kOpenAi),
      std::string(llm::OpenAiEmbeddingModel::kDefaultModel),
      llm::OpenAiEmbeddingModel::kDefaultDimensions);
}

Result<std::shared_ptr<llm::OpenAiCompatEmbeddingModel>> compat_embedding_model_from_options(
    napi_env env, napi_value value, std::string_view vendor) {
  VORNEK_TRY_VALUE(options, read_embedding_provider_options(env, value));
  auto model = llm::OpenAiCompatEmbeddingModel::for_provider(vendor, std::move(*options));
  if (!model) return std::unexpected(errors::llm_error_to_napi(model.error()));
  return std::move(*model);
}

std::vector<std::vector<double>> widen_embedding_vectors(
    const std::vector<std::vector<float>>& vectors) {
  std::vector<std::vector<double>> widened;
  widened.reserve(vectors.size());
  for (const std::vector<float>& vector : vectors)
    widened.emplace_back(vector.begin(), vector.end());
  return widened;
}

void register_embedding_model() {
  constexpr auto id = napi::class_id_of<JsEmbeddingModel>();
  constexpr auto kName = JsEmbeddingModel::kJsName;
  napi::declare_class(id, kName);
  napi::ClassBlock(id, kName)
      .static_method("cohere", napi::js_callback<embedding_compat_factory<kCohereVendor>>)
      .constructor(napi::js_callback<embedding_model_constructor>)
      .getter("dimensions", member_callback<JsEmbeddingModel, embedding_model_dimensions>)
      .method("embed", napi::js_callback<embedding_model_embed>)
      .static_method("fireworks", napi::js_callback<embedding_compat_factory<kFireworksVendor>>)
      .getter("modelId", member_callback<JsEmbeddingModel, embedding_model_id>)
      .static_method("openai", napi::js_callback<embedding_openai_factory>)
      .static_method("together", napi::js_callback<embedding_compat_factory<kTogetherVendor>>)
      .commit();
}

}  // namespace vornek::node::types

namespace vornek::napi {

// {embeddings, model, metadata} defined together, then usage, cost and timing when present.
Result<napi_value> ToNapiValue<node::types::EmbeddingResultValue>::to_napi_value(
    napi_env env, node::types::EmbeddingResultValue value) {
  llm::EmbeddingResponse& response = value.response;
  std::vector<std::vector<double>> embeddings =
      node::types::widen_embedding_vectors(response.embeddings);
  std::optional<RawValue> usage;
  if (response.usage) {
    VORNEK_TRY_VALUE(object, node::types::token_usage_to_js_object(env, *response.usage));
    usage = RawValue{*object};
  }
  std::optional<RawValue> timing;
  if (response.timing) {
    VORNEK_TRY_VALUE(object, node::types::request_timing_to_js_object(env, *response.timing));
    timing = RawValue{*object};
  }
  ResultObject out(env);
  out.required("embeddings", std::move(embeddings))
      .required("model", std::move(response.model))
      .required("metadata", response.metadata.get());
  out.optional("usage", usage).optional("cost", response.cost).optional("timing", timing);
  return out.finish();
}

}  // namespace vornek::napi
