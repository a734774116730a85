/*
 * Reads the system's two clocks as nanoseconds and settles, once per process, whether the
 * processor's counter may stand in for them. The answer joins three tests, of the processor, the
 * kernel and the process, and a test that cannot be carried out counts as a no.
 */
#include "telemetry/stamp_clock.hpp"

#include <sys/prctl.h>

#include <chrono>
#include <fstream>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vornek::telemetry {

std::int64_t SystemTimeSource::steady_ns() const noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t SystemTimeSource::wall_ns() const noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

namespace {

bool counter_is_invariant() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The highest extended leaf is asked for first: on a processor without this leaf, bit 8 of what
  // comes back would mean nothing.
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000007) return false;
  __cpuid(0x80000007, eax, ebx, ecx, edx);
  return (edx & (1u << 8)) != 0;
#else
  return false;
#endif
}

// The kernel uses the counter for its clocks only when it found it in step across cores.
bool kernel_clocks_use_counter() {
  std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  return static_cast<bool>(source >> name) && name == "tsc";
}

// A process may have made the counter's instruction fault (PR_SET_TSC).
bool counter_is_readable() {
  int mode = 0;
  return ::prctl(PR_GET_TSC, &mode, 0, 0, 0) == 0 && mode == PR_TSC_ENABLE;
}

}  // namespace

bool stamp_counter_serves() {
  // Worked out on the first call, while other threads calling wait; a later change of clock source
  // or process setting goes unseen.
  static const bool serves =
      counter_is_invariant() && kernel_clocks_use_counter() && counter_is_readable();
  return serves;
}

}  // namespace vornek::telemetry
