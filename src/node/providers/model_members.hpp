#pragma once
// The member callbacks of `Model`, by the file that defines them. register_model_class lists
// them in the class's member order.

#include "napi/callback.hpp"

namespace vornek::node::providers {

using ModelMember = napi::Result<napi_value> (*)(napi_env, napi_callback_info);

// model.cpp: construction for JavaScript subclasses and identity.
napi::Result<napi_value> model_constructor(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_model_id(napi_env env, napi_callback_info info);

// model_calls.cpp: one completion, one streamed completion.
napi::Result<napi_value> model_complete(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_complete_with_options(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_stream(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_stream_with_options(napi_env env, napi_callback_info info);

// model_lifecycle.cpp: the in-process model behind a `Model`, when there is one.
napi::Result<napi_value> model_load(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_unload(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_is_loaded(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_memory_bytes(napi_env env, napi_callback_info info);

// model_decorators.cpp: new models around this one's provider.
napi::Result<napi_value> model_with_cache(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_with_retry(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_with_fallback(napi_env env, napi_callback_info info);

// model_factories.cpp: a new model over a vendor's provider.
napi::Result<napi_value> model_openai(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_anthropic(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_gemini(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_openrouter(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_perplexity(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_groq(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_mistral(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_deepseek(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_together(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_fireworks(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_cohere(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_xai(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_fal(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_azure(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_bedrock(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_ollama(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_lm_studio(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_openai_compat(napi_env env, napi_callback_info info);
napi::Result<napi_value> model_custom(napi_env env, napi_callback_info info);

}  // namespace vornek::node::providers
