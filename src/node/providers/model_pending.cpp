// Members not built yet: each throws until its file defines it.
#include "napi/error.hpp"
#include "node/providers/model_members.hpp"

namespace vornek::node::providers {
namespace {

napi::Result<napi_value> model_member_pending() {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not built yet"));
}

}  // namespace

// Factories.
napi::Result<napi_value> model_openai(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_anthropic(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_gemini(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_openrouter(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_perplexity(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_groq(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_mistral(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_deepseek(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_together(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_fireworks(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_cohere(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_xai(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_fal(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_azure(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_bedrock(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_ollama(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_lm_studio(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_openai_compat(napi_env, napi_callback_info) { return model_member_pending(); }
napi::Result<napi_value> model_custom(napi_env, napi_callback_info) { return model_member_pending(); }

}  // namespace vornek::node::providers
