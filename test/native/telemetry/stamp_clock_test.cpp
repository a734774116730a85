// Stamps from the processor's counter: as exact as the clocks' reads around them allow, never
// running backwards, and following the clocks when they are set or change their pace.
#include "telemetry/stamp_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace stamp_clock_test {

using namespace vornek::telemetry;

// A machine's time as the clock sees it: `now` is the true time in nanoseconds, which every read
// moves on by `read_ns` plus up to `jitter_ns` more (a seeded sequence, the same in every run);
// the counter runs at 3 counts a nanosecond from `counter_base`, and the steady clock at
// `steady_pace` of the true time from `paced_from` on (a clock being slewed).
struct Machine {
  std::int64_t now = 1'000'000'000;
  std::int64_t read_ns = 20;
  std::int64_t jitter_ns = 0;
  std::uint64_t seed = 12345;
  std::uint64_t counter_base = 5'000'000;
  std::int64_t wall_offset = 1'700'000'000'000'000'000;
  double steady_pace = 1.0;
  std::int64_t paced_from = 0;
  std::int64_t steady_at_counter = 0;  // the steady clock when a stamp first read the counter
  bool counter_read = false;

  std::int64_t steady_at(std::int64_t t) const {
    if (t <= paced_from) return t;
    return paced_from +
           static_cast<std::int64_t>(static_cast<double>(t - paced_from) * steady_pace);
  }
  void read() {
    now += read_ns;
    if (jitter_ns > 0) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      now += static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(jitter_ns));
    }
  }
};

struct FakeSource {
  Machine* machine;
  std::int64_t steady_ns() const {
    machine->read();
    return machine->steady_at(machine->now);
  }
  std::uint64_t wall_ns() const {
    machine->read();
    return static_cast<std::uint64_t>(machine->steady_at(machine->now) + machine->wall_offset);
  }
  std::uint64_t counter() const {
    machine->read();
    if (!machine->counter_read) machine->steady_at_counter = machine->steady_at(machine->now);
    machine->counter_read = true;
    return machine->counter_base + static_cast<std::uint64_t>(machine->now) * 3;
  }
};

using FakeClock = BasicStampClock<FakeSource>;

ClockReading stamp(FakeClock& clock, Machine& machine) {
  machine.counter_read = false;
  return clock.time_of(clock.take(true));
}

// Stamps every `every_ns` for `for_ns`. Each must lie within `tolerance_ns` of the steady clock
// at the moment the stamp's counter was read, must not be before the one before it, and must
// carry the clocks' difference within `tolerance_ns`.
void sweep(FakeClock& clock, Machine& machine, std::int64_t every_ns, std::int64_t for_ns,
           std::int64_t tolerance_ns, ClockReading& last) {
  const std::int64_t until = machine.now + for_ns;
  while (machine.now < until) {
    const ClockReading s = stamp(clock, machine);
    const std::int64_t off = s.steady_ns - machine.steady_at_counter;
    ASSERT_LE(off, tolerance_ns) << "at " << machine.now;
    ASSERT_GE(off, -tolerance_ns) << "at " << machine.now;
    ASSERT_GE(s.steady_ns, last.steady_ns) << "backwards at " << machine.now;
    ASSERT_GE(s.wall_ns, last.wall_ns) << "system clock's part backwards at " << machine.now;
    const std::int64_t difference = static_cast<std::int64_t>(s.wall_ns) - s.steady_ns;
    ASSERT_LE(difference - machine.wall_offset, tolerance_ns) << "at " << machine.now;
    ASSERT_GE(difference - machine.wall_offset, -tolerance_ns) << "at " << machine.now;
    last = s;
    machine.now += every_ns;
  }
}

// Reads of 20 ns and up to 450 ns more: an anchor's four reads may come more than the 1 µs apart
// that the clock takes, and are then read again or left. A stamp is off by at most half of that
// microsecond (the anchor), plus the read after the counter when it is the clocks' own (under
// 0.5 µs), plus the rate's miss (at most 1 µs over 16 ms of learning: 63 ns a millisecond), plus
// what a stamp held at the last one's time carries over: 1.5 µs covers it.
constexpr std::int64_t kJitteredTolerance = 1'500;

