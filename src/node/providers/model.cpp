#include "node/providers/model.hpp"

#include "napi/class_builder.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "node/providers/model_members.hpp"

namespace vornek::node::providers {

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
