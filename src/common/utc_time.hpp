#pragma once
// UtcTime: a UTC instant to the nanosecond, as a snapshot records when it was taken, with its
// RFC 3339 text form. Whole seconds are counted in 64 bits, so every year an RFC 3339 text can
// name fits, unlike a 64-bit count of nanoseconds (which ends in 2262).

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/timestamp.hpp"

namespace vornek::common {

struct UtcTime {
  std::int64_t seconds = 0;       //!< since 1970-01-01T00:00:00Z; negative before it
  //! Within that second: 0 ..= 999'999'999; 1'000'000'000 and above (to 1'999'999'999) mark a
  //! leap second, shown as second 60 of the minute whose second 59 `seconds` names.
  std::uint32_t nanoseconds = 0;

  //! The instant of a system-clock time (which counts no leap seconds, as UTC texts here do).
  static UtcTime from(std::chrono::system_clock::time_point time);
  static UtcTime now() { return from(std::chrono::system_clock::now()); }

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

//! How parse_utc_time reads a text beyond the strict form.
struct UtcTimeReading {
  //! ":60" stays a leap second (second 59 with 1'000'000'000 nanoseconds more) instead of
  //! reading as the first instant of the next minute.
  bool keep_leap_second = false;
  //! White space may stand before the zone and after the end, and the zone may also be the
  //! letters UTC in any case.
  bool relaxed_zone = false;
  //! The sign of an offset may also be the Unicode minus sign U+2212.
  bool unicode_minus = false;
};

//! How format_utc_time ends the text.
enum class UtcOffsetStyle : std::uint8_t {
  z,          //!< "Z"
  plus_zero,  //!< "+00:00"
};

//! "YYYY-MM-DDTHH:MM:SS" then a fraction only when the nanoseconds are not zero (3 digits for
//! whole milliseconds, else 6 for whole microseconds, else 9), then "Z" (or "+00:00" as `style`
//! asks). A year outside 0000 to 9999 is written with its sign and at least four digits
//! ("+10000", "-0001"). A leap second shows second 60 and the nanoseconds less 1'000'000'000 as
//! its fraction.
std::string format_utc_time(UtcTime time, UtcOffsetStyle style = UtcOffsetStyle::z);

//! Whether `time` falls in the years 0000 to 9999 of UTC, the years whose text reads back: an
//! offset can carry a text of year 0000 or 9999 outside them.
bool in_four_digit_years(UtcTime time);

//! Reads "YYYY-MM-DD" "T" "HH:MM:SS" [ "." digits ] ( "Z" | ("+" | "-") "HH:MM" ) and converts
//! it to UTC. The separator may also be "t" or a space, and the zone "z"; fraction digits beyond
//! the ninth are cut; a leap second (":60") reads as the first instant of the next minute unless
//! `how` keeps it.
std::expected<UtcTime, TimestampError> parse_utc_time(std::string_view text,
                                                      UtcTimeReading how = {});

}  // namespace vornek::common
