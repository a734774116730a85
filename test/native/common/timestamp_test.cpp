/*
 * Pins down how instants become RFC 3339 text and how such text is read back. The tables drive
 * both directions: an instant is written with exactly six fraction digits in UTC, then the text is
 * parsed and must give the same instant. Further tables hold texts that differ in form but name
 * one instant, and texts that must be refused with a given message. The tests share no state, so
 * they can run in any order.
 */
#include "common/timestamp.hpp"

#include <gtest/gtest.h>

namespace timestamp_test {

using namespace std::chrono;
using vornek::common::format_rfc3339;
using vornek::common::parse_rfc3339;
using vornek::common::Timestamp;
using vornek::common::TimestampError;

namespace {

// sys_days gives midnight UTC of the date, so the sum is a UTC instant with no time zone involved.
Timestamp at(year_month_day date, microseconds time_of_day) {
  return sys_days(date) + time_of_day;
}

}  // namespace

TEST(Timestamp, FormatsInUtcWithMicroseconds) {
  struct Case {
    Timestamp time;
    const char* text;
  };
  // The rows sit on the edges: the epoch, one microsecond before it, which must borrow from the
  // day and year, and the first and last instants of the years that four digits can hold.
  const Case cases[] = {
      {Timestamp{}, "1970-01-01T00:00:00.000000Z"},
      {Timestamp(microseconds(1'715'000'000'123'456)), "2024-05-06T12:53:20.123456Z"},
      {Timestamp(microseconds(-1)), "1969-12-31T23:59:59.999999Z"},
      {at(year(0) / 1 / 1, microseconds(0)), "0000-01-01T00:00:00.000000Z"},
      {at(year(9999) / 12 / 31, hours(24) - microseconds(1)), "9999-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(c.time), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.time);
  }
  // Years of other widths, which no text parses back, keep the general form.
  EXPECT_EQ(format_rfc3339(at(year(10000) / 1 / 2, hours(3))), "10000-01-02T03:00:00.000000Z");
  // The sign takes one of the four places of the year here, so year -1 is written -001.
  EXPECT_EQ(format_rfc3339(at(year(-1) / 12 / 31, microseconds(5))), "-001-12-31T00:00:00.000005Z");
  // A system-clock time loses what is below the microsecond, towards the past.
  EXPECT_EQ(format_rfc3339(system_clock::time_point(nanoseconds(-1))),
            "1969-12-31T23:59:59.999999Z");
}

TEST(Timestamp, ParsesOffsetsAndTheFormsTheFormatAllows) {
  const Timestamp expected(microseconds(1'715'000'000'123'456));
  // Each offset is subtracted from the local time: 14:53:20 at +02:00 and 07:23:20 at -05:30 are
  // both 12:53:20 UTC.
  const char* same_instant[] = {
      "2024-05-06T12:53:20.123456Z",      "2024-05-06T14:53:20.123456+02:00",
      "2024-05-06T07:23:20.123456-05:30", "2024-05-06t12:53:20.123456z",
      "2024-05-06 12:53:20.123456Z",
      "2024-05-06T12:53:20.1234567891Z",   // beyond microseconds: cut
      "2024-05-07T00:53:20.123456+12:00",  // across a day boundary
  };
  for (const char* text : same_instant) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rfc3339(text), expected);
  }
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-06T12:53:20Z")), "2024-05-06T12:53:20.000000Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-06T12:53:20.1Z")),
            "2024-05-06T12:53:20.100000Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-02-29T00:00:00Z")), "2024-02-29T00:00:00.000000Z");
  // Second 60 is accepted and counted as one second after 23:59:59, so it rolls over into the next
  // day and year. Second 61 is refused in the table of the next test.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2016-12-31T23:59:60Z")), "2017-01-01T00:00:00.000000Z");
}

TEST(Timestamp, RejectsWhatIsNotATimeStamp) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Text that stops early is told apart from a wrong character: "+02" ends where a colon is due,
  // while "+0200" has a digit there. The last two rows have valid fields, but applying the offset
  // moves the instant into year -1 or year 10000.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2024-05-06", "premature end of input"},
      {"2024-05-06T12:53:20", "premature end of input"},
      {"2024-05-06T12:53:20.", "premature end of input"},
      {"2024-05-06T12:53:20+02", "premature end of input"},
      {"2024-05-06T12:53:20Zjunk", "trailing input"},
      {"2024-05-06X12:53:20Z", "input contains invalid characters"},
      {"2024-5-06T12:53:20Z", "input contains invalid characters"},
      {"2024-05-06T12:53:20.Z", "input contains invalid characters"},
      {"2024-05-06T12:53:20+0200", "input contains invalid characters"},
      {"2024-05-06T12:53:20 UTC", "input contains invalid characters"},
      {"2024-13-06T12:53:20Z", "input is out of range"},
      {"2024-00-06T12:53:20Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-04-31T00:00:00Z", "input is out of range"},
      {"2024-05-06T24:00:00Z", "input is out of range"},
      {"2024-05-06T12:60:00Z", "input is out of range"},
      {"2024-05-06T12:00:61Z", "input is out of range"},
      {"2024-05-06T12:00:00+24:00", "input is out of range"},
      {"2024-05-06T12:00:00+01:60", "input is out of range"},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    // The streamed text is evaluated only when the assertion fails, which is when a time was
    // parsed, so the dereference there has a value.
    ASSERT_FALSE(parsed) << format_rfc3339(*parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

}  // namespace timestamp_test
