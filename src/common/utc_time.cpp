/*
 * Converts between RFC 3339 text and a count of seconds since 1970 with nanoseconds beside it.
 * Parsing walks the text once with a Reader, checks the field ranges, then turns the date into a
 * day number and subtracts the offset; formatting splits the seconds into day and second of day
 * and turns the day number back into a date. Both directions rest on a pair of inverse calendar
 * functions that start the year in March, so that the leap day comes last. A leap second travels
 * as nanoseconds of 1'000'000'000 or more.
 */
#include "common/utc_time.hpp"

#include <fmt/format.h>

namespace vornek::common {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, for any year that fits.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to get the floor; `yoe`
  // then stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  // Day of the year from 1 March as 0. The fraction 153/5 reproduces the run of 31 and 30 day
  // months: April (1) gives (153 + 2) / 5 = 31 days before it.
  const std::uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the era is 4 and `doe` 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, gives (146096
  // - 100 + 4 - 1) / 365 = 399, not 400.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Day 30 gives 152 / 153 = 0, still March; day 31 gives 157 / 153 = 1, April.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// `m` must be 1 to 12, since it indexes the table.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads the fixed layout left to right; the first fault found is the one reported.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs a character to be left: call at_end() first.
  char peek() const { return text_[pos_]; }

  void skip_white() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                         text_[pos_] == '\r' || text_[pos_] == '\f' || text_[pos_] == '\v'))
      ++pos_;
  }

  // The letters UTC in any case, taken when they come next.
  bool take_utc() {
    // `pos_` never passes the end of the text, so this subtraction cannot wrap.
    if (text_.size() - pos_ < 3) return false;
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(text_[pos_]) != 'U' || upper(text_[pos_ + 1]) != 'T' || upper(text_[pos_ + 2]) != 'C')
      return false;
    pos_ += 3;
    return true;
  }

  // Exactly `count` digits.
  std::expected<unsigned, TimestampError> digits(int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return std::unexpected(TimestampError::too_short());
      const char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(TimestampError::invalid());
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return value;
  }

  // `bytes` when they come next, taken.
  bool take(std::string_view bytes) {
    // At the end of the text substr gives an empty view, which simply fails to match; the position
    // then stays where it was.
    if (text_.substr(pos_, bytes.size()) != bytes) return false;
    pos_ += bytes.size();
    return true;
  }

  // One character out of `allowed`, returned.
  std::expected<char, TimestampError> one_of(std::string_view allowed) {
    if (at_end()) return std::unexpected(TimestampError::too_short());
    const char c = text_[pos_];
    if (allowed.find(c) == std::string_view::npos)
      return std::unexpected(TimestampError::invalid());
    ++pos_;
    return c;
  }

  // "." and at least one digit: the nanoseconds they give.
  std::expected<std::uint32_t, TimestampError> fraction() {
    ++pos_;  // the '.'
    std::uint32_t nanos = 0;
    int count = 0;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits past the ninth are consumed but not added, which keeps the value within 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0)
      return std::unexpected(at_end() ? TimestampError::too_short() : TimestampError::invalid());
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
    // times, giving 250'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

UtcTime UtcTime::from(std::chrono::system_clock::time_point time) {
  // Rounding down keeps the rest non-negative before 1970: a quarter second before the epoch
  // becomes second -1 with 750'000'000 nanoseconds.
  const auto whole = std::chrono::floor<std::chrono::seconds>(time);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - whole);
  return {whole.time_since_epoch().count(), static_cast<std::uint32_t>(nanos.count())};
}

bool in_four_digit_years(UtcTime time) {
  constexpr std::int64_t kFirst = days_from_civil(0, 1, 1) * kSecondsPerDay;
  constexpr std::int64_t kEnd = days_from_civil(10000, 1, 1) * kSecondsPerDay;
  return time.seconds >= kFirst && time.seconds < kEnd;
}

