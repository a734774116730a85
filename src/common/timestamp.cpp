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

std::string format_rfc3339(Timestamp time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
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
