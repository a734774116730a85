/*
 * Both functions work on one atomic, so callers need no lock.
 */
#include "runtime/hand_overs.hpp"

#include <atomic>

namespace vornek::runtime {

namespace {
std::atomic<std::uint64_t> counted{0};
}  // namespace

std::uint64_t hand_overs() noexcept { return counted.load(std::memory_order_relaxed); }

// Relaxed order still loses no concurrent increment; it just orders no other memory.
void count_hand_over() noexcept { counted.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vornek::runtime
