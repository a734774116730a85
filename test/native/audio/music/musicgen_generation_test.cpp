#include "audio/music/musicgen_generation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fake_musicgen.hpp"

namespace {

using vornek::audio::music::generate_codes;
using vornek::audio::music::generate_samples;
using vornek::audio::music::GenerationParams;
using vornek::audio::music::LogitsSampler;
using vornek::audio::music::MusicError;
using vornek::audio::music::musicgen_frames;
using vornek::audio::music::MusicGenConfig;
using vornek::audio::music::SamplingSettings;
using vornek::audio::music::TokenSampler;
using vornek::audio::music::testing::FakeMusicGen;
using vornek::tensor::TensorError;
using vornek::tokenizer::Tokenizer;

constexpr std::uint32_t k_gen_start = 2048;

const std::string k_gen_t5_tokenizer = std::string(VORNEK_MUSIC_FIXTURES) + "/t5_tokenizer.json";

MusicGenConfig gen_config(std::vector<std::int64_t> upsampling, std::uint32_t rate,
                          std::int64_t vocab_size = 2048) {
  MusicGenConfig config;
  config.audio_codec.upsampling_ratios = std::move(upsampling);
  config.audio_codec.sampling_rate = rate;
  config.decoder.vocab_size = vocab_size;
  return config;
}

// Logits that change with the step, the codebook and the encoder states, so that a draw from
// them depends on everything the generation passes on.
std::vector<float> gen_varied_logits(bool conditional, std::size_t steps, std::size_t codebook) {
  std::vector<float> logits(2048);
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const double phase = 0.37 * i + 1.3 * steps + 2.1 * codebook + (conditional ? 0.0 : 0.5);
    logits[i] = static_cast<float>(4.0 * std::sin(phase));
  }
  return logits;
}

Tokenizer gen_t5_tokenizer() {
  auto tokenizer = Tokenizer::from_file(k_gen_t5_tokenizer);
  EXPECT_TRUE(tokenizer) << tokenizer.error().message();
  return std::move(*tokenizer);
}

// Remembers every logits vector it is asked about and answers with the number of the draw.
class GenRecordingSampler final : public TokenSampler {
 public:
  std::vector<std::vector<float>> seen;
  std::expected<std::uint32_t, TensorError> choose(std::span<const float> logits) override {
    seen.emplace_back(logits.begin(), logits.end());
    return static_cast<std::uint32_t>(seen.size() - 1);
  }
};

TEST(MusicGenGeneration, GuidanceSamplesOnlyTheCodebooksPastTheirDelay) {
  // Conditional logits steps + codebook + i, unconditional ones the codebook: the guided value
  // codebook + (steps + i) × 3 tells the draw's step and codebook and the formula's order.
  const auto script = [](bool conditional, std::size_t steps, std::size_t codebook) {
    std::vector<float> logits(256);
    for (std::size_t i = 0; i < logits.size(); ++i) {
      logits[i] = static_cast<float>(conditional ? steps + codebook + i : codebook);
    }
    return logits;
  };
  MusicGenConfig config = gen_config({8, 5, 4, 4}, 32000, 256);
  config.text_encoder.pad_token_id = 5;
  FakeMusicGen model(config, script);
  GenRecordingSampler sampler;
  const std::uint32_t prompt[] = {7, 8, 1};
  const auto codes = generate_codes(model, config, prompt, 53, 3.0, sampler);
  ASSERT_TRUE(codes) << codes.error().message();

  // The unconditional branch attends to the text encoder's pad token alone.
  EXPECT_EQ(model.encoded, (std::vector<std::vector<std::uint32_t>>{{7, 8, 1}, {5}}));
  ASSERT_EQ(model.logits_calls.size(), 106u);
  // Draws go step after step, codebook after codebook: one at step 0, two at 1, three at 2,
  // four from step 3 on.
  std::size_t draw = 0;
  for (std::size_t step = 0; step < 53; ++step) {
    const FakeMusicGen::LogitsCall& c = model.logits_calls[2 * step];
    const FakeMusicGen::LogitsCall& u = model.logits_calls[2 * step + 1];
    EXPECT_TRUE(c.conditional);
    EXPECT_FALSE(u.conditional);
    EXPECT_EQ(c.steps, step + 1);
    EXPECT_EQ(c.ids, u.ids);
    for (std::size_t k = 0; k < std::min<std::size_t>(step + 1, 4); ++k, ++draw) {
      ASSERT_LT(draw, sampler.seen.size());
      const std::vector<float>& guided = sampler.seen[draw];
      ASSERT_EQ(guided.size(), 256u);
      EXPECT_EQ(guided[0], static_cast<float>(k + (step + 1) * 3)) << step << " " << k;
      EXPECT_EQ(guided[5], static_cast<float>(k + (step + 1 + 5) * 3)) << step << " " << k;
    }
  }
  EXPECT_EQ(draw, sampler.seen.size());
  EXPECT_EQ(draw, 1u + 2 + 3 + 4 * 50);

  // The decoder's input carries the drawn tokens back: at step 3, row 0 is the start token and
  // draws 0, 1 and 3 (codebook 0's at steps 0 to 2), row 3 only start tokens.
  const std::vector<std::uint32_t>& step_three = model.logits_calls[6].ids;
  ASSERT_EQ(step_three.size(), 16u);
  EXPECT_EQ(std::vector<std::uint32_t>(step_three.begin(), step_three.begin() + 4),
            (std::vector<std::uint32_t>{k_gen_start, 0, 1, 3}));
  EXPECT_EQ(std::vector<std::uint32_t>(step_three.begin() + 12, step_three.end()),
            std::vector<std::uint32_t>(4, k_gen_start));

  EXPECT_EQ(codes->frames, 50u);
  EXPECT_EQ(codes->codebooks, 4u);
  ASSERT_EQ(codes->codes.size(), 200u);
  EXPECT_EQ(codes->codes[0], 0u);      // codebook 0, frame 0: the first draw
  EXPECT_EQ(codes->codes[50], 2u);     // codebook 1, frame 0: the second draw of step 1
  EXPECT_EQ(codes->codes[150], 9u);    // codebook 3, frame 0: the last draw of step 3
  EXPECT_EQ(codes->codes[199], 205u);  // codebook 3, frame 49: the very last draw
}

