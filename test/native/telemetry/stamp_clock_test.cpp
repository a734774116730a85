// Stamps from the processor's counter: as exact as the clocks' reads around them allow, never
// running backwards, and following the clocks when they are set or change their pace.
#include "telemetry/stamp_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace stamp_clock_test {

using namespace vornek::telemetry;

// A machine's time as the clock sees it: `now` is the true time in nanoseconds, which every read
// moves on by `read_ns`; the counter runs at 3 counts a nanosecond from `counter_base`, and the
// steady clock at `steady_pace` of the true time since `paced_from` (a clock being slewed).
struct Machine {
  std::int64_t now = 1'000'000'000;
  std::int64_t read_ns = 20;
  std::uint64_t counter_base = 5'000'000;
  std::int64_t wall_offset = 1'700'000'000'000'000'000;
  double steady_pace = 1.0;
  std::int64_t paced_from = 0;

  std::int64_t steady_at(std::int64_t t) const {
    if (t <= paced_from) return t;
    return paced_from +
           static_cast<std::int64_t>(static_cast<double>(t - paced_from) * steady_pace);
  }
  std::uint64_t counter_at(std::int64_t t) const {
    return counter_base + static_cast<std::uint64_t>(t) * 3;
  }
};

struct FakeSource {
  Machine* machine;
  std::int64_t steady_ns() const {
    machine->now += machine->read_ns;
    return machine->steady_at(machine->now);
  }
  std::uint64_t wall_ns() const {
    machine->now += machine->read_ns;
    return static_cast<std::uint64_t>(machine->steady_at(machine->now) + machine->wall_offset);
  }
  std::uint64_t counter() const {
    machine->now += machine->read_ns;
    return machine->counter_at(machine->now);
  }
};

using FakeClock = BasicStampClock<FakeSource>;

struct Stamped {
  std::int64_t true_steady;  // the steady clock when the counter was read
  ClockReading stamp;
};

// A stamp taken now and turned into a time at once.
Stamped stamp(FakeClock& clock, Machine& machine) {
  const FakeClock::Taken taken = clock.take(true);
  const std::int64_t true_steady = machine.steady_at(machine.now);
  return Stamped{true_steady, clock.time_of(taken)};
}

// Stamps every `every_ns` for `for_ns`, checking each against the true time and the one before.
void sweep(FakeClock& clock, Machine& machine, std::int64_t every_ns, std::int64_t for_ns,
           std::int64_t tolerance_ns, ClockReading& last) {
  const std::int64_t until = machine.now + for_ns;
  while (machine.now < until) {
    const Stamped s = stamp(clock, machine);
    ASSERT_LE(s.stamp.steady_ns - s.true_steady, tolerance_ns) << "at " << machine.now;
    ASSERT_GE(s.stamp.steady_ns - s.true_steady, -tolerance_ns) << "at " << machine.now;
    ASSERT_GE(s.stamp.steady_ns, last.steady_ns) << "backwards at " << machine.now;
    // The clocks' difference as an anchor's reads measure it: within their spread.
    ASSERT_NEAR(static_cast<double>(static_cast<std::int64_t>(s.stamp.wall_ns) - s.stamp.steady_ns),
                static_cast<double>(machine.wall_offset), 100.0);
    last = s.stamp;
    machine.now += every_ns;
  }
}

TEST(StampClock, LearnsTheRateFromTheClocksThenMapsTheCounterCloseToThem) {
  Machine machine;
  FakeClock clock(true, FakeSource{&machine});
  // While the rate is unknown, a stamp is the clocks' read.
  for (int i = 0; i < 100; ++i) {
    const FakeClock::Taken taken = clock.take(true);
    const std::int64_t before = machine.now;
    const ClockReading reading = clock.time_of(taken);
    EXPECT_EQ(reading.steady_ns, before + machine.read_ns);
    machine.now += 100'000;
  }
  // Past the 16 ms the rate needs: each anchor's reads are 60 ns apart here, so a mapped stamp
  // is within half that of the steady clock, plus the rate's miss (at most 30 ns over 16 ms, so
  // 2 ns a millisecond) and the reads that move the fake's time on.
  ClockReading last{};
  sweep(clock, machine, 700, 50'000'000, 100, last);
  // Stamps a few milliseconds apart read a new anchor each time.
  sweep(clock, machine, 3'000'000, 100'000'000, 100, last);
}

