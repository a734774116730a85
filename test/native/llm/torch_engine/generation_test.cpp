// The tensor-library engine's sampler and stop tokens, on engines built here around the
// scripted model: which token ends a generation for each kind of engine and configuration, and
// how the seeded sampler chooses.

#include "llm/torch_engine/generation.hpp"

#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "llm/torch_engine/sampler.hpp"

namespace candle_generation_test {
namespace {

using namespace vornek::llm;
using namespace vornek::llm::torch_engine;
using vornek::tensor::TorchDtype;
using namespace vornek::llm::torch_engine::testing;

CandleEngine engine_of(EngineFormat format, std::optional<ModelArchConfig> config,
                       std::vector<std::uint32_t> script, std::optional<std::uint32_t> eos) {
  auto tokenizer = vornek::tokenizer::Tokenizer::from_json(tokenizer_json());
  EXPECT_TRUE(tokenizer.has_value());
  return CandleEngine{
      .format = format,
      .config = std::move(config),
      .tokenizer = std::move(*tokenizer),
      .device = ComputeDevice::Cpu,
      .dtype = TorchDtype::F32,
      .context_length = 4096,
      .eos_token_id = eos,
      .model = std::make_unique<ScriptedModel>(std::move(script), std::make_shared<ModelLog>(), -1),
  };
}

TEST(CandleGeneration, StopTokens) {
  LlamaConfig llama;
  llama.eos_token_id = EosTokenSpec(std::vector<std::uint32_t>{kImEnd, kEos});
  // Only the list's first id stops; "</s>" is generated like any token (and decodes to nothing).
  CandleEngine listed = engine_of(EngineFormat::Safetensors, ModelArchConfig(llama),
                                  {'a', kEos, 'b', kImEnd, 'c'}, kEos);
  auto first = run_completion(&listed, {{"user", "hi"}}, {.max_tokens = 10, .temperature = 0});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->text, "ab");
  EXPECT_EQ(first->completion_tokens, 3u);

  // Without an id in the configuration the engine's own end token stops.
  CandleEngine plain = engine_of(EngineFormat::Safetensors, ModelArchConfig(Qwen2Config{}),
                                 {'a', kImEnd, 'b'}, kImEnd);
  EXPECT_EQ(stop_token_of(plain), kImEnd);
  EXPECT_EQ(run_completion(&plain, {}, {.max_tokens = 10, .temperature = 0})->text, "a");

  // GGUF engines look the end tokens up: this tokenizer has no "<|end|>" but has "</s>".
  CandleEngine gguf = engine_of(EngineFormat::Gguf, std::nullopt, {'a', kImEnd, kEos, 'b'}, {});
  EXPECT_EQ(stop_token_of(gguf), kEos);
  auto stopped = run_completion(&gguf, {{"user", "hi"}}, {.max_tokens = 10, .temperature = 0});
  EXPECT_EQ(stopped->completion_tokens, 2u);

  EXPECT_EQ(run_completion(nullptr, {}, {}).error().message(),
            "candle LLM inference failed: engine slot empty under the mutex after successful load");
}

TEST(CandleSampler, GreedyTiesAndSeededDraws) {
  const std::vector<float> tied{0.5f, 2.0f, 2.0f, -1.0f};
  EXPECT_EQ(Sampler(0.0, std::nullopt).sample(tied).value(), 1u);
  EXPECT_EQ(Sampler(-3.0, 0.5).sample(tied).value(), 1u);
  EXPECT_EQ(Sampler(0.7, std::nullopt).sample({}).error(), "empty logits");

  std::vector<float> spread(32);
  for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<float>(i % 7) * 0.3f;
  auto draws = [&](Sampler sampler) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < 50; ++i) out.push_back(*sampler.sample(spread));
    return out;
  };
  // A new sampler starts from the same seed; top_p 1 is no cut at all.
  EXPECT_EQ(draws(Sampler(0.7, std::nullopt)), draws(Sampler(0.7, std::nullopt)));
  EXPECT_EQ(draws(Sampler(0.7, 1.0)), draws(Sampler(0.7, std::nullopt)));
  EXPECT_EQ(draws(Sampler(0.7, 0.0)), draws(Sampler(0.7, std::nullopt)));
  // A tight nucleus keeps only the most probable ids (those at 6 mod 7).
  for (std::uint32_t id : draws(Sampler(0.7, 0.05))) EXPECT_EQ(id % 7, 6u) << id;
}

}  // namespace
}  // namespace candle_generation_test
