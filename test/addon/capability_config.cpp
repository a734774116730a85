// Reaches the capability configuration reader, the embedding-model instance conversion and the
// static `embeddingModel` callbacks, which only provider classes call.
#include <string>
#include <utility>

#include "llm/providers/embeddings.hpp"
#include "llm/providers/provider_options.hpp"
#include "napi/module_register.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/capability_config.hpp"
#include "node/providers/embedding_model_classes.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

// readCapabilityConfig(value) -> {providerId, baseUrl, memoryEstimateBytes}, absent ones null.
Result<napi_value> js_read_capability_config(napi_env env, napi_callback_info info) {
  // The results here are checked one at a time, so the first failure ends the call with its own
  // error.
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // The argument goes to the reader unconverted, so what the reader refuses comes back to
  // JavaScript as the reader's own error.
  auto config = node::providers::CapabilityProviderConfig::from_napi_value(env, call->args[0]);
  if (!config) return std::unexpected(std::move(config.error()));
  auto object = napi::Object::create(env);
  if (!object) return std::unexpected(std::move(object.error()));
  // The two names are moved out of the config, which is not read for them again.
  auto id = napi::to_napi(env, std::move(config->provider_id));
  auto base = napi::to_napi(env, std::move(config->base_url));
  auto estimate = napi::to_napi(env, config->memory_estimate_bytes);
  // One check covers the three conversions and has to come before the dereferences below.
  // Whichever fails, the caller sees the same generic error with the text "result", not the
  // conversion's own.
  if (!id || !base || !estimate)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, "result"));
  object->set_field("providerId", *id);
  object->set_field("baseUrl", *base);
  object->set_field("memoryEstimateBytes", *estimate);
  return object->value();
}

// compatEmbeddingModelInstance(vendor, apiKey): the vendor's embedding model as a JavaScript
// `OpenAiCompatEmbeddingModel`.
Result<napi_value> js_compat_embedding_model_instance(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto vendor = napi::from_napi<std::string>(env, call->args[0]);
  if (!vendor) return std::unexpected(std::move(vendor.error()));
  // The key is read only after the vendor was accepted as a string, so a call with two bad
  // arguments reports the vendor's.
  auto key = napi::from_napi<std::string>(env, call->args[1]);
  if (!key) return std::unexpected(std::move(key.error()));
  // The vendor's name picks the model, and the key is the only option given. The two nullopt
  // values are the model and the base URL.
  auto model = llm::OpenAiCompatEmbeddingModel::for_provider(
      *vendor, llm::ProviderOptions{std::move(*key), std::nullopt, std::nullopt});
  // A refusal by for_provider, such as for an unknown vendor, is translated by the converter for
  // model errors rather than wrapped as a generic failure.
  if (!model) return std::unexpected(node::errors::llm_error_to_napi(model.error()));
  return node::providers::embedding_models::JsOpenAiCompatEmbeddingModel::to_napi_value(
      env, {std::move(*model)});
}

}  // namespace

void register_capability_config_exports() {
  // The string is the name JavaScript calls. The C++ function is a template argument, so each
  // export has its own js_callback instantiation.
  napi::register_function_export("readCapabilityConfig",
                                 napi::js_callback<js_read_capability_config>);
  napi::register_function_export("compatEmbeddingModelInstance",
                                 napi::js_callback<js_compat_embedding_model_instance>);
  // The very callbacks that CohereProvider, TogetherProvider and FireworksProvider register as
  // their static `embeddingModel`, here as plain functions (so called with no receiver).
  napi::register_function_export(
      "cohereEmbeddingModel", napi::js_callback<node::providers::provider_embedding_model_cohere>);
  napi::register_function_export(
      "togetherEmbeddingModel",
      napi::js_callback<node::providers::provider_embedding_model_together>);
  napi::register_function_export(
      "fireworksEmbeddingModel",
      napi::js_callback<node::providers::provider_embedding_model_fireworks>);
}

}  // namespace vornek::test
