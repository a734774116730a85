/*
 * Checks a sampler that picks one token index from a list of logits, mostly by measuring how often
 * each index comes up. The frequency tests turn a table row into settings, let one helper draw
 * 20000 tokens from a sampler of its own, and hand the shares to a second helper that compares
 * them with the row. Two further tests call the sampler directly, for logits that offer no choice
 * and for repeatability by seed. Seeds are fixed throughout, so a run gives the same counts each
 * time.
 */
#include "audio/music/logits_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace {

using vornek::audio::music::LogitsSampler;
using vornek::audio::music::SamplingSettings;

// NaN compares false with every number, so a plain search for the maximum that starts on one would
// never leave it; the tests put it first for that reason.
constexpr float k_sampler_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float k_sampler_inf = std::numeric_limits<float>::infinity();

// The inputs sum to 1, so the softmax of their logarithms gives the same probabilities back and
// the expected shares can be read straight off the list.
std::vector<float> sampler_logits_of(const std::vector<double>& probabilities) {
  std::vector<float> logits;
  for (const double p : probabilities) logits.push_back(static_cast<float>(std::log(p)));
  return logits;
}

// How often each entry is drawn in `draws` draws of one sampler.
std::vector<double> sampler_frequencies(const SamplingSettings& settings,
                                        const std::vector<float>& logits, int draws) {
  // One sampler serves all the draws, because a new one per draw would restart from the same seed
  // and repeat its first token.
  LogitsSampler sampler(settings);
  std::vector<double> counts(logits.size(), 0.0);
  for (int i = 0; i < draws; ++i) {
    const auto token = sampler.choose(logits);
    EXPECT_TRUE(token);
    // A failed draw ends the count early and leaves raw counts, not shares; the expectation above
    // has already marked the test as failed.
    if (!token) return counts;
    counts.at(*token) += 1;
  }
  for (double& c : counts) c /= draws;
  return counts;
}

// Entries expected never to come up must never come up; the others within 0.015 of their
// share over 20000 draws (more than five standard deviations).
void sampler_expect_frequencies(const std::vector<double>& actual,
                                const std::vector<double>& expected) {
  // Guards the indexing below, since a fatal assertion returns from this helper; the calling test
  // goes on to its next case.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    if (expected[i] == 0) {
      EXPECT_EQ(actual[i], 0.0);
    } else {
      // An expected share of 1 is still held exactly, because the zero entries beside it allow no
      // stray draw.
      EXPECT_NEAR(actual[i], expected[i], 0.015);
    }
  }
}

