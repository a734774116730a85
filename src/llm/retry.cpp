/*
 * Works out how long a failed model call waits before its next try, and which scope's policy
 * applies. delay_for_attempt takes the server's wait or backoff_ms, caps it and adds the jitter
 * last. Apart from the per-thread jitter generator, nothing here keeps state between calls.
 */
#include "llm/retry.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace vornek::llm {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kU64Max : product;
}

// The jitter needs no cryptographic quality, only a fresh draw per call without a lock: one
// generator per thread, seeded once from the system's entropy.
std::uint64_t draw_jitter_bits() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

common::Duration RetryConfig::delay_for_attempt(std::uint32_t attempt,
                                                std::optional<std::uint64_t> retry_after_ms) const {
  std::uint64_t delay_ms = 0;
  if (honor_retry_after && retry_after_ms) {
    delay_ms = *retry_after_ms;
  } else {
    delay_ms = backoff_ms(attempt);
  }
  if (delay_ms > max_delay_ms) delay_ms = max_delay_ms;

  if (jitter) {
    // The remainder lies in 0 to 25: a capped delay of 30000 ms with a draw of 25 gains 7500 and
    // becomes 37500 ms.
    const std::uint64_t percent = draw_jitter_bits() % 26;
    // delay_ms × 25 can pass 2^64; 128 bits hold it.
    __extension__ typedef unsigned __int128 Wide;
    const auto extra = static_cast<std::uint64_t>(Wide(delay_ms) * percent / 100);
    delay_ms = extra > kU64Max - delay_ms ? kU64Max : delay_ms + extra;
  }
  return common::duration_from_millis_saturating(delay_ms);
}

std::uint64_t RetryConfig::backoff_ms(std::uint64_t attempt) const noexcept {
  // Shifting a 64-bit value by 64 or more is undefined, hence the switch. With the default
  // settings, attempt 2 gives 1000 × 4 = 4000 ms and attempt 5 gives 32000, cut to 30000.
  const std::uint64_t factor = attempt < 64 ? std::uint64_t{1} << attempt : kU64Max;
  return std::min(saturating_mul(initial_delay_ms, factor), max_delay_ms);
}

SharedRetryConfig RetryStack::resolve(SharedRetryConfig call_level) const {
  if (call_level) return call_level;
  for (const SharedRetryConfig* level : {&step, &workflow, &pipeline, &provider}) {
    if (*level) return *level;
  }
  return std::make_shared<const RetryConfig>();
}

}  // namespace vornek::llm
