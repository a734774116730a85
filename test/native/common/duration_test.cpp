/*
 * Checks the conversion between float seconds and a Duration counted in nanoseconds, with its two
 * kinds of failure, and the text form of a Duration.
 */
#include "common/duration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace duration_test {

using namespace std::chrono_literals;
using vornek::common::Duration;
using vornek::common::duration_as_secs_f64;
using vornek::common::duration_from_secs_f64;
using vornek::common::DurationError;
using vornek::common::format_duration;

TEST(Duration, FromFloatSecondsRoundsToTheNanosecondAndRejectsWhatIsNoDuration) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    std::expected<Duration, DurationError> expected;
  };
  // The upper limit is that of a signed 64-bit count: 9223372036 s is 9223372036000000000 ns and
  // fits below 9223372036854775807, one second more does not. Rounding goes to the nearest count,
  // so 0.4 ns gives 0 and 0.6 ns gives 1. Minus zero is accepted as zero, while -1e-9 is refused
  // as negative.
  const Case cases[] = {
      {0.0, 0ns},
      {-0.0, 0ns},
      {1.5, 1500ms},
      {0.3, 300ms},  // 0.29999999999999998890 in binary
      {1e-9, 1ns},
      {4e-10, 0ns},
      {6e-10, 1ns},
      {86400.000000001, 86400s + 1ns},
      {9223372036.0, Duration(9'223'372'036'000'000'000)},
      {9223372037.0, std::unexpected(DurationError::too_big_or_nan())},
      {1e300, std::unexpected(DurationError::too_big_or_nan())},
      {kInf, std::unexpected(DurationError::too_big_or_nan())},
      {std::nan(""), std::unexpected(DurationError::too_big_or_nan())},
      {-1e-9, std::unexpected(DurationError::negative())},
      {-kInf, std::unexpected(DurationError::negative())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(duration_from_secs_f64(c.seconds), c.expected);
  }
  EXPECT_EQ(DurationError::negative().message(),
            "cannot convert float seconds to Duration: value is negative");
  EXPECT_EQ(DurationError::too_big_or_nan().message(),
            "cannot convert float seconds to Duration: value is either too big or NaN");
  EXPECT_EQ(duration_as_secs_f64(1500ms), 1.5);
  // The microsecond survives the way there and back only because the count is rounded, not cut
  // off.
  EXPECT_EQ(duration_as_secs_f64(*duration_from_secs_f64(1234.000001)), 1234.000001);
}

TEST(Duration, FormatsWithTheLargestFittingUnit) {
  struct Case {
    Duration duration;
    const char* text;
  };
  // Seconds are the largest unit, so an hour stays 3600 s, and zeros at the end of the fraction
  // are dropped. Duration::min() has no positive counterpart in 64 bits, so its sign cannot be
  // handled by plain negation.
  const Case cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3600s + 1ns, "3600.000000001s"},
      {-1500ms, "-1.5s"},
      {Duration::min(), "-9223372036.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_duration(c.duration), c.text);
  }
}

}  // namespace duration_test
