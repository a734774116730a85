/*
 * Converts between float seconds, milliseconds and a 64-bit nanosecond count, and formats that
 * count for reading. Input out of range is either reported as an error or clamped to the maximum,
 * so no conversion wraps around.
 */
#include "common/duration.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

namespace vornek::common {

namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum's.
constexpr std::array<std::string_view, 2> kMessages = {
    "cannot convert float seconds to Duration: value is negative",               // negative
    "cannot convert float seconds to Duration: value is either too big or NaN",  // too_big_or_nan
};

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::string DurationError::message() const {
  return std::string(kMessages[static_cast<std::size_t>(kind_)]);
}

std::expected<Duration, DurationError> duration_from_secs_f64(double seconds) {
  // NaN goes first because it compares false with everything. Negative infinity is then reported
  // as negative, and only positive infinity reaches the third check.
  if (std::isnan(seconds)) return std::unexpected(DurationError::too_big_or_nan());
  if (seconds < 0) return std::unexpected(DurationError::negative());
  if (!std::isfinite(seconds)) return std::unexpected(DurationError::too_big_or_nan());
  // Whole seconds and the fraction apart: the fraction is exact in a double, and multiplying
  // only it by 1e9 keeps the nanoseconds exact where the whole value would not be.
  const double whole = std::floor(seconds);
  constexpr double kMaxWhole =
      static_cast<double>(std::numeric_limits<std::int64_t>::max() / kNanosPerSecond);
  // Bounds the value at 9223372036 whole seconds before the cast, which would be undefined for a
  // double beyond int64.
  if (whole > kMaxWhole) return std::unexpected(DurationError::too_big_or_nan());
  // Rounding can give a full 1000000000, as for 0.9999999999; the addition below then carries it
  // into the next second.
  const auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  std::int64_t total = 0;
  // The largest whole second still leaves room for only 854775807 ns, so 9223372036.9 fails at the
  // addition.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(whole), kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return std::unexpected(DurationError::too_big_or_nan());
  }
  return Duration(total);
}

Duration duration_from_millis_saturating(std::uint64_t ms) noexcept {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000);
  if (ms > kMaxMs) return Duration::max();
  return Duration(static_cast<Duration::rep>(ms) * 1'000'000);
}

double duration_as_secs_f64(Duration duration) noexcept {
  const std::int64_t count = duration.count();
  // Division truncates towards zero, so both parts share a sign: -1.5 s is -1 plus -0.5.
  return static_cast<double>(count / kNanosPerSecond) +
         static_cast<double>(count % kNanosPerSecond) / 1e9;
}

std::string format_duration(Duration duration) {
  std::int64_t count = duration.count();
  std::string sign;
  std::uint64_t nanos = 0;
  if (count < 0) {
    sign = "-";
    // Adding one before negating avoids overflow: the minimum, -2^63, has no positive int64
    // counterpart.
    nanos = static_cast<std::uint64_t>(-(count + 1)) + 1;  // also for the minimum
  } else {
    nanos = static_cast<std::uint64_t>(count);
  }
  struct Unit {
    std::uint64_t size;
    std::string_view name;
    int digits;  // decimals of a whole unit
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}, {1, "ns", 0}};
  for (const Unit& unit : kUnits) {
    // Zero is below every size and so falls through to ns.
    if (nanos < unit.size && unit.size != 1) continue;
    std::string text = fmt::format("{}{}", sign, nanos / unit.size);
    if (const std::uint64_t rest = nanos % unit.size; rest != 0) {
      // Padding keeps the leading zeros of the fraction: 1050000 ns is 1 ms with rest 50000,
      // padded to "050000", trimmed to "05", giving "1.05ms".
      std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += '.';
      text += fraction;
    }
    text += unit.name;
    return text;
  }
  return "0ns";
}

}  // namespace vornek::common