TEST(StampClock, LearnsTheRateThenMapsTheCounterCloseToTheClocksAtAnySpacing) {
  for (const std::int64_t every : {700ll, 150'000ll, 1'990'000ll, 2'010'000ll, 30'000'000ll}) {
    SCOPED_TRACE(every);
    Machine machine;
    machine.jitter_ns = 450;
    FakeClock clock(true, FakeSource{&machine});
    // While the rate is unknown, a stamp is the clocks' read.
    for (int i = 0; i < 100; ++i) {
      const ClockReading reading = stamp(clock, machine);
      EXPECT_GE(reading.steady_ns, machine.steady_at_counter);
      EXPECT_LE(reading.steady_ns, machine.now);
      machine.now += 100'000;
    }
    ClockReading last{};
    sweep(clock, machine, every, 400'000'000, kJitteredTolerance, last);
  }
}

TEST(StampClock, FollowsTheClocksThroughChangesOfPaceSettingAndPauses) {
  struct Case {
    const char* what;
    void (*change)(Machine&);
    std::int64_t tolerance_ns;  // after the change
  };
  // Under a slewed clock the rate learned before misses by 500 ppm of a millisecond at most
  // before the next anchor; otherwise a stamp is within the fake's reads of the truth.
  const Case cases[] = {
      {"the steady clock slewed 500 ppm faster",
       [](Machine& m) {
         m.paced_from = m.now;
         m.steady_pace = 1.0005;
       },
       700},
      {"the steady clock slewed 500 ppm slower",
       [](Machine& m) {
         m.paced_from = m.now;
         m.steady_pace = 0.9995;
       },
       700},
      {"the system clock set a second on", [](Machine& m) { m.wall_offset += 1'000'000'000; }, 100},
      {"the system clock set back", [](Machine& m) { m.wall_offset -= 3'000'000'000; }, 100},
      {"ten seconds without a stamp", [](Machine& m) { m.now += 10'000'000'000; }, 100},
      // A suspend that the steady clock did not count and the counter did, inside what a slew
      // could explain: the rate goes on, but is measured afresh, without the suspend in it.
      {"a suspend of 45 ms within 100 s without a stamp",
       [](Machine& m) {
         m.now += 100'000'000'000;
         m.counter_base += 45'000'000 * 3;
       },
       100},
  };
  // Each with exact reads, and again with the jittered reads of the test above.
  for (const std::int64_t jitter : {0ll, 450ll})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(jitter);
      const std::int64_t more = jitter > 0 ? kJitteredTolerance : 0;
      Machine machine;
      machine.jitter_ns = jitter;
      FakeClock clock(true, FakeSource{&machine});
      ClockReading last{};
      sweep(clock, machine, 50'000, 30'000'000, 20'000'000, last);  // learning, then mapping
      sweep(clock, machine, 700, 5'000'000, 100 + more, last);
      c.change(machine);
      // The first stamp after a setting of the system clock may still carry the old difference;
      // from the next anchor on (a millisecond) the stamps have the new one.
      machine.now += 1'000'000;
      last = stamp(clock, machine);
      // Stamps closer together than a slew's miss never go backwards.
      sweep(clock, machine, 200, 50'000'000, c.tolerance_ns + more, last);
      sweep(clock, machine, 0, 20'000'000, c.tolerance_ns + more, last);  // back to back
    }
}

TEST(StampClock, ReadsThatComeApartOrAJumpOfTheCounterLeaveTheClocksReadsAndNeverABackwardStep) {
  Machine machine;
  machine.paced_from = machine.now;
  machine.steady_pace = 1.0005;  // slewed all along: the mapping is the less exact
  FakeClock clock(true, FakeSource{&machine});
  ClockReading last{};
  sweep(clock, machine, 50'000, 30'000'000, 20'000'000, last);
  sweep(clock, machine, 700, 2'000'000, 700, last);

  // Reads 2 µs apart (a preempted thread) make no anchor: stamps are the clocks' reads, off by
  // the read after the counter, for as long as that lasts, and still only forwards.
  machine.read_ns = 2'000;
  sweep(clock, machine, 100'000, 2'000'000'000, 2'100, last);
  machine.read_ns = 20;
  sweep(clock, machine, 700, 5'000'000, 700, last);

  // A counter that jumps back (reset on a resume) starts the learning again: the clocks' reads
  // serve, then the counter once more.
  machine.counter_base -= 4'000'000'000;
  sweep(clock, machine, 50'000, 30'000'000, 100, last);
  sweep(clock, machine, 700, 5'000'000, 700, last);
}

TEST(StampClock, WithoutTheCounterAStampIsTheClocksReadBeforeTheLock) {
  Machine machine;
  FakeClock clock(false, FakeSource{&machine});
  const FakeClock::Taken both = clock.take(true);
  machine.now += 5'000;
  const ClockReading reading = clock.time_of(both);
  EXPECT_EQ(reading.steady_ns, 1'000'000'000 + 20);
  EXPECT_EQ(static_cast<std::int64_t>(reading.wall_ns), 1'000'000'000 + 40 + machine.wall_offset);
  const FakeClock::Taken steady_only = clock.take(false);
  EXPECT_EQ(clock.time_of(steady_only).wall_ns, 0u);
}

// On this machine's own counter, where it serves: stamps between the clocks' reads around them,
// within 2 µs. That covers an anchor's reads (at most 1 µs apart: half of it), the rate's miss
// over a millisecond after 16 ms of learning (at most 1 µs / 16 ms, so 63 ns) and a slewed clock
// (500 ppm of a millisecond, 500 ns).
TEST(StampClock, OnThisMachineStampsFallBetweenTheClocksReadsAroundThem) {
  if (!stamp_counter_serves()) GTEST_SKIP() << "the counter does not serve on this machine";
  StampClock clock(true);
  SystemTimeSource clocks;
  constexpr std::int64_t kTolerance = 2'000;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  std::int64_t last = 0;
  std::uint64_t last_wall = 0;
  std::size_t mapped = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::int64_t before = clocks.steady_ns();
    const std::uint64_t wall_before = clocks.wall_ns();
    const ClockReading stamp = clock.time_of(clock.take(true));
    const std::int64_t after = clocks.steady_ns();
    const std::uint64_t wall_after = clocks.wall_ns();
    ASSERT_GE(stamp.steady_ns + kTolerance, before);
    ASSERT_LE(stamp.steady_ns, after + kTolerance);
    ASSERT_GE(stamp.wall_ns + kTolerance, wall_before);
    ASSERT_LE(stamp.wall_ns, wall_after + kTolerance);
    ASSERT_GE(stamp.steady_ns, last);
    ASSERT_GE(stamp.wall_ns, last_wall);  // unless the system clock is set meanwhile
    last = stamp.steady_ns;
    last_wall = stamp.wall_ns;
    if (stamp.steady_ns != before && stamp.steady_ns != after) ++mapped;
  }
  EXPECT_GT(mapped, 0u);
}

}  // namespace stamp_clock_test
