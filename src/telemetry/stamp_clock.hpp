#pragma once
// Time stamps for notifications that come thick and fast (a span journal's): a read of the
// system's clocks costs about 30 ns here, and each span's creation and close needs both the
// steady and the system clock, so that a short workflow run spends more of its journal's time
// reading clocks than writing records.
//
// Where the processor's time-stamp counter serves (it runs at a constant rate, in step on every
// core, and the kernel's own clocks are made from it), a stamp is a read of the counter turned
// into nanoseconds from an anchor, where both clocks were read beside the counter. The rate is
// learned from the anchors, over 16 ms or more; until then, and wherever the counter does not
// serve, stamps are the clocks' own reads.
//
// A stamp a millisecond or more from the anchor reads a new anchor. While stamps come without
// pause, the time carries on from the last anchor's mapping, and the next millisecond runs a
// little faster or slower so that it ends where the clocks are: stamps never run backwards and
// never drift off. After a pause the new anchor is the clocks' reading. A stamp is off from
// the clocks by no more than an anchor's reads are apart (retried when over a microsecond) plus
// what the rate misses over a millisecond. The system clock is the steady one plus their
// difference, which only changes when the system clock is set (then the next anchor sees it).
// Past a skew that no rate explains (the machine was suspended, the counter reset), the rate is
// learned again.
//
// Not thread-safe: the journal's lock guards it. The counter is read before that lock and
// turned into a time inside it, so that only the cheap part waits outside.

#include <cstdint>

namespace vornek::telemetry {

//! The time of a notification on both clocks, in nanoseconds: the steady clock, and the system
//! clock since the Unix epoch.
struct ClockReading {
  std::int64_t steady_ns;
  std::uint64_t wall_ns;
};

//! The clocks and the counter, as the system offers them.
struct SystemTimeSource {
  std::int64_t steady_ns() const noexcept;
  std::uint64_t wall_ns() const noexcept;
  std::uint64_t counter() const noexcept {
#if defined(__x86_64__)
    return __builtin_ia32_rdtsc();
#else
    return 0;
#endif
  }
};

//! Whether the counter serves for stamps on this machine: invariant, the kernel's clock source,
//! and readable by this process. Found out once.
bool stamp_counter_serves();

template <class Source>
class BasicStampClock {
 public:
  //! What is read before the lock: the counter, or where it does not serve, the clocks
  //! themselves (the steady one only, unless `wall`).
  struct Taken {
    std::uint64_t counter = 0;
    ClockReading reading{};
  };

  //! `use_counter` only where the counter serves (stamp_counter_serves()).
  explicit BasicStampClock(bool use_counter, Source source = {})
      : source_(source), use_counter_(use_counter) {}

  Taken take(bool wall) const noexcept {
    if (use_counter_) return Taken{source_.counter(), {}};
    return Taken{0, ClockReading{source_.steady_ns(), wall ? source_.wall_ns() : 0}};
  }

  ClockReading time_of(const Taken& taken) noexcept {
    if (!use_counter_) return taken.reading;
    if (anchored_) {
      const std::int64_t since = counts_since_anchor(taken.counter);
      if (since > -window_counts_ && since < window_counts_) return mapped(since);
    }
    return reanchor(taken.counter);
  }

  //! The clocks' own reads, now.
  ClockReading read_now() const noexcept {
    return ClockReading{source_.steady_ns(), source_.wall_ns()};
  }

 private:
  static constexpr std::int64_t kWindowNs = 1'000'000;         // an anchor serves a millisecond
  static constexpr std::int64_t kLearnedAfterNs = 16'000'000;  // the rate's shortest baseline
  static constexpr std::int64_t kMostSpreadNs = 1'000;         // an anchor's reads, at most apart
  static constexpr std::int64_t kMostSkewNs = 100'000;         // beyond that, the rate is wrong
  static constexpr std::int64_t kMostDriftPerNs = 1'000;       // a rate off by 1/1000 at most
  static constexpr int kAnchorTries = 3;

  // Both clocks, with the counter read between the two reads of the steady one.
  struct Reading {
    std::int64_t steady_before = 0;
    std::uint64_t wall = 0;
    std::uint64_t counter = 0;
    std::int64_t steady_after = 0;
    std::int64_t steady_mid() const noexcept {
      return steady_before + (steady_after - steady_before) / 2;
    }
  };

  struct Anchor {
    std::uint64_t counter = 0;
    std::int64_t steady_ns = 0;
  };

  static std::int64_t counts_to_ns(std::int64_t counts, std::uint64_t rate_q32) noexcept {
    const __int128 scaled = static_cast<__int128>(counts) * static_cast<__int128>(rate_q32);
    return static_cast<std::int64_t>(scaled >> 32);
  }

  std::int64_t counts_since_anchor(std::uint64_t counter) const noexcept {
    return static_cast<std::int64_t>(counter - anchor_.counter);
  }

  ClockReading mapped(std::int64_t since) const noexcept {
    const std::int64_t steady = anchor_.steady_ns + counts_to_ns(since, window_rate_q32_);
    return ClockReading{steady, static_cast<std::uint64_t>(steady + wall_offset_ns_)};
  }

