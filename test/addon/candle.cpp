// A tensor-library language model over a scripted engine, for the JavaScript tests of what needs
// a loaded engine (streams, their failures, requests in turn) while the module has no tensor
// engine of its own:
//
//   candleScriptedProvider(script, failAt?) -> a CandleLlmProvider for the repository "o/m"
//     (a qwen2 configuration and a byte-level tokenizer whose ids are the bytes) served from
//     memory; its model answers the ids of `script` one pass after another, then "</s>", and
//     fails the pass numbered `failAt` (the prefill is 0) with "forward pass failed: scripted
//     failure".
//   candleScriptedEmbedProvider() -> a promise of a CandleEmbedProvider for the default model,
//     served from memory (a BERT configuration of hidden size 4, the same tokenizer), whose
//     encoder gives each token a state that depends on its id alone.
#include <asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "../native/llm/torch_engine/fake_engine.hpp"
#include "common/try.hpp"
#include "llm/torch_engine/candle_backend.hpp"
#include "llm/torch_engine/candle_embed_provider.hpp"
#include "napi/async_factory.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/candle_embed.hpp"
#include "node/providers/candle_llm.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace candle_test {

using namespace vornek::llm::torch_engine;

napi::Result<napi_value> js_scripted_provider(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(script, napi::from_napi<std::vector<std::uint32_t>>(env, call->args[0]));
  VORNEK_TRY_VALUE(fail_at, napi::from_napi<std::optional<std::int32_t>>(env, call->args[1]));
  auto hub = std::make_shared<llm::torch_engine::testing::FakeHub>();
  hub->repos["o/m"] = {{"config.json", llm::torch_engine::testing::kQwen2Config},
                       {"tokenizer.json", llm::torch_engine::testing::tokenizer_json()},
                       {"model.safetensors", ""}};
  // The repositories keep their Hub alive; it goes with the provider.
  HubRepoOpener open = [hub](std::string repo, std::string revision, bool progress) {
    return hub->opener()(std::move(repo), std::move(revision), progress);
  };
  auto services = std::make_shared<const EngineLoadServices>(EngineLoadServices{
      std::move(open), llm::torch_engine::testing::scripted_builders(
                           *script, std::make_shared<llm::torch_engine::testing::ModelLog>(), {},
                           {}, fail_at->value_or(-1))});
  auto provider = CandleLlmProvider::create({.model_id = "o/m"}, std::move(services));
  if (!provider) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure, provider.error().message()));
  }
  return napi::instance_from_native(env,
                                    node::providers::JsCandleLlmProvider{
                                        std::make_shared<CandleLlmBackend>(std::move(*provider))});
}

// Each token's state depends on its id alone, so a text's mean is fixed by its own tokens.
class IdEncoder final : public BertEncoder {
 public:
  std::expected<std::vector<float>, std::string> forward(const BertBatch& batch) override {
    std::vector<float> hidden;
    for (std::uint32_t id : batch.ids) {
      for (std::uint32_t d = 0; d < 4; ++d) {
        hidden.push_back(static_cast<float>((id * (d + 3)) % 17) - 8.0f);
      }
    }
    return hidden;
  }
};

constexpr const char* kBertConfig =
    R"({"vocab_size":259,"hidden_size":4,"num_hidden_layers":1,"num_attention_heads":1,)"
    R"("intermediate_size":8,"hidden_act":"gelu","hidden_dropout_prob":0.1,)"
    R"("max_position_embeddings":64,"type_vocab_size":2,"initializer_range":0.02,)"
    R"("layer_norm_eps":1e-12,"pad_token_id":0})";

runtime::Awaitable<napi::Result<node::providers::JsCandleEmbedProvider>> embed_provider_body() {
  auto hub = std::make_shared<llm::torch_engine::testing::FakeHub>();
  hub->repos[kDefaultEmbedModel] = {
      {"config.json", kBertConfig},
      {"tokenizer.json", llm::torch_engine::testing::tokenizer_json()},
      {"model.safetensors", ""}};
  HubRepoOpener open = [hub](std::string repo, std::string revision, bool progress) {
    return hub->opener()(std::move(repo), std::move(revision), progress);
  };
  auto services = std::make_shared<const EmbedLoadServices>(EmbedLoadServices{
      std::move(open),
      [](const BertConfig&, const std::string&,
         ComputeDevice) -> std::expected<std::unique_ptr<BertEncoder>, CandleEmbedError> {
        return std::make_unique<IdEncoder>();
      }});
  auto creating = CandleEmbedProvider::create({}, std::move(services));
  auto made = co_await std::move(creating);
  if (!made) {
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, made.error().message()));
  }
  co_return node::providers::JsCandleEmbedProvider{std::move(*made)};
}

napi::Result<napi_value> js_scripted_embed_provider(napi_env env, napi_callback_info) {
  return napi::execute_future<node::providers::JsCandleEmbedProvider>(env, embed_provider_body());
}

}  // namespace candle_test

void register_candle_exports() {
  napi::register_function_export("candleScriptedProvider",
                                 napi::js_callback<candle_test::js_scripted_provider>);
  napi::register_function_export("candleScriptedEmbedProvider",
                                 napi::js_callback<candle_test::js_scripted_embed_provider>);
}

}  // namespace vornek::test
