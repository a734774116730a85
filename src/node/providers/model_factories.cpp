// The static factories of `Model`: each reads its arguments, builds one vendor's provider and
// returns a new instance over it, made through `this` so that a subclass gets its own kind.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/try.hpp"
#include "llm/completion_model.hpp"
#include "llm/llm_error.hpp"
#include "llm/local_model.hpp"
#include "llm/providers/azure_openai.hpp"
#include "llm/providers/custom_provider.hpp"
#include "llm/providers/fal.hpp"
#include "llm/providers/openai_compat.hpp"
#include "llm/providers/openai_presets.hpp"
#include "llm/providers/provider_options.hpp"
#include "napi/callback.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/custom_host.hpp"
#include "node/providers/model.hpp"
#include "node/providers/model_members.hpp"
#include "node/providers/provider_options.hpp"
#include "node/providers/vendor_providers.hpp"
#include "node/types/openai_compat_config.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

// A new `Model` over `provider`, made through the class the factory was called on (so a
// subclass gets an instance of itself); failures name the factory.
template <std::size_t N>
Result<napi_value> factory_made_model(napi::CallInfo<N>& call,
                                      std::shared_ptr<llm::CompletionModel> provider,
                                      std::string_view factory_name) {
  return napi::factory_instance(call, JsModel{std::nullopt, std::move(provider), nullptr},
                                factory_name);
}

// A constructor's outcome as a provider, or its error as JavaScript sees it.
template <class P>
Result<std::shared_ptr<llm::CompletionModel>> factory_provider_or_error(
    std::expected<std::shared_ptr<P>, llm::LlmError> built) {
  if (!built) return std::unexpected(errors::llm_error_to_napi(built.error()));
  return std::shared_ptr<llm::CompletionModel>(std::move(*built));
}

template <OptionsVendorId Id>
Result<napi_value> options_vendor_factory(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, JsProviderOptions::from_optional_napi_value(env, call->args[0]));
  VORNEK_TRY_VALUE(provider, build_options_vendor(Id, std::move(*options).into_options()));
  return factory_made_model(*call, std::move(*provider), options_vendor_factory_name(Id));
}

// ollama and lmStudio: host, port and model, all required; no key is looked up.
using LocalServerConstructor = std::shared_ptr<llm::CustomProvider> (*)(std::string_view,
                                                                        std::uint16_t, std::string);

template <LocalServerConstructor Make>
Result<napi_value> local_server_factory(napi_env env, napi_callback_info info,
                                        std::string_view js_name) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(host, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(port, napi::from_napi<std::uint16_t>(env, call->args[1]));
  VORNEK_TRY_VALUE(model, napi::from_napi<std::string>(env, call->args[2]));
  return factory_made_model(*call, Make(*host, *port, std::move(*model)), js_name);
}

}  // namespace

Result<napi_value> model_openai(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::OpenAi>(env, info);
}
Result<napi_value> model_anthropic(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::Anthropic>(env, info);
}
Result<napi_value> model_gemini(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::Gemini>(env, info);
}
Result<napi_value> model_openrouter(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::OpenRouter>(env, info);
}
Result<napi_value> model_perplexity(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::Perplexity>(env, info);
}
Result<napi_value> model_groq(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::Groq>(env, info);
}
Result<napi_value> model_mistral(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::Mistral>(env, info);
}
Result<napi_value> model_deepseek(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::DeepSeek>(env, info);
}
Result<napi_value> model_together(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::Together>(env, info);
}
Result<napi_value> model_fireworks(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::Fireworks>(env, info);
}
Result<napi_value> model_cohere(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::Cohere>(env, info);
}
Result<napi_value> model_xai(napi_env env, napi_callback_info info) {
  return options_vendor_factory<OptionsVendorId::Xai>(env, info);
}

Result<napi_value> model_fal(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, JsFalOptions::from_optional_napi_value(env, call->args[0]));
  VORNEK_TRY_VALUE(provider, factory_provider_or_error(
                                 llm::FalProvider::create(std::move(*options).into_options())));
  return factory_made_model(*call, std::move(*provider), "fal");
}

Result<napi_value> model_azure(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, JsAzureOptions::from_napi_value(env, call->args[0]));
  VORNEK_TRY_VALUE(provider, build_azure_vendor(std::move(*options).into_options()));
  return factory_made_model(*call, std::move(*provider), "azure");
}

Result<napi_value> model_bedrock(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, JsBedrockOptions::from_napi_value(env, call->args[0]));
  VORNEK_TRY_VALUE(provider, build_bedrock_vendor(std::move(*options).into_options()));
  return factory_made_model(*call, std::move(*provider), "bedrock");
}

Result<napi_value> model_ollama(napi_env env, napi_callback_info info) {
  return local_server_factory<&llm::CustomProvider::ollama>(env, info, "ollama");
}

Result<napi_value> model_lm_studio(napi_env env, napi_callback_info info) {
  return local_server_factory<&llm::CustomProvider::lm_studio>(env, info, "lmStudio");
}

Result<napi_value> model_openai_compat(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(provider_id, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(config, types::JsOpenAiCompatConfig::from_napi_value(env, call->args[1]));
  return factory_made_model(*call,
                            llm::CustomProvider::openai_compatible(
                                std::move(*provider_id), std::move(*config).into_config()),
                            "openaiCompat");
}

// The object's capability methods serve the model; it is held for as long as the model is.
Result<napi_value> model_custom(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(provider_id, napi::from_napi<std::optional<std::string>>(env, call->args[1]));
  VORNEK_TRY_VALUE(host, bind_js_methods(provider_id->value_or("custom"), env, call->args[0]));
  return factory_made_model(*call, llm::CustomProvider::create(std::move(*host)), "custom");
}

}  // namespace vornek::node::providers
