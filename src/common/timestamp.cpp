#include "common/timestamp.hpp"

#include <fmt/format.h>

#include <array>

namespace vornek::common {

namespace {

constexpr std::array<std::string_view, 4> kMessages = {
    "input is out of range",              // out_of_range
    "input contains invalid characters",  // invalid
    "premature end of input",             // too_short
    "trailing input",                     // too_long
};

// Reads the fixed layout left to right; the first fault found is the one reported.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Exactly `count` digits.
  std::expected<int, TimestampError> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return std::unexpected(TimestampError::too_short());
      const char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(TimestampError::invalid());
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // One character out of `allowed`, returned.
  std::expected<char, TimestampError> one_of(std::string_view allowed) {
    if (at_end()) return std::unexpected(TimestampError::too_short());
    const char c = text_[pos_];
    if (allowed.find(c) == std::string_view::npos) {
      return std::unexpected(TimestampError::invalid());
    }
    ++pos_;
    return c;
  }

  // "." and at least one digit; the microseconds they give.
  std::expected<int, TimestampError> fraction() {
    ++pos_;  // the '.'
    int micros = 0;
    int count = 0;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 6) micros = micros * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) {
      return std::unexpected(at_end() ? TimestampError::too_short() : TimestampError::invalid());
    }
    for (int i = count; i < 6; ++i) micros *= 10;
    return micros;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string TimestampError::message() const {
  return std::string(kMessages[static_cast<std::size_t>(kind_)]);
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
  int micros = 0;
  if (!in.at_end() && in.peek() == '.') {
    VORNEK_READ(fraction, in.fraction());
    micros = *fraction;
  }
  VORNEK_READ(zone, in.one_of("Zz+-"));
  int offset_minutes = 0;
  if (*zone == '+' || *zone == '-') {
    VORNEK_READ(offset_hour, in.digits(2));
    VORNEK_READ(colon3, in.one_of(":"));
    VORNEK_READ(offset_minute, in.digits(2));
    if (*offset_hour > 23 || *offset_minute > 59) {
      return std::unexpected(TimestampError::out_of_range());
    }
    offset_minutes = (*offset_hour * 60 + *offset_minute) * (*zone == '-' ? -1 : 1);
  }
#undef VORNEK_READ
  if (!in.at_end()) return std::unexpected(TimestampError::too_long());

  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                            std::chrono::day(*mday)};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
    return std::unexpected(TimestampError::out_of_range());
  }
  // The local time minus its offset is UTC.
  const Timestamp local =
      sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + microseconds(micros);
  const Timestamp utc = local - minutes(offset_minutes);
  // An offset can carry a time stamp of year 0000 or 9999 outside the years the text has.
  if (utc < sys_days(std::chrono::year(0) / 1 / 1) ||
      utc >= sys_days(std::chrono::year(10000) / 1 / 1)) {
    return std::unexpected(TimestampError::out_of_range());
  }
  return utc;
}

}  // namespace vornek::common