TEST(MusicGenGeneration, OneSeededSamplerDrawsForEveryCodebookAndStepInTurn) {
  // Both branches give the same logits at every step and codebook, so the guided logits never
  // change: any draw that differs from the next draw of one sampler seeded once (a sampler made
  // anew per step or per codebook, a draw spent on a waiting codebook, settings not passed on)
  // shows in the codes.
  const auto script = [](bool, std::size_t, std::size_t) { return gen_varied_logits(true, 0, 0); };
  const std::vector<float> guided = gen_varied_logits(true, 0, 0);
  struct Case {
    const char* name;
    GenerationParams params;
  };
  GenerationParams reseeded;
  reseeded.seed = 1;
  GenerationParams greedy;
  greedy.temperature.reset();
  const Case cases[] = {
      {"the fixed sampling", GenerationParams{}},
      {"another seed", reseeded},
      {"greedy", greedy},
  };
  constexpr std::size_t frames = 6;
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.params.max_steps = frames + 3;
    const MusicGenConfig config = gen_config({8, 5, 4, 4}, 32000);
    FakeMusicGen model(config, script);
    const std::uint32_t prompt[] = {7, 1};
    const auto codes = generate_codes(model, config, prompt, c.params);
    ASSERT_TRUE(codes) << codes.error().message();
    ASSERT_EQ(codes->frames, frames);
    ASSERT_EQ(codes->codes.size(), 4 * frames);

    LogitsSampler reference(SamplingSettings{.temperature = c.params.temperature,
                                             .top_k = c.params.top_k,
                                             .top_p = c.params.top_p,
                                             .seed = c.params.seed});
    // draws[step][k]: step s draws for codebooks 0 … min(s, 3), in that order.
    std::vector<std::vector<std::uint32_t>> draws(c.params.max_steps);
    for (std::size_t step = 0; step < c.params.max_steps; ++step) {
      for (std::size_t k = 0; k < 4 && k <= step; ++k)
        draws[step].push_back(*reference.choose(guided));
    }
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t f = 0; f < frames; ++f) {
        EXPECT_EQ(codes->codes[k * frames + f], draws[f + k][k]) << k << " " << f;
      }
    }
  }
}

TEST(MusicGenGeneration, TheDurationSetsFramesStepsAndSamples) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> upsampling;
    std::uint32_t rate;
    float duration;
    std::size_t frames;
    std::size_t samples;
  };
  const Case cases[] = {
      {"one second of music", {8, 5, 4, 4}, 32000, 1.0f, 50, 32000},
      {"one second of sound", {8, 5, 4, 2}, 16000, 1.0f, 50, 16000},
      {"a hundredth rounds up to a frame", {8, 5, 4, 4}, 32000, 0.01f, 1, 640},
      {"nothing", {8, 5, 4, 4}, 32000, 0.0f, 0, 0},
  };
  const Tokenizer tokenizer = gen_t5_tokenizer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MusicGenConfig config = gen_config(c.upsampling, c.rate);
    FakeMusicGen model(config, gen_varied_logits);
    const auto samples = generate_samples(tokenizer, model, config, "a drum loop", c.duration);
    ASSERT_TRUE(samples) << samples.error().message();
    EXPECT_EQ(samples->size(), c.samples);
    // The frames plus the three steps of the last codebook's delay, two passes each.
    EXPECT_EQ(model.logits_calls.size(), 2 * (c.frames + 3));
    ASSERT_EQ(model.encoded.size(), 2u);
    EXPECT_EQ(model.encoded[0].back(), 1u) << "the end-of-sequence token is added";
    if (c.frames == 0) {
      EXPECT_TRUE(model.decoded.empty());
    } else {
      ASSERT_EQ(model.decoded.size(), 1u);
      EXPECT_EQ(model.decoded[0].frames, c.frames);
    }
  }
}