TEST(StampClock, FollowsTheClocksThroughChangesOfPaceSettingAndPauses) {
  struct Case {
    const char* what;
    void (*change)(Machine&);
  };
  const Case cases[] = {
      {"the steady clock slewed 500 ppm faster",
       [](Machine& m) {
         m.paced_from = m.now;
         m.steady_pace = 1.0005;
       }},
      {"the steady clock slewed 500 ppm slower",
       [](Machine& m) {
         m.paced_from = m.now;
         m.steady_pace = 0.9995;
       }},
      {"the system clock set a second on", [](Machine& m) { m.wall_offset += 1'000'000'000; }},
      {"the system clock set back", [](Machine& m) { m.wall_offset -= 3'000'000'000; }},
      {"ten seconds without a stamp", [](Machine& m) { m.now += 10'000'000'000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    FakeClock clock(true, FakeSource{&machine});
    ClockReading last{};
    sweep(clock, machine, 50'000, 30'000'000, 20'000'000, last);  // learning, then mapping
    sweep(clock, machine, 700, 5'000'000, 100, last);
    c.change(machine);
    // The first stamp after a setting of the system clock may still carry the old difference;
    // from the next anchor on (a millisecond) the stamps have the new one.
    machine.now += 1'000'000;
    (void)stamp(clock, machine);
    last = stamp(clock, machine).stamp;
    // Under a slewed clock the mapping meets the clocks again at each anchor: within 500 ppm of
    // a millisecond between them, and never backwards (stamps closer together than that).
    sweep(clock, machine, 200, 50'000'000, 700, last);
  }
}

TEST(StampClock, ReadsThatComeApartOrAJumpOfTheCounterFallBackToTheClocks) {
  Machine machine;
  FakeClock clock(true, FakeSource{&machine});
  ClockReading last{};
  sweep(clock, machine, 50'000, 30'000'000, 20'000'000, last);
  sweep(clock, machine, 700, 2'000'000, 100, last);

  // Reads 2 µs apart (a preempted thread) make no anchor: the mapping serves on, as close to
  // the clocks as the rate is, and still only forwards.
  machine.read_ns = 2'000;
  sweep(clock, machine, 100'000, 20'000'000, 1'000, last);
  machine.read_ns = 20;

  // A counter that jumps back (reset on a resume) starts the learning again: the clocks' reads
  // serve, then the counter once more.
  machine.counter_base -= 4'000'000'000;
  for (int i = 0; i < 10; ++i) {
    const FakeClock::Taken taken = clock.take(true);
    const std::int64_t before = machine.now;
    EXPECT_EQ(clock.time_of(taken).steady_ns, before + machine.read_ns);
    machine.now += 100'000;
  }
  last = ClockReading{};
  sweep(clock, machine, 50'000, 30'000'000, 20'000'000, last);
  sweep(clock, machine, 700, 5'000'000, 100, last);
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
// over a millisecond after 16 ms of learning (at most 2 µs / 16 ms, so 125 ns) and a slewed
// clock (500 ppm of a millisecond, 500 ns).
TEST(StampClock, OnThisMachineStampsFallBetweenTheClocksReadsAroundThem) {
  if (!stamp_counter_serves()) GTEST_SKIP() << "the counter does not serve on this machine";
  StampClock clock(true);
  SystemTimeSource clocks;
  constexpr std::int64_t kTolerance = 2'000;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  std::int64_t last = 0;
  std::size_t mapped = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::int64_t before = clocks.steady_ns();
    const std::uint64_t wall_before = clocks.wall_ns();
    const StampClock::Taken taken = clock.take(true);
    const ClockReading stamp = clock.time_of(taken);
    const std::int64_t after = clocks.steady_ns();
    const std::uint64_t wall_after = clocks.wall_ns();
    ASSERT_GE(stamp.steady_ns + kTolerance, before);
    ASSERT_LE(stamp.steady_ns, after + kTolerance);
    ASSERT_GE(stamp.wall_ns + kTolerance, wall_before);
    ASSERT_LE(stamp.wall_ns, wall_after + kTolerance);
    ASSERT_GE(stamp.steady_ns, last);
    last = stamp.steady_ns;
    if (stamp.steady_ns != before && stamp.steady_ns != after) ++mapped;
  }
  EXPECT_GT(mapped, 0u);
}

}  // namespace stamp_clock_test
