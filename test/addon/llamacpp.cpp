// Direct calls into the llama.cpp back-end's engine, on the JavaScript thread (they block it for
// the few milliseconds a tiny model needs), so that the tests of the GGUF fixtures and of prompt
// formatting need neither the provider's tasks nor its JavaScript classes.
//
//   llamaCppGenerate(modelPath, messages, maxTokens?, contextLength?, adapterPath?)
//       -> {content, finishReason, promptTokens, completionTokens}
//     loads the model (and the LoRA adapter, at scale 1), generates once with the fixed sampler
//     chain and drops the engine again;
//     messages: [{role: "system" | "user" | "assistant" | "tool", content}]. A failure throws
//     the back-end error's display text.
//   llamaCppPromptTokens(modelPath, messages) -> the prompt's token ids
//
// The value classes of the back-end, which no member of the module returns:
//
//   llamaCppInferenceResult({content?, finishReason, model, promptTokens, completionTokens,
//       totalTokens, totalTimeSec}) -> a LlamaCppInferenceResult holding them
//   llamaCppChunkStream({modelPath?, contextLength?, maxTokens?}, messages)
//       -> a promise of a LlamaCppInferenceChunkStream over a provider's streamed generation
//     (the provider is dropped at once; the stream holds its engine until its end)
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/try.hpp"
#include "llm/llamacpp/llamacpp_engine.hpp"
#include "llm/llamacpp/llamacpp_generation.hpp"
#include "llm/llamacpp/llamacpp_provider.hpp"
#include "llm/llamacpp/model_resolution.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/llamacpp_values.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace llamacpp_test {

using namespace vornek::llm::llamacpp;

napi::Result<std::vector<LlamaCppChatMessage>> read_messages(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(json, napi::from_napi<napi::JsonValue>(env, value));
  std::vector<LlamaCppChatMessage> messages;
  for (const auto& entry : *json) {
    const std::string role = entry.value("role", "user");
    LlamaCppChatRole parsed = LlamaCppChatRole::User;
    if (role == "system") parsed = LlamaCppChatRole::System;
    if (role == "assistant") parsed = LlamaCppChatRole::Assistant;
    if (role == "tool") parsed = LlamaCppChatRole::Tool;
    messages.push_back({parsed, entry.value("content", "")});
  }
  return messages;
}

napi::Result<std::shared_ptr<LlamaCppEngine>> load(const std::string& path,
                                                   std::optional<std::size_t> context_length) {
  auto engine = LlamaCppEngine::load({path, model_display_name(path), context_length, {}});
  if (!engine)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, engine.error().message()));
  return std::move(*engine);
}

napi::Result<napi_value> js_generate(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<5>(env, info));
  VORNEK_TRY_VALUE(path, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(messages, read_messages(env, call->args[1]));
  VORNEK_TRY_VALUE(max_tokens, napi::from_napi<std::optional<std::uint32_t>>(env, call->args[2]));
  VORNEK_TRY_VALUE(context, napi::from_napi<std::optional<std::uint32_t>>(env, call->args[3]));
  std::optional<std::size_t> context_length;
  if (*context) context_length = **context;
  VORNEK_TRY_VALUE(adapter_path, napi::from_napi<std::optional<std::string>>(env, call->args[4]));
  VORNEK_TRY_VALUE(engine, load(*path, context_length));
  std::vector<LlamaCppAdapter> adapters;
  if (*adapter_path) {
    auto adapter = init_adapter(**engine, **adapter_path);
    if (!adapter)
      return std::unexpected(napi::Error(napi::Status::GenericFailure, adapter.error()));
    auto handle = std::make_shared<AdapterHandle>();
    handle->adapter = *adapter;
    adapters.push_back({**adapter_path, **adapter_path, handle, 1.0f, *engine});
  }
  auto result = generate(**engine, adapters, *messages, {*max_tokens});
  adapters.clear();
  if (!result)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, result.error().message()));
  napi::JsonValue out = {{"content", result->content ? napi::JsonValue(*result->content) : nullptr},
                         {"finishReason", result->finish_reason},
                         {"promptTokens", result->usage.prompt_tokens},
                         {"completionTokens", result->usage.completion_tokens}};
  return napi::to_napi(env, out);
}

napi::Result<napi_value> js_prompt_tokens(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(path, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(messages, read_messages(env, call->args[1]));
  VORNEK_TRY_VALUE(engine, load(*path, std::nullopt));
  auto tokens = prompt_tokens(**engine, *messages);
  if (!tokens)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, tokens.error().message()));
  return napi::to_napi(env, napi::JsonValue(*tokens));
}

napi::Result<napi_value> js_inference_result(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(json, napi::from_napi<napi::JsonValue>(env, call->args[0]));
  LlamaCppInferenceResult result;
  if (json->contains("content") && !(*json)["content"].is_null())
    result.content = (*json)["content"].get<std::string>();
  result.finish_reason = json->value("finishReason", "");
  result.model = json->value("model", "");
  result.usage.prompt_tokens = json->value("promptTokens", 0u);
  result.usage.completion_tokens = json->value("completionTokens", 0u);
  result.usage.total_tokens = json->value("totalTokens", 0u);
  result.usage.total_time_sec = json->value("totalTimeSec", 0.0f);
  return napi::to_napi(env, node::providers::JsLlamaCppInferenceResult{std::move(result)});
}

// On the runtime: the stream's generation runs on a task of the runtime that starts it.
runtime::Awaitable<napi::Result<node::providers::JsLlamaCppInferenceChunkStream>> chunk_stream_body(
    LlamaCppOptions options, std::vector<LlamaCppChatMessage> messages, GenerationLimits limits) {
  auto provider = LlamaCppProvider::from_options(
      std::move(options),
      [](const std::optional<std::string>&)
          -> std::expected<std::shared_ptr<ModelFiles>, std::string> {
        return std::unexpected(std::string("no model files in this test"));
      });
  if (!provider)
    co_return std::unexpected(
        napi::Error(napi::Status::GenericFailure, provider.error().message()));
  co_return node::providers::JsLlamaCppInferenceChunkStream::over(
      (*provider)->generate_stream(std::move(messages), limits));
}

napi::Result<napi_value> js_chunk_stream(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(json, napi::from_napi<napi::JsonValue>(env, call->args[0]));
  VORNEK_TRY_VALUE(messages, read_messages(env, call->args[1]));
  LlamaCppOptions options;
  if (json->contains("modelPath")) options.base.model_id = (*json)["modelPath"].get<std::string>();
  if (json->contains("contextLength"))
    options.base.context_length = (*json)["contextLength"].get<std::size_t>();
  GenerationLimits limits;
  if (json->contains("maxTokens")) limits.max_tokens = (*json)["maxTokens"].get<std::uint32_t>();
  return napi::execute_future<node::providers::JsLlamaCppInferenceChunkStream>(
      env, chunk_stream_body(std::move(options), std::move(*messages), limits));
}

}  // namespace llamacpp_test

void register_llamacpp_exports() {
  napi::register_function_export("llamaCppGenerate", napi::js_callback<llamacpp_test::js_generate>);
  napi::register_function_export("llamaCppPromptTokens",
                                 napi::js_callback<llamacpp_test::js_prompt_tokens>);
  napi::register_function_export("llamaCppInferenceResult",
                                 napi::js_callback<llamacpp_test::js_inference_result>);
  napi::register_function_export("llamaCppChunkStream",
                                 napi::js_callback<llamacpp_test::js_chunk_stream>);
}

}  // namespace vornek::test