TEST(MusicGenGeneration, FramesSaturateAndNeverGoNegative) {
  EXPECT_EQ(musicgen_frames(1.0f), 50u);
  EXPECT_EQ(musicgen_frames(60.0f), 3000u);
  EXPECT_EQ(musicgen_frames(0.021f), 2u);
  // 0.1f is a little above 0.1: times 50 in double it is above 5 and would round up to 6.
  EXPECT_EQ(musicgen_frames(0.1f), 5u);
  EXPECT_EQ(musicgen_frames(0.06f), 3u);
  EXPECT_EQ(musicgen_frames(-1.0f), 0u);
  EXPECT_EQ(musicgen_frames(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(musicgen_frames(std::numeric_limits<float>::infinity()),
            std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(musicgen_frames(1e30f), std::numeric_limits<std::size_t>::max());
}

TEST(MusicGenGeneration, TwoCallsGiveTheSameClip) {
  const Tokenizer tokenizer = gen_t5_tokenizer();
  const MusicGenConfig config = gen_config({8, 5, 4, 4}, 32000);
  FakeMusicGen model(config, gen_varied_logits);
  const auto first = generate_samples(tokenizer, model, config, "a drum loop", 1.0f);
  const auto second = generate_samples(tokenizer, model, config, "a drum loop", 1.0f);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(model.decoded.size(), 2u);
  EXPECT_EQ(model.decoded[0].codes, model.decoded[1].codes);
  // The codes are really drawn: many different tokens, none of them the start token.
  const std::vector<std::uint32_t>& codes = model.decoded[0].codes;
  EXPECT_GT(std::set<std::uint32_t>(codes.begin(), codes.end()).size(), 20u);
  for (const std::uint32_t code : codes) EXPECT_LT(code, 2048u);
}

TEST(MusicGenGeneration, TokenizerFailuresComeBeforeAnyModelWork) {
  // No post-processor: an empty prompt yields no token at all.
  auto tokenizer = Tokenizer::from_json(
      R"({"model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["a", -1.0]]}})");
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  struct Case {
    const char* name;
    std::string prompt;
    MusicError::Kind kind;
    std::string text_start;
  };
  const Case cases[] = {
      {"no ids", "", MusicError::Kind::InvalidInput, "tokenizer returned 0 ids for prompt"},
      {"not UTF-8", "\xff", MusicError::Kind::Other, "tokenizer encode failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MusicGenConfig config = gen_config({8, 5, 4, 4}, 32000);
    FakeMusicGen model(config, gen_varied_logits);
    const auto samples = generate_samples(*tokenizer, model, config, c.prompt, 1.0f);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().kind(), c.kind);
    EXPECT_EQ(samples.error().text().substr(0, c.text_start.size()), c.text_start);
    EXPECT_EQ(model.calls(), 0u);
  }
}

TEST(MusicGenGeneration, ModelFailuresEndTheGenerationAsTensorErrors) {
  const Tokenizer tokenizer = gen_t5_tokenizer();
  struct Case {
    const char* name;
    std::int64_t vocab_size;
    std::optional<std::size_t> fail_call;
    std::string text;
    //! Model calls made in all, the failing one included.
    std::size_t calls;
  };
  // One second: two encodings, 53 steps of two decoder passes, then the codec.
  const Case cases[] = {
      {"the prompt's encoding fails", 2048, 0, "model fault", 1},
      {"the pad token's encoding fails", 2048, 1, "model fault", 2},
      {"the decoder fails at step 2", 2048, 6, "model fault", 7},
      {"the codec fails", 2048, 108, "model fault", 109},
      // The fake gives 2048 values per codebook: another vocabulary would give codes the codec
      // has no entry for.
      {"logits of another vocabulary",
       1024,
       {},
       "decoder gave 2048 logits for a codebook, expected 1024",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MusicGenConfig config = gen_config({8, 5, 4, 4}, 32000, c.vocab_size);
    FakeMusicGen model(config, gen_varied_logits);
    model.fail_call = c.fail_call;
    const auto samples = generate_samples(tokenizer, model, config, "a drum loop", 1.0f);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().kind(), MusicError::Kind::Tensor);
    EXPECT_EQ(samples.error().text(), c.text);
    EXPECT_EQ(model.calls(), c.calls) << "no model call after the failure";
  }
}

}  // namespace
