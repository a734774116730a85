// The baseline of bench/llamacpp.js: the plainest decode loop llama.cpp allows, on a model the
// back-end's engine loaded, so that the provider's own cost shows against it. It formats the
// prompt as the back-end does, then creates a context, decodes the prompt in one batch and
// samples with the same chain, without stopping at an end-of-generation token.
//
//   llamaCppRawDecode({modelPath, contextLength, threads, tokens}, messages)
//       -> {promptTokens, generated, seconds, firstTokenSeconds}
//     seconds: from the context's creation to the last token's decode; firstTokenSeconds: to
//     the first sampled token. Runs on the JavaScript thread.
#include <llama.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "common/try.hpp"
#include "llm/llamacpp/llamacpp_engine.hpp"
#include "llm/llamacpp/llamacpp_generation.hpp"
#include "llm/llamacpp/model_resolution.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using namespace vornek::llm::llamacpp;
using Clock = std::chrono::steady_clock;

napi::Error failure(std::string text) {
  return napi::Error(napi::Status::GenericFailure, std::move(text));
}

napi::Result<napi_value> js_raw_decode(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(options, napi::from_napi<napi::JsonValue>(env, call->args[0]));
  VORNEK_TRY_VALUE(json, napi::from_napi<napi::JsonValue>(env, call->args[1]));
  std::vector<LlamaCppChatMessage> messages;
  for (const auto& entry : *json)
    messages.push_back({LlamaCppChatRole::User, entry.value("content", "")});
  const std::string path = (*options)["modelPath"].get<std::string>();
  const auto context_length = (*options)["contextLength"].get<std::uint32_t>();
  const auto threads = (*options)["threads"].get<std::int32_t>();
  const auto wanted = (*options)["tokens"].get<std::uint32_t>();

  auto engine = LlamaCppEngine::load({path, model_display_name(path), context_length, {}});
  if (!engine) return std::unexpected(failure(engine.error().message()));
  auto prompt = prompt_tokens(**engine, messages);
  if (!prompt) return std::unexpected(failure(prompt.error().message()));

  const auto started = Clock::now();
  llama_context_params params = llama_context_default_params();
  params.n_ctx = context_length;
  params.n_batch = context_length;
  params.n_threads = threads;
  params.n_threads_batch = threads;
  llama_context* context = llama_init_from_model((*engine)->model(), params);
  if (!context) return std::unexpected(failure("no context"));
  llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  llama_sampler_chain_add(chain, llama_sampler_init_temp(0.8f));
  llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.95f, 1));
  llama_sampler_chain_add(chain, llama_sampler_init_min_p(0.05f, 1));
  llama_sampler_chain_add(chain, llama_sampler_init_dist(1234));

  std::int32_t result = llama_decode(
      context, llama_batch_get_one(prompt->data(), static_cast<std::int32_t>(prompt->size())));
  double first_token = 0;
  std::uint32_t generated = 0;
  for (; result == 0 && generated < wanted; ++generated) {
    llama_token token = llama_sampler_sample(chain, context, -1);
    if (generated == 0) first_token = std::chrono::duration<double>(Clock::now() - started).count();
    result = llama_decode(context, llama_batch_get_one(&token, 1));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  llama_sampler_free(chain);
  llama_free(context);
  if (result != 0) return std::unexpected(failure("decode failed: " + std::to_string(result)));
  napi::JsonValue out = {{"promptTokens", prompt->size()},
                         {"generated", generated},
                         {"seconds", seconds},
                         {"firstTokenSeconds", first_token}};
  return napi::to_napi(env, out);
}

}  // namespace

void register_llamacpp_bench_exports() {
  napi::register_function_export("llamaCppRawDecode", napi::js_callback<js_raw_decode>);
}

}  // namespace vornek::test