TEST(LogitsSampler, CutsAndTemperatureShapeTheDrawnDistribution) {
  const std::vector<float> logits = sampler_logits_of({0.5, 0.3, 0.15, 0.05});
  // Temperature 2 halves each logit, and exp(ln(p) / 2) is the square root of p, so the roots are
  // the new weights. They sum to about 1.866, which lowers the first share from 0.5 to about 0.379
  // and raises the last from 0.05 to about 0.12.
  const double root_sum = std::sqrt(0.5) + std::sqrt(0.3) + std::sqrt(0.15) + std::sqrt(0.05);
  struct Case {
    const char* name;
    std::optional<double> temperature;
    std::optional<std::uint32_t> top_k;
    std::optional<double> top_p;
    std::vector<double> expected;
  };
  // Cuts renormalise what they keep: top-k 2 leaves 0.5 and 0.3, and dividing by 0.8 gives 0.625
  // and 0.375. Top-p keeps entries up to and including the one that reaches the limit: for 0.9 the
  // sum runs 0.5, 0.8, 0.95, so three stay and are divided by 0.95.
  const Case cases[] = {
      {"full distribution", 1.0, {}, {}, {0.5, 0.3, 0.15, 0.05}},
      {"temperature 2 flattens",
       2.0,
       {},
       {},
       {std::sqrt(0.5) / root_sum, std::sqrt(0.3) / root_sum, std::sqrt(0.15) / root_sum,
        std::sqrt(0.05) / root_sum}},
      {"greedy without temperature", {}, 2, 0.9, {1, 0, 0, 0}},
      {"greedy below 1e-7", 1e-8, {}, {}, {1, 0, 0, 0}},
      {"top-k past the vocabulary keeps all", 1.0, 10, {}, {0.5, 0.3, 0.15, 0.05}},
      {"top-k of the vocabulary's size keeps all", 1.0, 4, {}, {0.5, 0.3, 0.15, 0.05}},
      {"top-k 0 sets no limit", 1.0, 0, {}, {0.5, 0.3, 0.15, 0.05}},
      {"top-k 2", 1.0, 2, {}, {0.625, 0.375, 0, 0}},
      {"top-p 0.9 drops the tail", 1.0, {}, 0.9, {0.5 / 0.95, 0.3 / 0.95, 0.15 / 0.95, 0}},
      {"top-p keeps the entry that crosses it", 1.0, {}, 0.7, {0.625, 0.375, 0, 0}},
      {"top-p below the first keeps only it", 1.0, {}, 0.4, {1, 0, 0, 0}},
      {"top-p 0 drops nothing", 1.0, {}, 0.0, {0.5, 0.3, 0.15, 0.05}},
      {"top-p 1 drops nothing", 1.0, {}, 1.0, {0.5, 0.3, 0.15, 0.05}},
      {"top-p past what top-k kept drops nothing", 1.0, 2, 0.9, {0.625, 0.375, 0, 0}},
      {"top-k then top-p", 1.0, 3, 0.7, {0.625, 0.375, 0, 0}},
      // The running sum is of the probabilities before the cut: 0.5 + 0.3 is below 0.82, so the
      // third entry stays; over what top-k kept (0.526 + 0.316) it would be dropped.
      {"top-p sums the uncut probabilities",
       1.0,
       3,
       0.82,
       {0.5 / 0.95, 0.3 / 0.95, 0.15 / 0.95, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SamplingSettings settings{
        .temperature = c.temperature, .top_k = c.top_k, .top_p = c.top_p, .seed = 0};
    sampler_expect_frequencies(sampler_frequencies(settings, logits, 20000), c.expected);
  }
}

TEST(LogitsSampler, TiesRankByIndexAndNaNIsNeverChosen) {
  struct Case {
    const char* name;
    std::optional<double> temperature;
    std::optional<std::uint32_t> top_k;
    std::vector<float> logits;
    std::vector<double> expected;
  };
  // Two logits of 0 weigh exp(0) = 1 each, hence 0.5 apiece once NaN is passed over. Dividing
  // infinite weights by their infinite sum would give NaN, so positive infinities have to be
  // handled apart: they split the draw and finite entries get nothing.
  const Case cases[] = {
      {"greedy takes the first of equal maxima", {}, {}, {1, 3, 3}, {0, 1, 0}},
      {"top-k keeps the first of equals", 1.0, 1, {3, 3, 1}, {1, 0, 0}},
      {"greedy passes over NaN", {}, {}, {k_sampler_nan, 2, 5, k_sampler_nan}, {0, 0, 1, 0}},
      {"a draw passes over NaN", 1.0, {}, {k_sampler_nan, 0, k_sampler_nan, 0}, {0, 0.5, 0, 0.5}},
      {"infinite logits share the weight",
       1.0,
       {},
       {k_sampler_inf, 0, k_sampler_inf},
       {0.5, 0, 0.5}},
      {"negative infinity is never drawn", 1.0, {}, {-k_sampler_inf, 0, 0}, {0, 0.5, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SamplingSettings settings{
        .temperature = c.temperature, .top_k = c.top_k, .top_p = {}, .seed = 0};
    sampler_expect_frequencies(sampler_frequencies(settings, c.logits, 20000), c.expected);
  }
}

TEST(LogitsSampler, RefusesLogitsWithNothingToChoose) {
  const std::vector<float> cases[] = {{},
                                      {k_sampler_nan, k_sampler_nan},
                                      {-k_sampler_inf, -k_sampler_inf},
                                      {k_sampler_nan, -k_sampler_inf}};
  // Runs both ways of choosing, greedy without a temperature and drawn at 1.0, since each must
  // refuse the same inputs with the same text.
  for (const std::optional<double> temperature : {std::optional<double>{}, std::optional(1.0)}) {
    LogitsSampler sampler(
        SamplingSettings{.temperature = temperature, .top_k = {}, .top_p = {}, .seed = 0});
    for (const std::vector<float>& logits : cases) {
      const auto token = sampler.choose(logits);
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().message(),
                "no token to sample: every logit is NaN or negative infinity");
    }
  }
}

TEST(LogitsSampler, TheSeedFixesTheSequenceOfDraws) {
  // Equal logits leave the choice to the generator and the tie order alone, so any difference
  // between two runs comes from the seed.
  const std::vector<float> flat(2048, 0.0f);
  const auto draws_of = [&](std::uint64_t seed) {
    LogitsSampler sampler(
        SamplingSettings{.temperature = 1.0, .top_k = 250, .top_p = 0.9, .seed = seed});
    std::vector<std::uint32_t> tokens;
    for (int i = 0; i < 200; ++i) tokens.push_back(*sampler.choose(flat));
    return tokens;
  };
  const std::vector<std::uint32_t> seed_zero = draws_of(0);
  EXPECT_EQ(seed_zero, draws_of(0));
  EXPECT_NE(seed_zero, draws_of(1));
  // Every draw advances the generator; of the flat distribution top-k keeps indices 0 to 249,
  // whose 12 % top-p 0.9 leaves whole.
  EXPECT_GT(std::set<std::uint32_t>(seed_zero.begin(), seed_zero.end()).size(), 100u);
  EXPECT_LT(*std::max_element(seed_zero.begin(), seed_zero.end()), 250u);
  // Indices 226 to 249 are 24 of the 250 kept, so 200 even draws would miss them all with a chance
  // of about 2 in a billion; a lower maximum means the draws do not reach the whole kept range.
  EXPECT_GT(*std::max_element(seed_zero.begin(), seed_zero.end()), 225u);
}

}  // namespace
