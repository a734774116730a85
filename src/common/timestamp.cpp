#include "common/timestamp.hpp"

#include <fmt/format.h>

#include <array>

#include "common/utc_time.hpp"

namespace vornek::common {

namespace {

constexpr std::array<std::string_view, 4> kTimestampMessages = {
    "input is out of range",              // out_of_range
    "input contains invalid characters",  // invalid
    "premature end of input",             // too_short
    "trailing input",                     // too_long
};

}  // namespace

std::string TimestampError::message() const {
  return std::string(kTimestampMessages[static_cast<std::size_t>(kind_)]);
}

Timestamp timestamp_now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

namespace {

// Writes `value` as `width` decimal digits, zero-padded, into `at`.
void put_digits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string format_rfc3339(Timestamp time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  const int year_number = static_cast<int>(date.year());
  // Years of four digits are written in place: a general formatter costs the trace exporters,
  // which write several stamps a span, more than the rest of a span's text.
  if (year_number < 0 || year_number > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year_number,
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
  }
  std::string text = "0000-00-00T00:00:00.000000Z";
  put_digits(&text[0], static_cast<unsigned>(year_number), 4);
  put_digits(&text[5], static_cast<unsigned>(date.month()), 2);
  put_digits(&text[8], static_cast<unsigned>(date.day()), 2);
  put_digits(&text[11], static_cast<unsigned>(clock.hours().count()), 2);
  put_digits(&text[14], static_cast<unsigned>(clock.minutes().count()), 2);
  put_digits(&text[17], static_cast<unsigned>(clock.seconds().count()), 2);
  put_digits(&text[20], static_cast<unsigned>(clock.subseconds().count()), 6);
  return text;
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  return format_rfc3339(std::chrono::floor<std::chrono::microseconds>(time));
}

std::expected<Timestamp, TimestampError> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  auto utc = parse_utc_time(text);
  if (!utc) return std::unexpected(utc.error());
  // An offset can carry a time stamp of year 0000 or 9999 outside the years the text has.
  constexpr sys_seconds first = sys_days(year(0) / 1 / 1);
  constexpr sys_seconds end = sys_days(year(10000) / 1 / 1);
  const sys_seconds whole{seconds(utc->seconds)};
  if (whole < first || whole >= end) return std::unexpected(TimestampError::out_of_range());
  return whole + floor<microseconds>(nanoseconds(utc->nanoseconds));
}

}  // namespace vornek::common
