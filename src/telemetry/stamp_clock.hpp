#pragma once
// Time stamps for notifications that come thick and fast (a span journal's): a read of the
// system's clocks costs about 30 ns here, and each span's creation and close needs both the
// steady and the system clock, so that a short workflow run spends more of its journal's time
// reading clocks than writing records.
//
// Where the processor's time-stamp counter serves (it runs at a constant rate, in step on every
// core, and the kernel's own clocks are made from it), a stamp is a read of the counter turned
// into nanoseconds from an anchor, where both clocks were read beside the counter, at a rate
// learned from the anchors over 16 ms or more. Until the rate is known, and wherever the counter
// does not serve, stamps are the clocks' own reads.
//
// A stamp a millisecond or more from the anchor reads the clocks again, and that reading is both
// the stamp and the next anchor. A stamp is then off from the clocks by no more than half of an
// anchor's reads' spread (retried when over a microsecond) plus what the rate misses over a
// millisecond: 500 ns while the kernel slews its clocks at 500 ppm, the most an NTP daemon asks
// for in the common case. A skew beyond 2 us and 500 ppm of the time since the anchor (a faster
// slew, a suspended machine, a reset counter) has the rate learned again, with the clocks' reads
// as stamps meanwhile; after a pause of more than two milliseconds the rate is measured afresh
// from there, so that a pause's skew is not carried into it.
//
// Stamps never run backwards: one that would come before the last is given the last's time. The
// system clock's part is the steady one's plus the clocks' difference, which changes only when
// the system clock is set (the next anchor sees that).
//
// Not thread-safe: the journal's lock guards it, and the counter is read inside that lock, so
// that the stamps follow the order in which they are written down. Where the counter does not
// serve, the clocks are read before the lock, as the journal always did.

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
  //! Not ordered with the instructions before it: an `lfence` first cost 40-70 cycles a stamp
  //! (it doubled an enter's cost), and a count read a few cycles early is held at the last
  //! stamp's time, which keeps the order the journal's lock gives.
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
  //! What is read before the lock: where the counter does not serve, the clocks themselves (the
  //! steady one only, unless `wall`); nothing otherwise.
  struct Taken {
    ClockReading reading{};
  };

  //! `use_counter` only where the counter serves (stamp_counter_serves()).
  explicit BasicStampClock(bool use_counter, Source source = {})
      : source_(source), use_counter_(use_counter) {}

  Taken take(bool wall) const noexcept {
    if (use_counter_) return {};
    return Taken{ClockReading{source_.steady_ns(), wall ? source_.wall_ns() : 0}};
  }

  //! The stamp, under the lock.
  ClockReading time_of(const Taken& taken) noexcept {
    if (!use_counter_) return taken.reading;
    const std::int64_t since = counts_since_anchor(source_.counter());
    return never_before_last(anchored_ && since >= 0 && since < window_counts_ ? mapped(since)
                                                                               : reanchor());
  }

  //! The clocks' own reads, now.
  ClockReading read_now() const noexcept {
    return ClockReading{source_.steady_ns(), source_.wall_ns()};
  }

 private:
  static constexpr std::int64_t kWindowNs = 1'000'000;         // an anchor serves a millisecond
  static constexpr std::int64_t kLearnedAfterNs = 16'000'000;  // the rate's shortest baseline
  static constexpr std::int64_t kMostSpreadNs = 1'000;         // an anchor's reads, at most apart
  static constexpr std::int64_t kMostSkewNs = 2'000;           // beyond that, the rate is wrong
  static constexpr std::int64_t kMostSlewDivisor = 2'000;      // 500 ppm
  static constexpr std::int64_t kMostCounts = std::int64_t{1} << 62;
  static constexpr int kAnchorTries = 2;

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
    const std::int64_t steady = anchor_.steady_ns + counts_to_ns(since, rate_q32_);
    return ClockReading{steady, static_cast<std::uint64_t>(steady + wall_offset_ns_)};
  }

  // Stamps in the order of the calls, the clocks' reads among them included.
  ClockReading never_before_last(ClockReading stamp) noexcept {
    if (stamp.steady_ns < last_steady_ns_) {
      stamp.wall_ns += static_cast<std::uint64_t>(last_steady_ns_ - stamp.steady_ns);
      stamp.steady_ns = last_steady_ns_;
    }
    last_steady_ns_ = stamp.steady_ns;
    return stamp;
  }

  // The clocks' read after the counter is the first attempt's; later ones only make an anchor.
  bool read_clocks(Reading& reading, ClockReading& first_read) const noexcept {
    for (int attempt = 0; attempt < kAnchorTries; ++attempt) {
      reading.steady_before = source_.steady_ns();
      reading.wall = source_.wall_ns();
      reading.counter = source_.counter();
      reading.steady_after = source_.steady_ns();
      if (attempt == 0) first_read = ClockReading{reading.steady_before, reading.wall};
      if (reading.steady_after - reading.steady_before <= kMostSpreadNs) return true;
    }
    return false;
  }

  // Once a millisecond or so: out of line, so that the stamps' common path stays short. The
  // stamp is the clocks' read; the reading becomes the anchor when it is a good one.
  [[gnu::noinline]] ClockReading reanchor() noexcept {
    Reading reading;
    ClockReading first_read{};
    if (read_clocks(reading, first_read)) {
      keep_wall_offset(reading);
      const Anchor next{reading.counter, reading.steady_mid()};
      if (follows_the_rate(next)) {
        if (anchored_ && counts_since_anchor(next.counter) > 2 * window_counts_) first_ = next;
        anchored_ = measure_rate(next);
        anchor_ = next;
      } else {
        first_ = next;  // the rate is learned (again) from here
        has_first_ = true;
        rate_q32_ = 0;
        anchored_ = false;
      }
    }
    if (has_wall_offset_)
      first_read.wall_ns = static_cast<std::uint64_t>(first_read.steady_ns + wall_offset_ns_);
    return first_read;
  }

  // Whether `next` is where the rate so far puts it; while the rate is learned, whether it comes
  // after the first anchor. False with no first anchor yet.
  bool follows_the_rate(const Anchor& next) const noexcept {
    if (!has_first_) return false;
    const auto counts = static_cast<std::int64_t>(next.counter - first_.counter);
    if (counts <= 0 || next.steady_ns <= first_.steady_ns) return false;
    if (!anchored_) return true;
    const std::int64_t since = counts_since_anchor(next.counter);
    if (since <= 0 || since > kMostCounts) return false;
    const std::int64_t expected = anchor_.steady_ns + counts_to_ns(since, rate_q32_);
    const std::int64_t skew = next.steady_ns - expected;
    const std::int64_t tolerated =
        kMostSkewNs + (next.steady_ns - anchor_.steady_ns) / kMostSlewDivisor;
    return skew <= tolerated && skew >= -tolerated;
  }

  // The rate from the first anchor to `next`, once they are far enough apart (until then the
  // rate so far, if any). True when the counter can be mapped from `next` on.
  bool measure_rate(const Anchor& next) noexcept {
    const std::int64_t elapsed_ns = next.steady_ns - first_.steady_ns;
    if (elapsed_ns < kLearnedAfterNs) return rate_q32_ != 0;
    const auto counts = static_cast<std::uint64_t>(next.counter - first_.counter);
    const unsigned __int128 scaled = static_cast<unsigned __int128>(elapsed_ns) << 32;
    const auto rate = static_cast<std::uint64_t>(scaled / counts);
    if (rate == 0) return false;  // a counter far faster than a nanosecond: not one to map
    rate_q32_ = rate;
    window_counts_ =
        static_cast<std::int64_t>((static_cast<unsigned __int128>(kWindowNs) << 32) / rate_q32_);
    return window_counts_ > 0;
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

  [[no_unique_address]] Source source_;
  const bool use_counter_;
  bool anchored_ = false;  // the rate is known and anchor_ maps the counter
  bool has_first_ = false;
  bool has_wall_offset_ = false;
  Anchor anchor_;
  std::uint64_t rate_q32_ = 0;       // nanoseconds per count since first_, 32.32; 0 while unknown
  std::int64_t window_counts_ = 0;   // a millisecond on the counter
  std::int64_t wall_offset_ns_ = 0;  // the system clock less the steady clock
  std::int64_t last_steady_ns_ = 0;  // the latest stamp's
  Anchor first_;                     // where the rate is measured from
};

using StampClock = BasicStampClock<SystemTimeSource>;

}  // namespace vornek::telemetry
