#include "node/providers/model.hpp"

#include "common/try.hpp"
#include "llm/completion_model.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/model_members.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

// A ModelConfig count: read as an unsigned 32-bit number, kept widened.
Result<std::optional<std::uint64_t>> model_config_count(const napi::FieldReader& read,
                                                        std::string_view key) {
  VORNEK_TRY_VALUE(count, read.optional<std::uint32_t>(key));
  if (!*count) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(**count);
}

// Keys in their fixed order; the first bad one ends the read.
Result<std::optional<ModelConfigValues>> read_model_config(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  if (*none) return std::optional<ModelConfigValues>();
  napi::FieldReader read(env, value, "ModelConfig");
  ModelConfigValues config;
  VORNEK_TRY_ASSIGN(config.model_id, read.optional<std::string>("modelId"));
  VORNEK_TRY_ASSIGN(config.context_length, model_config_count(read, "contextLength"));
  VORNEK_TRY_ASSIGN(config.base_url, read.optional<std::string>("baseUrl"));
  VORNEK_TRY_ASSIGN(config.memory_estimate_bytes, model_config_count(read, "memoryEstimateBytes"));
  VORNEK_TRY_ASSIGN(config.max_output_tokens, model_config_count(read, "maxOutputTokens"));
  return std::optional<ModelConfigValues>(std::move(config));
}

}  // namespace

Result<napi_value> model_constructor(napi_env env, napi_callback_info info) {
  // Native code making a `Model` wraps its own value afterwards.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, napi::read_constructor_call<JsModel, 1>(env, info));
  VORNEK_TRY_VALUE(config, read_model_config(env, call->args[0]));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsModel{std::move(*config), nullptr, nullptr}));
  return nullptr;
}

Result<napi_value> model_model_id(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(model, napi::unwrap_this<JsModel>(env, call->this_value));
  const JsModel& self = **model;
  if (self.provider) return napi::to_napi(env, self.provider->model_id());
  std::string id;
  if (self.model_config && self.model_config->model_id) id = *self.model_config->model_id;
  return napi::to_napi(env, id);
}

void register_model_class() {
  constexpr auto id = napi::class_id_of<JsModel>();
  constexpr auto kName = JsModel::kJsName;
  napi::declare_class(id, kName);
  // Members in ascending byte order of their names.
  napi::ClassBlock(id, kName)
      .static_method("anthropic", napi::js_callback<model_anthropic>)
      .static_method("azure", napi::js_callback<model_azure>)
      .static_method("bedrock", napi::js_callback<model_bedrock>)
      .static_method("cohere", napi::js_callback<model_cohere>)
      .method("complete", napi::js_callback<model_complete>)
      .method("completeWithOptions", napi::js_callback<model_complete_with_options>)
      .constructor(napi::js_callback<model_constructor>)
      .static_method("custom", napi::js_callback<model_custom>)
      .static_method("deepseek", napi::js_callback<model_deepseek>)
      .static_method("fal", napi::js_callback<model_fal>)
      .static_method("fireworks", napi::js_callback<model_fireworks>)
      .static_method("gemini", napi::js_callback<model_gemini>)
      .static_method("groq", napi::js_callback<model_groq>)
      .method("isLoaded", napi::js_callback<model_is_loaded>)
      .static_method("lmStudio", napi::js_callback<model_lm_studio>)
      .method("load", napi::js_callback<model_load>)
      .method("memoryBytes", napi::js_callback<model_memory_bytes>)
      .static_method("mistral", napi::js_callback<model_mistral>)
      .getter("modelId", napi::js_callback<model_model_id>)
      .static_method("ollama", napi::js_callback<model_ollama>)
      .static_method("openai", napi::js_callback<model_openai>)
      .static_method("openaiCompat", napi::js_callback<model_openai_compat>)
      .static_method("openrouter", napi::js_callback<model_openrouter>)
      .static_method("perplexity", napi::js_callback<model_perplexity>)
      .method("stream", napi::js_callback<model_stream>)
      .method("streamWithOptions", napi::js_callback<model_stream_with_options>)
      .static_method("together", napi::js_callback<model_together>)
      .method("unload", napi::js_callback<model_unload>)
      .method("withCache", napi::js_callback<model_with_cache>)
      .static_method("withFallback", napi::js_callback<model_with_fallback>)
      .method("withRetry", napi::js_callback<model_with_retry>)
      .static_method("xai", napi::js_callback<model_xai>)
      .commit();
}

}  // namespace vornek::node::providers
