#include "core/retry_delay.hpp"

#include <chrono>
#include <limits>
#include <memory>

namespace vornek::core {

namespace {

__extension__ typedef __int128 Signed128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr WallClockNanos kJitterMultiplier = 2862933555777941757ULL;  // 0x27BB2EE687B0B0FD

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kU64Max : product;
}

// A non-negative nanosecond count as a Duration, saturating at Duration::max(): a count beyond
// it would otherwise turn negative, and a negative pause does not wait at all.
common::Duration to_duration(std::uint64_t ns) {
  constexpr auto max = static_cast<std::uint64_t>(common::Duration::max().count());
  return common::Duration(static_cast<common::Duration::rep>(ns > max ? max : ns));
}

}  // namespace

llm::SharedRetryConfig resolve_sub_step_retry(const llm::SharedRetryConfig& step_retry,
                                              const llm::RetryStack& stack) {
  llm::RetryStack levels = stack;
  levels.step = nullptr;
  return levels.resolve(step_retry);
}

common::Duration retry_delay_for_attempt_at(const llm::RetryConfig& config, std::uint32_t attempt,
                                            std::optional<WallClockNanos> wall_ns) {
  const std::uint64_t factor = attempt < 64 ? std::uint64_t{1} << attempt : kU64Max;
  const std::uint64_t base = saturating_mul(config.initial_delay_ms, factor);
  const std::uint64_t delay_ms = base < config.max_delay_ms ? base : config.max_delay_ms;
  const std::uint64_t n = saturating_mul(delay_ms, 1'000'000);
  if (!config.jitter) return to_duration(n);

  int percent = -25;
  if (wall_ns) {
    const WallClockNanos hash = *wall_ns * kJitterMultiplier;  // wraps modulo 2^128
    percent = static_cast<int>(hash % 50) - 25;
  }
  // |percent × n| < 2^71, so nothing here overflows; the division truncates toward zero.
  Signed128 jittered = Signed128(n) + Signed128(percent) * Signed128(n) / 100;
  if (jittered < 0) jittered = 0;
  if (jittered > Signed128(kU64Max)) jittered = Signed128(kU64Max);
  return to_duration(static_cast<std::uint64_t>(jittered));
}

common::Duration retry_delay_for_attempt(const llm::RetryConfig& config, std::uint32_t attempt) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::optional<WallClockNanos> wall_ns;
  if (since_epoch.count() >= 0) wall_ns = static_cast<WallClockNanos>(since_epoch.count());
  return retry_delay_for_attempt_at(config, attempt, wall_ns);
}

}  // namespace vornek::core
