/*
 * Runs the fixed-level and Karras samplers with a deterministic toy model in place of a network,
 * so that the expected samples can be worked out independently. Helpers turn an unexpected refusal
 * into an exception, and a recording wrapper keeps the sample and time passed to the model at each
 * call. The tests compare schedules, the first input against seeded noise scaled by the first
 * level, and later samples against double-precision steps. Running both samplers on identical
 * levels and seeds isolates the correction that Karras adds from its second step. The last tests
 * cover failures of the model function.
 */
#include "audio/music/diffusion_sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/music/diffusion_noise.hpp"

namespace {

using vornek::audio::music::DenoiseFn;
using vornek::audio::music::DiffusionSampler;
using vornek::audio::music::DiffusionTimestep;
using vornek::audio::music::FixedSigmaSampler;
using vornek::audio::music::gaussian_noise;
using vornek::audio::music::KarrasSampler;
using vornek::tensor::TensorError;

// Throws on a refusal because GoogleTest's ASSERT macros work only in functions that return void;
// the exception then fails the calling test.
std::shared_ptr<const DiffusionSampler> sampler_fixed(std::vector<float> sigmas) {
  auto made = FixedSigmaSampler::create(std::move(sigmas));
  if (!made) throw std::runtime_error(made.error().message());
  return *made;
}

// The bounds go in as minimum, then maximum, although the schedule itself runs downwards from the
// maximum.
std::shared_ptr<const DiffusionSampler> sampler_karras(std::size_t steps, float min, float max) {
  auto made = KarrasSampler::create(steps, min, max);
  if (!made) throw std::runtime_error(made.error().message());
  return *made;
}

// A model whose output depends on both the sample and t, so that consecutive estimates differ.
std::vector<float> sampler_toy_model(std::span<const float> x, float t) {
  std::vector<float> out(x.begin(), x.end());
  for (float& v : out) v = v * t + 0.25f;
  return out;
}

//! What `denoise` was called with.
struct SamplerDenoiseCalls {
  // Entry i here and entry i of `times` belong to the same call.
  std::vector<std::vector<float>> samples;
  std::vector<float> times;
};

// The returned function holds `calls` by reference, so the record must outlive it. Entries are
// appended, so a record reused for a second run would no longer start with that run's first call.
DenoiseFn sampler_recording_toy(SamplerDenoiseCalls& calls) {
  return [&calls](std::span<const float> x,
                  float t) -> std::expected<std::vector<float>, TensorError> {
    calls.samples.emplace_back(x.begin(), x.end());
    calls.times.push_back(t);
    return sampler_toy_model(x, t);
  };
}

std::vector<float> sampler_run_ok(const DiffusionSampler& sampler, std::vector<std::size_t> shape,
                                  std::uint64_t seed, const DenoiseFn& denoise) {
  auto out = sampler.sample(shape, seed, denoise);
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

TEST(DiffusionSampler, RefusesSchedulesItCannotRun) {
  auto empty = FixedSigmaSampler::create({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "sampler needs at least one sigma");
  // The schedule places level i at the fraction i/(steps − 1), which for a single step would be
  // 0/0; two is the smallest count accepted.
  for (std::size_t steps : {0u, 1u}) {
    SCOPED_TRACE(steps);
    auto karras = KarrasSampler::create(steps, 0.002f, 80.0f);
    ASSERT_FALSE(karras);
    EXPECT_EQ(karras.error().message(), "Karras sampler needs at least 2 steps");
  }
  EXPECT_TRUE(KarrasSampler::create(2, 0.002f, 80.0f));
  EXPECT_TRUE(FixedSigmaSampler::create({0.5f}));
}

TEST(DiffusionSampler, SmallVariantListIsSteppedInOrder) {
  auto sampler = sampler_fixed({std::begin(vornek::audio::music::k_stable_audio_small_sigmas),
                                std::end(vornek::audio::music::k_stable_audio_small_sigmas)});
  // The levels are repeated as literals so that a change to the library's constant list fails here
  // instead of changing the expectation with it.
  const std::vector<float> sigmas = {80.0f, 32.0f, 12.8f, 5.12f, 2.048f, 0.819f, 0.328f, 0.03f};
  // The model is given t = σ/(σ + 1) rather than σ. The quotients are formed in float, as the
  // comparisons below are exact.
  const std::vector<float> times = {80.0f / 81.0f,
                                    32.0f / 33.0f,
                                    12.8f / (12.8f + 1.0f),
                                    5.12f / (5.12f + 1.0f),
                                    2.048f / (2.048f + 1.0f),
                                    0.819f / (0.819f + 1.0f),
                                    0.328f / (0.328f + 1.0f),
                                    0.03f / (0.03f + 1.0f)};
  EXPECT_EQ(sampler->num_steps(), 8u);
  std::vector<DiffusionTimestep> expected;
  for (std::size_t i = 0; i < 8; ++i) expected.push_back({times[i], sigmas[i]});
  EXPECT_EQ(sampler->timesteps(), expected);

  SamplerDenoiseCalls calls;
  // The shape 1·4·2 holds 8 values, hence the 8 noise values expected of the first call.
  sampler_run_ok(*sampler, {1, 4, 2}, 0, sampler_recording_toy(calls));
  EXPECT_EQ(calls.times, times);
  // The first call sees the seed's noise at the first level's scale.
  ASSERT_EQ(calls.samples.size(), 8u);
  EXPECT_EQ(calls.samples[0], gaussian_noise(8, 0, 80.0f));
}

TEST(DiffusionSampler, KarrasScheduleRunsFromMaxToMin) {
  auto sampler = sampler_karras(100, 0.002f, 80.0f);
  ASSERT_EQ(sampler->num_steps(), 100u);
  const std::vector<DiffusionTimestep> steps = sampler->timesteps();
  ASSERT_EQ(steps.size(), 100u);
  // The first level must be exact, since the noise compared bit for bit at the end of this test is
  // scaled by 80. The other levels go through seventh powers and roots and are allowed a few units
  // of rounding.
  EXPECT_EQ(steps[0].sigma, 80.0f);
  EXPECT_FLOAT_EQ(steps[99].sigma, 0.002f);
  // (a + i/99·(b − a))^7 with a = 80^(1/7), b = 0.002^(1/7), worked out apart from the code.
  EXPECT_FLOAT_EQ(steps[1].sigma, 75.69118972402653f);
  EXPECT_FLOAT_EQ(steps[50].sigma, 2.40371124810525f);
  EXPECT_FLOAT_EQ(steps[98].sigma, 0.0025583210650633953f);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].t, steps[i].sigma / (steps[i].sigma + 1.0f));
    if (i > 0) {
      EXPECT_LT(steps[i].sigma, steps[i - 1].sigma);
    }
  }
  SamplerDenoiseCalls calls;
  sampler_run_ok(*sampler, {2}, 0, sampler_recording_toy(calls));
  ASSERT_EQ(calls.times.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(calls.times[i], steps[i].t);
  EXPECT_EQ(calls.samples[0], gaussian_noise(2, 0, 80.0f));
}

// One first-order step from σ to σ′ as the update defines it, worked in double precision.
struct SamplerWorkedStep {
  std::vector<double> d;
  std::vector<double> next;
};

// `d` combines the sample with the model's output, and `next` moves the sample to the new level.
// For x = 1, σ = 3 and σ′ = 0.5: t = 0.75, q = √10, the model gives 1, d = (1 − 3)/√10 ≈ −0.632,
// and next = 1/6 − 0.632·2.5 ≈ −1.414.
SamplerWorkedStep sampler_worked_step(const std::vector<double>& x, double sigma, double next) {
  const double t = sigma / (sigma + 1);
  const double q = std::sqrt(sigma * sigma + 1);
  SamplerWorkedStep out;
  for (double v : x) {
    // Repeats the formula of sampler_toy_model in double; the two must change together.
    const double model = v * t + 0.25;
    const double d = v / q - model * sigma / q;
    out.d.push_back(d);
    out.next.push_back(v * (next / sigma) - d * (next - sigma));
  }
  return out;
}

TEST(DiffusionSampler, FixedStepsAreFirstOrderAndEndAtTheLastLevelTimesTheEstimate) {
  auto sampler = sampler_fixed({3.0f, 0.5f});
  const std::vector<float> noise = gaussian_noise(4, 11, 3.0f);
  const std::vector<double> x0(noise.begin(), noise.end());
  const SamplerWorkedStep first = sampler_worked_step(x0, 3.0, 0.5);
  // Stepping to level 0 removes the sample's own term, v·(0/0.5), and leaves −d·(0 − 0.5) = 0.5·d,
  // which is what the final output is compared with.
  const SamplerWorkedStep last = sampler_worked_step(first.next, 0.5, 0.0);
  SamplerDenoiseCalls calls;
  const std::vector<float> out = sampler_run_ok(*sampler, {4}, 11, sampler_recording_toy(calls));
  ASSERT_EQ(calls.samples.size(), 2u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(calls.samples[1][i], first.next[i], 1e-5);
    EXPECT_NEAR(out[i], 0.5 * last.d[i], 1e-5);
  }
}

// Uses the levels, seed and toy model of the previous test, so the expected result differs from
// that one by the correction term alone.
TEST(DiffusionSampler, KarrasCorrectsFromTheSecondStepOn) {
  auto sampler = sampler_karras(2, 0.5f, 3.0f);
  // The worked steps and `c` take the second level as exactly 0.5, so a rounded level must stop
  // the test here.
  ASSERT_EQ(sampler->timesteps()[1].sigma, 0.5f);
  const std::vector<float> noise = gaussian_noise(4, 11, 3.0f);
  const std::vector<double> x0(noise.begin(), noise.end());
  const SamplerWorkedStep first = sampler_worked_step(x0, 3.0, 0.5);
  const SamplerWorkedStep last = sampler_worked_step(first.next, 0.5, 0.0);
  // This is 0.25/−2.5 = −0.1. The final output is therefore 0.5·d₁ − 0.1·(d₁ − d₀) = 0.4·d₁ +
  // 0.1·d₀, with d₀ from the first step and d₁ from the last.
  const double c = 0.5 * 0.5 / (0.5 - 3.0);
  SamplerDenoiseCalls calls;
  const std::vector<float> out = sampler_run_ok(*sampler, {4}, 11, sampler_recording_toy(calls));
  ASSERT_EQ(calls.samples.size(), 2u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // No correction after the first step: there is no previous estimate.
    EXPECT_NEAR(calls.samples[1][i], first.next[i], 1e-5);
    EXPECT_NEAR(out[i], 0.5 * last.d[i] + c * (last.d[i] - first.d[i]), 1e-5);
  }
}

TEST(DiffusionSampler, KarrasSkipsTheCorrectionWhenTheLevelRepeats) {
  struct Case {
    const char* name;
    float sigma_max;
    float sigma_min;
    std::size_t steps;
    bool corrected;
  };
  // Around 1.0 adjacent floats above it are 2^-23 apart, so the two middle rows pin the cutoff: a
  // gap of one such unit counts as a repeat and a gap of two does not.
  const Case cases[] = {
      {"equal levels", 1.0f, 1.0f, 3, false},
      {"one 2^-23 apart", 1.0f + 0x1p-23f, 1.0f, 2, false},
      {"two 2^-23 apart", 1.0f + 0x1p-22f, 1.0f, 2, true},
      {"far apart", 4.0f, 1.0f, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto karras = sampler_karras(c.steps, c.sigma_min, c.sigma_max);
    std::vector<float> sigmas;
    for (const DiffusionTimestep& step : karras->timesteps()) sigmas.push_back(step.sigma);
    ASSERT_EQ(sigmas.front(), c.sigma_max);  // so both start from the same noise
    // Fed the very levels Karras computed, the fixed sampler gives the uncorrected result, so
    // exact equality means that no correction was applied.
    auto fixed = sampler_fixed(sigmas);
    SamplerDenoiseCalls unused_karras, unused_fixed;
    const std::vector<float> corrected =
        sampler_run_ok(*karras, {6}, 5, sampler_recording_toy(unused_karras));
    const std::vector<float> plain =
        sampler_run_ok(*fixed, {6}, 5, sampler_recording_toy(unused_fixed));
    // Without the skip, equal levels would put a zero in the correction's denominator and could
    // turn the output into infinities or NaNs.
    for (float v : corrected) EXPECT_TRUE(std::isfinite(v));
    if (c.corrected) {
      EXPECT_NE(corrected, plain);
    } else {
      EXPECT_EQ(corrected, plain);
    }
  }
}

TEST(DiffusionSampler, SameSeedSameResult) {
  const std::shared_ptr<const DiffusionSampler> samplers[] = {sampler_fixed({2.0f, 1.0f, 0.1f}),
                                                              sampler_karras(4, 0.01f, 5.0f)};
  for (const auto& sampler : samplers) {
    SamplerDenoiseCalls a, b, c;
    const auto first = sampler_run_ok(*sampler, {1, 2, 3}, 0, sampler_recording_toy(a));
    EXPECT_EQ(first, sampler_run_ok(*sampler, {1, 2, 3}, 0, sampler_recording_toy(b)));
    EXPECT_NE(first, sampler_run_ok(*sampler, {1, 2, 3}, 1, sampler_recording_toy(c)));
    // An odd element count reaches the model whole.
    EXPECT_EQ(a.samples[0].size(), 6u);
    SamplerDenoiseCalls odd;
    EXPECT_EQ(sampler_run_ok(*sampler, {1, 1, 3}, 0, sampler_recording_toy(odd)).size(), 3u);
    EXPECT_EQ(odd.samples[0].size(), 3u);
  }
}

// Failing on the third call lets the Karras sampler get past its first corrected step beforehand.
// The error must come back with its kind and message unchanged, and the count shows that no
// further call or retry follows.
TEST(DiffusionSampler, AFailingDenoiseEndsSamplingAtOnce) {
  const std::shared_ptr<const DiffusionSampler> samplers[] = {
      sampler_fixed({std::begin(vornek::audio::music::k_stable_audio_small_sigmas),
                     std::end(vornek::audio::music::k_stable_audio_small_sigmas)}),
      sampler_karras(vornek::audio::music::k_stable_audio_open_steps,
                     vornek::audio::music::k_stable_audio_open_sigma_min,
                     vornek::audio::music::k_stable_audio_open_sigma_max)};
  for (const auto& sampler : samplers) {
    int calls = 0;
    DenoiseFn failing = [&calls](std::span<const float> x,
                                 float t) -> std::expected<std::vector<float>, TensorError> {
      if (++calls == 3) return std::unexpected(TensorError::library("forward failed"));
      return sampler_toy_model(x, t);
    };
    auto out = sampler->sample(std::vector<std::size_t>{1, 2, 2}, 0, failing);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), TensorError::Kind::Library);
    EXPECT_EQ(out.error().message(), "forward failed");
    EXPECT_EQ(calls, 3);
  }
}

// The wrong size is caught after the first of two calls, before a 3-value output could be combined
// with the 4-value sample.
TEST(DiffusionSampler, AnOutputOfAnotherSizeFails) {
  auto sampler = sampler_fixed({1.0f, 0.5f});
  int calls = 0;
  auto out = sampler->sample(
      std::vector<std::size_t>{4}, 0,
      [&calls](std::span<const float>, float) -> std::expected<std::vector<float>, TensorError> {
        ++calls;
        return std::vector<float>(3, 0.0f);
      });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), TensorError::Kind::Shape);
  EXPECT_EQ(out.error().message(), "denoise gave 3 values for a sample of 4 values");
  EXPECT_EQ(calls, 1);
}

}  // namespace
