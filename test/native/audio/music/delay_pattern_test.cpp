#include "audio/music/delay_pattern.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/music/musicgen_generation.hpp"

namespace {

using vornek::audio::music::delayed_decoder_input;
using vornek::audio::music::DelayedCodes;
using vornek::audio::music::init_delayed_codes;
using vornek::audio::music::undelay_codes;
using vornek::audio::music::undelay_generated_codes;
using vornek::audio::music::UndelayedCodes;

constexpr std::uint32_t k_delay_start = 2048;

// The token codebook k draws at step n, distinct for every pair.
std::uint32_t delay_token(std::size_t step, std::size_t codebook) {
  return static_cast<std::uint32_t>(100 * step + codebook);
}

TEST(DelayPattern, FourCodebooksOverFiftyFramesKeepEachCodebooksOwnFrames) {
  constexpr std::uint32_t S = k_delay_start;
  DelayedCodes lists = init_delayed_codes(4, S);
  EXPECT_EQ(lists, (DelayedCodes{{}, {S}, {S, S}, {S, S, S}}));

  std::vector<std::uint32_t> step_two_input;
  for (std::size_t step = 0; step < 53; ++step) {
    const std::vector<std::uint32_t> input = delayed_decoder_input(lists, step, S);
    ASSERT_EQ(input.size(), 4 * (step + 1));
    if (step == 2) step_two_input = input;
    for (std::size_t k = 0; k < 4 && k <= step; ++k) lists[k].push_back(delay_token(step, k));
  }
  // Row k of step 2: the start token, then what list k held at positions 0 and 1 from its delay
  // on; codebook 3 has nothing of its own yet.
  EXPECT_EQ(step_two_input, (std::vector<std::uint32_t>{S, delay_token(0, 0), delay_token(1, 0),  //
                                                        S, S, delay_token(1, 1),                  //
                                                        S, S, S,                                  //
                                                        S, S, S}));

  const std::optional<UndelayedCodes> undelayed = undelay_codes(lists);
  ASSERT_TRUE(undelayed);
  ASSERT_EQ(undelayed->frames, 50u);
  ASSERT_EQ(undelayed->codes.size(), 200u);
  // Frame f of codebook k was drawn at step f + k: codebook 0 loses its tokens of steps 50 to
  // 52, codebook 1 those of 51 and 52, codebook 2 that of 52, codebook 3 none.
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t f = 0; f < 50; ++f) {
      ASSERT_EQ(undelayed->codes[k * 50 + f], delay_token(f + k, k)) << k << " " << f;
    }
  }
}

TEST(DelayPattern, UndelayTakesTheShortestListAndRefusesOneShorterThanItsDelay) {
  struct Case {
    const char* name;
    DelayedCodes lists;
    std::optional<UndelayedCodes> expected;
  };
  const Case cases[] = {
      {"no lists", {}, UndelayedCodes{{}, 0}},
      {"only delays", {{}, {9}, {9, 9}}, UndelayedCodes{{}, 0}},
      {"uneven lengths", {{1, 2, 3}, {9, 4}}, UndelayedCodes{{1, 4}, 1}},
      {"second list empty", {{1, 2}, {}}, std::nullopt},
      {"last list one short", {{1}, {9, 2}, {9}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(undelay_codes(c.lists), c.expected);
    const auto generated = undelay_generated_codes(c.lists);
    ASSERT_EQ(generated.has_value(), c.expected.has_value());
    if (generated) {
      EXPECT_EQ(generated->codes, c.expected->codes);
      EXPECT_EQ(generated->frames, c.expected->frames);
      EXPECT_EQ(generated->codebooks, c.lists.size());
    } else {
      EXPECT_EQ(generated.error().message(), "delay-pattern undelay failed");
    }
  }
}

}  // namespace
