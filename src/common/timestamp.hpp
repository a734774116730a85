#pragma once
// RFC 3339 time stamps: written in UTC with microseconds and "Z"
// ("2024-05-06T07:08:09.123456Z"), read with any offset.
//
// A Timestamp counts microseconds, the precision the text carries, which covers the years
// 0000 to 9999 that the format can express.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vornek::common {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

class TimestampError {
 public:
  enum class Kind : std::uint8_t {
    out_of_range,  //!< a field beyond its range: month 13, 30 February, hour 24, year 10000
    invalid,       //!< a character where the format has no place for it
    too_short,     //!< the text ends before the time stamp does
    too_long,      //!< text after a complete time stamp
  };

  static TimestampError out_of_range() { return TimestampError(Kind::out_of_range); }
  static TimestampError invalid() { return TimestampError(Kind::invalid); }
  static TimestampError too_short() { return TimestampError(Kind::too_short); }
  static TimestampError too_long() { return TimestampError(Kind::too_long); }

  Kind kind() const noexcept { return kind_; }
  //! The kind's fixed English message.
  std::string message() const;

  friend bool operator==(const TimestampError&, const TimestampError&) = default;

 private:
  explicit TimestampError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

//! The current time, to the microsecond.
Timestamp timestamp_now();

//! "YYYY-MM-DDTHH:MM:SS.ffffffZ", always six decimals.
std::string format_rfc3339(Timestamp time);
//! The same for a system-clock time, cut to the microsecond (towards the past).
std::string format_rfc3339(std::chrono::system_clock::time_point time);

//! Reads "YYYY-MM-DD" "T" "HH:MM:SS" [ "." digits ] ( "Z" | ("+" | "-") "HH:MM" ). The
//! separator may also be "t" or a space, and the zone "z". Decimals beyond the sixth are cut. A
//! leap second (":60") reads as the first instant of the next minute, which is what a clock
//! without leap seconds shows next.
std::expected<Timestamp, TimestampError> parse_rfc3339(std::string_view text);

}  // namespace vornek::common