std::string format_utc_time(UtcTime time, UtcOffsetStyle style) {
  // Floor division: the second of day is never negative.
  std::int64_t days = time.seconds / kSecondsPerDay;
  std::int64_t second_of_day = time.seconds % kSecondsPerDay;
  // Second -1 divides into day 0 and remainder -1, corrected here to day -1 and second 86399:
  // 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const Civil date = civil_from_days(days);
  std::string out = date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year)
                                                        : fmt::format("{:+05}", date.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60);
  std::uint32_t n = time.nanoseconds;
  // Must run before the fraction is appended, because it replaces the last two characters, which
  // are still the seconds.
  if (n >= 1'000'000'000) {
    // A leap second: the minute's second 59 is shown as 60.
    out.resize(out.size() - 2);
    out += fmt::format("{:02}", second_of_day % 60 + 1);
    n -= 1'000'000'000;
  }
  if (n != 0) {
    // 120'000'000 gives ".120", 1'500'000 gives ".001500" and 1'500 gives ".000001500".
    if (n % 1'000'000 == 0)
      out += fmt::format(".{:03}", n / 1'000'000);
    else if (n % 1'000 == 0)
      out += fmt::format(".{:06}", n / 1'000);
    else
      out += fmt::format(".{:09}", n);
  }
  out += style == UtcOffsetStyle::z ? "Z" : "+00:00";
  return out;
}

// Faults of form come before date and time ranges, which are checked only once the whole text is
// read: "2024-13-01" alone is too short, not out of range.
std::expected<UtcTime, TimestampError> parse_utc_time(std::string_view text, UtcTimeReading how) {
  Reader in(text);
  // Each step reads one field or separator, or returns the reader's error.
#define VORNEK_READ(var, expr) \
  auto var = (expr);           \
  if (!var) return std::unexpected(var.error())
  VORNEK_READ(year, in.digits(4));
  VORNEK_READ(dash1, in.one_of("-"));
  VORNEK_READ(month, in.digits(2));
  VORNEK_READ(dash2, in.one_of("-"));
  VORNEK_READ(mday, in.digits(2));
  VORNEK_READ(separator, in.one_of("Tt "));
  VORNEK_READ(hour, in.digits(2));
  VORNEK_READ(colon1, in.one_of(":"));
  VORNEK_READ(minute, in.digits(2));
  VORNEK_READ(colon2, in.one_of(":"));
  VORNEK_READ(second, in.digits(2));
  std::uint32_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    VORNEK_READ(fraction, in.fraction());
    nanos = *fraction;
  }
  if (how.relaxed_zone) in.skip_white();
  using ZoneRead = std::expected<char, TimestampError>;
  const bool utc_letters = how.relaxed_zone && in.take_utc();
  const bool minus_sign = !utc_letters && how.unicode_minus && in.take("\u2212");
  // Only one branch runs, so one_of() reads a character only when neither the letters UTC nor the
  // three-byte Unicode minus has been taken.
  VORNEK_READ(zone, utc_letters ? ZoneRead('Z') : minus_sign ? ZoneRead('-') : in.one_of("Zz+-"));
  std::int64_t offset_minutes = 0;
  if (*zone == '+' || *zone == '-') {
    VORNEK_READ(offset_hour, in.digits(2));
    VORNEK_READ(colon3, in.one_of(":"));
    VORNEK_READ(offset_minute, in.digits(2));
    if (*offset_hour > 23 || *offset_minute > 59)
      return std::unexpected(TimestampError::out_of_range());
    offset_minutes = std::int64_t{*offset_hour} * 60 + *offset_minute;
    if (*zone == '-') offset_minutes = -offset_minutes;
  }
#undef VORNEK_READ
  if (how.relaxed_zone) in.skip_white();
  if (!in.at_end()) return std::unexpected(TimestampError::too_long());

  // The month is tested first so that days_in_month() gets a valid one. Second 60 is accepted in
  // any minute.
  if (*month < 1 || *month > 12 || *mday < 1 || *mday > days_in_month(*year, *month) ||
      *hour > 23 || *minute > 59 || *second > 60)
    return std::unexpected(TimestampError::out_of_range());
  // A kept leap second is the minute's second 59 with a second's worth of nanoseconds more.
  unsigned whole_second = *second;
  if (whole_second == 60 && how.keep_leap_second) {
    whole_second = 59;
    nanos += 1'000'000'000;
  }
  // The local time minus its offset is UTC.
  const std::int64_t local = days_from_civil(*year, *month, *mday) * kSecondsPerDay +
                             std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 +
                             whole_second;
  // 00:30 at +01:00 lands 1800 seconds before midnight, on the previous day. A leap second that is
  // not kept enters `local` as 60, so 23:59:60 becomes the next midnight without further carrying.
  return UtcTime{local - offset_minutes * 60, nanos};
}

}  // namespace vornek::common
