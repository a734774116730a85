// candleEngineLogits(model, adapterPaths, scales, tokens, stepwise): builds with the product's
// builders the model of a GGUF file or of a safetensors directory (config.json,
// model.safetensors) with the LoRA adapters merged as a load merges them, and answers the f32
// logits after `tokens`, run in one pass or, `stepwise`, one token a pass through the cache:
// what test/js/candle_engine.test.js compares models with. Blocking.
//
// candleEnginePositionLogits(ggufPath, tokens): the logits of every position of `tokens`, one
// token a pass through the cache as generation runs them, on the model of a GGUF file: what
// test/js/gguf_quantized.test.js holds against llama.cpp's. Blocking.
//
// candleEngineTimings(model, promptTokens, decodeTokens): for bench/tensor_llm.js, the seconds
// of the load, of one pass over a prompt of that many ids, and of that many greedy decode steps
// after it, on the model of a GGUF file or a safetensors directory. Blocking.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "llm/torch_engine/engine_builders.hpp"
#include "llm/torch_engine/lora_adapter.hpp"
#include "llm/torch_engine/model_config.hpp"
#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"
#include "test_support.hpp"

namespace vornek::test {

namespace {

using napi::from_napi;
using napi::to_napi;
namespace torch_engine = llm::torch_engine;

napi::Error engine_failure(std::string text) {
  return napi::Error(napi::Status::GenericFailure, std::move(text));
}

std::expected<std::unique_ptr<torch_engine::LanguageModel>, torch_engine::CandleLlmError> build_safetensors(
    const torch_engine::EngineBuilders& builders, const std::string& dir,
    const std::vector<std::string>& paths, const std::vector<double>& scales) {
  auto config = torch_engine::probe_model_config(dir + "/config.json");
  if (!config) return std::unexpected(config.error());
  auto weights = builders.open_safetensors({dir + "/model.safetensors"});
  if (!weights) return std::unexpected(weights.error());
  torch_engine::SafetensorsBuild build;
  build.config = &*config;
  build.weights = *weights;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto adapter =
        torch_engine::load_peft_adapter(paths[i], "adapter" + std::to_string(i),
                                  static_cast<float>(scales[i]), builders.read_tensor_headers);
    if (!adapter) return std::unexpected(adapter.error());
    build.adapters.push_back(std::move(*adapter));
  }
  auto plan = torch_engine::plan_lora_merge(
      build.adapters, [&](const std::string& name) { return (*weights)->shape(name); });
  if (!plan) return std::unexpected(plan.error());
  build.merges = std::move(*plan);
  return builders.safetensors(build);
}

Result<napi_value> js_candle_engine_logits(napi_env env, napi_callback_info info) {
  auto call = args<5>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto dir = from_napi<std::string>(env, call->args[0]);
  auto paths = from_napi<std::vector<std::string>>(env, call->args[1]);
  auto scales = from_napi<std::vector<double>>(env, call->args[2]);
  auto tokens = from_napi<std::vector<double>>(env, call->args[3]);
  auto stepwise = from_napi<bool>(env, call->args[4]);
  if (!dir || !paths || !scales || !tokens || !stepwise || paths->size() != scales->size() ||
      tokens->empty()) {
    return std::unexpected(
        engine_failure("candleEngineLogits(model, adapterPaths, scales, tokens, stepwise)"));
  }
  const torch_engine::EngineBuilders builders = torch_engine::default_engine_builders();
  auto model = dir->ends_with(".gguf") ? builders.gguf(*dir, torch_engine::ComputeDevice::Cpu)
                                       : build_safetensors(builders, *dir, *paths, *scales);
  if (!model) return std::unexpected(engine_failure(model.error().message()));
  const std::vector<std::uint32_t> ids(tokens->begin(), tokens->end());
  auto logits = (*model)->forward_last_logits(*stepwise ? std::span(ids).first(1) : ids, 0);
  for (std::size_t i = 1; *stepwise && logits && i < ids.size(); ++i) {
    logits = (*model)->forward_last_logits(std::span(ids).subspan(i, 1), i);
  }
  if (!logits) return std::unexpected(engine_failure(logits.error().message()));
  return to_napi(env, std::vector<double>(logits->begin(), logits->end()));
}

Result<napi_value> js_candle_engine_position_logits(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto path = from_napi<std::string>(env, call->args[0]);
  auto tokens = from_napi<std::vector<double>>(env, call->args[1]);
  if (!path || !tokens) {
    return std::unexpected(engine_failure("candleEnginePositionLogits(ggufPath, tokens)"));
  }
  auto model = torch_engine::default_engine_builders().gguf(*path, torch_engine::ComputeDevice::Cpu);
  if (!model) return std::unexpected(engine_failure(model.error().message()));
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const std::uint32_t id[] = {static_cast<std::uint32_t>((*tokens)[i])};
    auto logits = (*model)->forward_last_logits(id, i);
    if (!logits) return std::unexpected(engine_failure(logits.error().message()));
    rows.emplace_back(logits->begin(), logits->end());
  }
  return to_napi(env, std::move(rows));
}

Result<napi_value> js_candle_engine_timings(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto path = from_napi<std::string>(env, call->args[0]);
  auto prompt = from_napi<double>(env, call->args[1]);
  auto decode = from_napi<double>(env, call->args[2]);
  if (!path || !prompt || !decode || *prompt < 1) {
    return std::unexpected(
        engine_failure("candleEngineTimings(model, promptTokens, decodeTokens)"));
  }
  const torch_engine::EngineBuilders builders = torch_engine::default_engine_builders();
  auto start = std::chrono::steady_clock::now();
  auto model = path->ends_with(".gguf") ? builders.gguf(*path, torch_engine::ComputeDevice::Cpu)
                                        : build_safetensors(builders, *path, {}, {});
  if (!model) return std::unexpected(engine_failure(model.error().message()));
  const double load = seconds_since(start);
  std::vector<std::uint32_t> ids(static_cast<std::size_t>(*prompt));
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(1 + i % 200);
  start = std::chrono::steady_clock::now();
  auto logits = (*model)->forward_last_logits(ids, 0);
  const double prefill = seconds_since(start);
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; logits && i < static_cast<std::size_t>(*decode); ++i) {
    const auto best = static_cast<std::uint32_t>(std::max_element(logits->begin(), logits->end()) -
                                                 logits->begin());
    const std::uint32_t next[] = {best};
    logits = (*model)->forward_last_logits(next, ids.size() + i);
  }
  const double decoding = seconds_since(start);
  if (!logits) return std::unexpected(engine_failure(logits.error().message()));
  return to_napi(env, std::vector<double>{load, prefill, decoding});
}

}  // namespace

void register_candle_engine_exports() {
  napi::register_function_export("candleEngineLogits", napi::js_callback<js_candle_engine_logits>);
  napi::register_function_export("candleEnginePositionLogits",
                                 napi::js_callback<js_candle_engine_position_logits>);
  napi::register_function_export("candleEngineTimings",
                                 napi::js_callback<js_candle_engine_timings>);
}

}  // namespace vornek::test
