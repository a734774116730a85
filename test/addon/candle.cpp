// A tensor-library language model over a scripted engine, for the JavaScript tests of what needs
// a loaded engine (streams, their failures, requests in turn) while the module has no tensor
// engine of its own:
//
//   candleScriptedProvider(script, failAt?) -> a CandleLlmProvider for the repository "o/m"
//     (a qwen2 configuration and a byte-level tokenizer whose ids are the bytes) served from
//     memory; its model answers the ids of `script` one pass after another, then "</s>", and
//     fails the pass numbered `failAt` (the prefill is 0) with "forward pass failed: scripted
//     failure".
#include <asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "../native/llm/candle/fake_engine.hpp"
#include "common/try.hpp"
#include "llm/candle/candle_backend.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/candle_llm.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace candle_test {

using namespace vornek::llm::candle;

napi::Result<napi_value> js_scripted_provider(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(script, napi::from_napi<std::vector<std::uint32_t>>(env, call->args[0]));
  VORNEK_TRY_VALUE(fail_at, napi::from_napi<std::optional<std::int32_t>>(env, call->args[1]));
  auto hub = std::make_shared<testing::FakeHub>();
  hub->repos["o/m"] = {{"config.json", testing::kQwen2Config},
                       {"tokenizer.json", testing::tokenizer_json()},
                       {"model.safetensors", ""}};
  // The repositories keep their Hub alive; it goes with the provider.
  HubRepoOpener open = [hub](std::string repo, std::string revision, bool progress) {
    return hub->opener()(std::move(repo), std::move(revision), progress);
  };
  auto services = std::make_shared<const EngineLoadServices>(EngineLoadServices{
      std::move(open), testing::scripted_builders(*script, std::make_shared<testing::ModelLog>(),
                                                  {}, {}, fail_at->value_or(-1))});
  auto provider = CandleLlmProvider::create({.model_id = "o/m"}, std::move(services));
  if (!provider) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure, provider.error().message()));
  }
  return napi::instance_from_native(env,
                                    node::providers::JsCandleLlmProvider{
                                        std::make_shared<CandleLlmBackend>(std::move(*provider))});
}

}  // namespace candle_test

void register_candle_exports() {
  napi::register_function_export("candleScriptedProvider",
                                 napi::js_callback<candle_test::js_scripted_provider>);
}

}  // namespace vornek::test