  bool read_clocks(Reading& reading) const noexcept {
    for (int attempt = 0; attempt < kAnchorTries; ++attempt) {
      reading.steady_before = source_.steady_ns();
      reading.wall = source_.wall_ns();
      reading.counter = source_.counter();
      reading.steady_after = source_.steady_ns();
      if (reading.steady_after - reading.steady_before <= kMostSpreadNs) return true;
    }
    return false;
  }

  ClockReading reanchor(std::uint64_t counter) noexcept {
    Reading reading;
    if (!read_clocks(reading)) {
      // No good reading now: the mapping serves a little longer, or the clocks' read does.
      if (anchored_) return mapped(counts_since_anchor(counter));
      return ClockReading{reading.steady_before, reading.wall};
    }
    keep_wall_offset(reading);
    if (anchored_ ? follow(reading) : learn(reading)) return mapped(counts_since_anchor(counter));
    return ClockReading{reading.steady_before, reading.wall};
  }

  // The difference of the clocks, kept while the reading agrees with it: the system clock was
  // read between the steady clock's two reads.
  void keep_wall_offset(const Reading& reading) noexcept {
    const auto wall = static_cast<std::int64_t>(reading.wall);
    const std::int64_t lowest = wall - reading.steady_after, highest = wall - reading.steady_before;
    if (has_wall_offset_ && wall_offset_ns_ >= lowest && wall_offset_ns_ <= highest) return;
    wall_offset_ns_ = wall - reading.steady_mid();
    has_wall_offset_ = true;
  }

  // While the rate is unknown: a first anchor, then the rate once the anchors are far enough
  // apart. True when the counter can be mapped from now on.
  bool learn(const Reading& reading) noexcept {
    if (!has_first_) {
      first_ = Anchor{reading.counter, reading.steady_mid()};
      has_first_ = true;
      return false;
    }
    const auto counts = static_cast<std::int64_t>(reading.counter - first_.counter);
    const std::int64_t elapsed_ns = reading.steady_mid() - first_.steady_ns;
    if (counts <= 0 || elapsed_ns <= 0) {
      first_ = Anchor{reading.counter, reading.steady_mid()};
      return false;
    }
    if (elapsed_ns < kLearnedAfterNs || !measure_rate(counts, elapsed_ns)) return false;
    // Stamps so far were the clocks' reads, all before this one's last.
    anchor_ = Anchor{reading.counter, reading.steady_after};
    window_rate_q32_ = rate_q32_;
    anchored_ = true;
    return true;
  }

  bool measure_rate(std::int64_t counts, std::int64_t elapsed_ns) noexcept {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(elapsed_ns) << 32;
    const auto rate = static_cast<std::uint64_t>(scaled / static_cast<std::uint64_t>(counts));
    if (rate == 0) return false;  // a counter far faster than a nanosecond: not one to map
    rate_q32_ = rate;
    window_counts_ =
        static_cast<std::int64_t>((static_cast<unsigned __int128>(kWindowNs) << 32) / rate_q32_);
    return window_counts_ > 0;
  }

  // A new anchor while the rate is known. False when the clocks are too far from where the
  // rate puts them: the rate is learned again, from this reading.
  bool follow(const Reading& reading) noexcept {
    const std::int64_t since = counts_since_anchor(reading.counter);
    const std::int64_t clocks_ns = reading.steady_mid();
    const auto counts = static_cast<std::int64_t>(reading.counter - first_.counter);
    const bool continuous = since >= 0 && since <= 2 * window_counts_;
    const std::int64_t carried =
        anchor_.steady_ns + counts_to_ns(since, continuous ? window_rate_q32_ : rate_q32_);
    const std::int64_t skew = clocks_ns - carried;
    const std::int64_t tolerated =
        kMostSkewNs + (since > 0 ? counts_to_ns(since, rate_q32_) / kMostDriftPerNs : 0);
    if (since < 0 || skew > tolerated || skew < -tolerated || counts <= 0 ||
        !measure_rate(counts, clocks_ns - first_.steady_ns)) {
      anchored_ = false;
      rate_q32_ = 0;
      first_ = Anchor{reading.counter, clocks_ns};
      return false;
    }
    if (continuous) {
      // Carry on from where the time is, and meet the clocks a millisecond on.
      anchor_ = Anchor{reading.counter, carried};
      window_rate_q32_ =
          static_cast<std::uint64_t>((static_cast<unsigned __int128>(kWindowNs + skew) << 32) /
                                     static_cast<std::uint64_t>(window_counts_));
    } else {
      anchor_ = Anchor{reading.counter, clocks_ns};
      window_rate_q32_ = rate_q32_;
    }
    return true;
  }

  [[no_unique_address]] Source source_;
  const bool use_counter_;
  bool anchored_ = false;  // the rate is known and anchor_ maps the counter
  bool has_first_ = false;
  bool has_wall_offset_ = false;
  Anchor anchor_;
  std::uint64_t window_rate_q32_ = 0;  // the anchor's rate: nanoseconds per count, 32.32
  std::int64_t window_counts_ = 0;     // a millisecond on the counter
  std::int64_t wall_offset_ns_ = 0;    // the system clock less the steady clock
  Anchor first_;                       // where the rate is measured from
  std::uint64_t rate_q32_ = 0;         // the rate since first_; 0 while unknown
};

using StampClock = BasicStampClock<SystemTimeSource>;

}  // namespace vornek::telemetry
