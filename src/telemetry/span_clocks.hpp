#pragma once
// The busy and idle times of the spans that a journal has open, summed as their enters and
// exits come (JournalPasses::span_times), kept by span id in an open-addressed table: linear
// probing from a Fibonacci hash of the id, deletion by shifting the probe sequence back, no
// tombstones. The journal looks a span up under its writing lock at every enter and exit, and
// adds and removes one at every creation and close; a node-based map allocated and freed a node
// there, which cost more than the rest of those notifications together.
//
// Bounded as the open spans are: the table grows to the most spans open at once (at most half
// full) and keeps that size.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "telemetry/layer.hpp"

namespace vornek::telemetry {

//! One span's times as its enters and exits come.
struct SpanClock {
  std::int64_t
      last_change_ns;  //!< steady clock: the creation, or the last enter or exit that counted
  std::uint32_t entered = 0;  //!< enters not yet matched by an exit
  SpanTimes times;

  void enter(std::int64_t now) noexcept {
    if (entered++ > 0) return;
    times.idle_ns += now - last_change_ns;
    last_change_ns = now;
  }
  void exit(std::int64_t now) noexcept {
    if (entered == 0 || --entered > 0) return;
    times.busy_ns += now - last_change_ns;
    last_change_ns = now;
  }
  SpanTimes close(std::int64_t now) noexcept {
    (entered == 0 ? times.idle_ns : times.busy_ns) += now - last_change_ns;
    return times;
  }
};

//! Span clocks by id. Ids are nonzero (0 marks an empty slot; a span id is never 0).
class SpanClocks {
 public:
  SpanClocks() = default;
  // Handed over by swap() only: a plain move would leave the source's count behind.
  SpanClocks(const SpanClocks&) = delete;
  SpanClocks& operator=(const SpanClocks&) = delete;

  //! The clock of span `id`, or null.
  SpanClock* find(SpanId id) noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t at = home(id);; at = next(at)) {
      Slot& slot = slots_[at];
      if (slot.id == id) return &slot.clock;
      if (slot.id == 0) return nullptr;
    }
  }

  //! Adds `clock` for `id`; false (and nothing changed) when `id` has one already, or is 0.
  bool emplace(SpanId id, const SpanClock& clock) {
    if (id == 0) return false;
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t at = home(id);
    for (; slots_[at].id != 0; at = next(at))
      if (slots_[at].id == id) return false;
    slots_[at] = Slot{id, clock};
    ++size_;
    return true;
  }

  //! Removes span `id`'s clock and returns it, if it had one.
  std::optional<SpanClock> take(SpanId id) noexcept {
    if (size_ == 0) return std::nullopt;
    std::size_t at = home(id);
    for (; slots_[at].id != id; at = next(at))
      if (slots_[at].id == 0) return std::nullopt;
    const SpanClock taken = slots_[at].clock;
    close_gap(at);
    --size_;
    return taken;
  }

  std::size_t size() const noexcept { return size_; }

  void swap(SpanClocks& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
    std::swap(shift_, other.shift_);
  }

 private:
  struct Slot {
    SpanId id = 0;
    SpanClock clock{0, 0, {}};
  };

  static constexpr std::size_t kFirstSlots = 64;

  // The golden ratio's multiple spreads the registry's consecutive ids over the table.
  std::size_t home(SpanId id) const noexcept {
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::size_t next(std::size_t at) const noexcept { return (at + 1) & (slots_.size() - 1); }

  void grow() {
    std::vector<Slot> old = std::exchange(slots_, {});
    const std::size_t slots = old.empty() ? kFirstSlots : old.size() * 2;
    slots_.resize(slots);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    for (const Slot& slot : old) {
      if (slot.id == 0) continue;
      std::size_t at = home(slot.id);
      while (slots_[at].id != 0) at = next(at);
      slots_[at] = slot;
    }
  }

  // Empties slot `gap`, moving back each later entry of the probe run that its home allows, so
  // that every entry stays reachable from its home without crossing an empty slot.
  void close_gap(std::size_t gap) noexcept {
    for (std::size_t at = next(gap); slots_[at].id != 0; at = next(at)) {
      const std::size_t wanted = home(slots_[at].id);
      // The entry may move to `gap` unless its home lies cyclically in (gap, at].
      const bool home_after_gap =
          gap <= at ? (wanted > gap && wanted <= at) : (wanted > gap || wanted <= at);
      if (home_after_gap) continue;
      slots_[gap] = slots_[at];
      gap = at;
    }
    slots_[gap].id = 0;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace vornek::telemetry
