#include "common/utc_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace utc_time_test {

using vornek::common::format_utc_time;
using vornek::common::in_four_digit_years;
using vornek::common::parse_utc_time;
using vornek::common::TimestampError;
using vornek::common::UtcOffsetStyle;
using vornek::common::UtcTime;
using vornek::common::UtcTimeReading;

// 2024-05-01T10:00:00Z.
constexpr std::int64_t kMay1 = 1'714'557'600;
// 2016-12-31T23:59:59Z, the second before the last leap second.
constexpr std::int64_t kLeapEve = 1'483'228'799;

constexpr UtcTimeReading kJobReading{.keep_leap_second = true, .unicode_minus = true};

// Texts read with a kept leap second and the Unicode minus sign allowed, then written with the
// numeric offset: the instant and the text it is written as.
TEST(UtcTime, ReadsAnyOffsetAndWritesUtcWithANumericOffset) {
  struct Case {
    const char* text;
    UtcTime time;
    const char* written;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", {kMay1, 0}, "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00Z", {kMay1, 0}, "2024-05-01T10:00:00+00:00"},
      {"2024-05-01t10:00:00z", {kMay1, 0}, "2024-05-01T10:00:00+00:00"},
      {"2024-05-01 10:00:00Z", {kMay1, 0}, "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T08:30:00\u221201:30", {kMay1, 0}, "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T08:30:00-01:30", {kMay1, 0}, "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00.5Z", {kMay1, 500'000'000}, "2024-05-01T10:00:00.500+00:00"},
      {"2024-05-01T10:00:00.123456Z", {kMay1, 123'456'000}, "2024-05-01T10:00:00.123456+00:00"},
      {"2024-05-01T10:00:00.123456789Z",
       {kMay1, 123'456'789},
       "2024-05-01T10:00:00.123456789+00:00"},
      {"2024-05-01T10:00:00.1234567891Z",
       {kMay1, 123'456'789},
       "2024-05-01T10:00:00.123456789+00:00"},
      {"2024-05-01T10:00:00.000Z", {kMay1, 0}, "2024-05-01T10:00:00+00:00"},
      // A leap second stays second 60, also across an offset and with a fraction.
      {"2016-12-31T23:59:60Z", {kLeapEve, 1'000'000'000}, "2016-12-31T23:59:60+00:00"},
      {"2017-01-01T00:59:60.25+01:00", {kLeapEve, 1'250'000'000}, "2016-12-31T23:59:60.250+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto time = parse_utc_time(c.text, kJobReading);
    ASSERT_TRUE(time.has_value()) << time.error().message();
    EXPECT_EQ(*time, c.time);
    EXPECT_EQ(format_utc_time(*time, UtcOffsetStyle::plus_zero), c.written);
    // What is written reads back to the same instant.
    EXPECT_EQ(parse_utc_time(c.written, kJobReading), c.time);
  }
}

TEST(UtcTime, RefusesTextsWithTheParsersReasons) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01T10:00:00+02", "premature end of input"},
      {"2024-05-01T10:00:00Zx", "trailing input"},
      {"2024-05-01T10:00:00+02:00 ", "trailing input"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:00:61Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"24-05-01T10:00:00Z", "input contains invalid characters"},
      {"submitted yesterday", "input contains invalid characters"},
      // U+2212 is a sign only before an offset.
      {"\u22122024-05-01T10:00:00Z", "input contains invalid characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto time = parse_utc_time(c.text, kJobReading);
    ASSERT_FALSE(time.has_value());
    EXPECT_EQ(time.error().message(), c.reason);
  }
}

TEST(UtcTime, TakesTheUnicodeMinusAndKeepsLeapSecondsOnlyWhenAsked) {
  EXPECT_EQ(parse_utc_time("2024-05-01T08:30:00\u221201:30"),
            std::unexpected(TimestampError::invalid()));
  // Without keeping, a leap second is the first instant of the next minute.
  EXPECT_EQ(parse_utc_time("2016-12-31T23:59:60Z"), (UtcTime{kLeapEve + 1, 0}));
  EXPECT_EQ(format_utc_time(UtcTime{kMay1, 0}), "2024-05-01T10:00:00Z");
}

TEST(UtcTime, KnowsTheYearsWhoseTextReadsBack) {
  const auto first = parse_utc_time("0000-01-01T00:00:00Z");
  const auto last = parse_utc_time("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(first && last);
  EXPECT_TRUE(in_four_digit_years(*first));
  EXPECT_TRUE(in_four_digit_years(*last));
  // An offset carries a text of year 0000 or 9999 outside them.
  const auto before = parse_utc_time("0000-01-01T00:00:00+00:01");
  const auto after = parse_utc_time("9999-12-31T23:59:59-00:01");
  ASSERT_TRUE(before && after);
  EXPECT_FALSE(in_four_digit_years(*before));
  EXPECT_FALSE(in_four_digit_years(*after));
  EXPECT_EQ(format_utc_time(*before, UtcOffsetStyle::plus_zero), "-0001-12-31T23:59:00+00:00");
}

}  // namespace utc_time_test
