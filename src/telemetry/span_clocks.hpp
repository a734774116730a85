#pragma once
// The busy and idle times of the spans that a journal has open, summed as their enters and
// exits come (JournalPasses::span_times), kept by span id in an open-addressed table
// (common/linear_probe_slots.hpp). The journal looks a span up under its writing lock at every
// enter and exit, and adds and removes one at every creation and close; a node-based map
// allocated and freed a node there, which cost more than the rest of those notifications
// together.
//
// Bounded as the open spans are: the table grows to the most spans open at once (at most half
// full) and keeps that size.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/linear_probe_slots.hpp"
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
  // Handed over by swap() only.
  SpanClocks(const SpanClocks&) = delete;
  SpanClocks& operator=(const SpanClocks&) = delete;

  //! The clock of span `id`, or null.
  SpanClock* find(SpanId id) noexcept {
    Slot* slot = find_slot(id);
    return slot != nullptr ? &slot->clock : nullptr;
  }

  //! Adds `clock` for `id`; false (and nothing changed) when `id` has one already, or is 0.
  bool emplace(SpanId id, const SpanClock& clock) {
    if (id == 0) return false;
    return slots_.insert_unless(hash_of(id), SlotOf{id}, Slot{id, clock});
  }

  //! Removes span `id`'s clock and returns it, if it had one.
  std::optional<SpanClock> take(SpanId id) noexcept {
    Slot* slot = find_slot(id);
    if (slot == nullptr) return std::nullopt;
    const SpanClock taken = slot->clock;
    slots_.erase(slot);
    return taken;
  }

  std::size_t size() const noexcept { return slots_.size(); }

  void swap(SpanClocks& other) noexcept { slots_.swap(other.slots_); }

 private:
  struct Slot {
    SpanId id = 0;
    SpanClock clock{0, 0, {}};
  };
  struct SlotTraits {
    static constexpr std::size_t kFirstSlots = 64;
    static bool empty(const Slot& slot) noexcept { return slot.id == 0; }
    static std::uint64_t hash(const Slot& slot) noexcept { return hash_of(slot.id); }
  };
  // An odd multiplier (the golden ratio's) gives any run of consecutive ids as many homes, spread
  // over the table rather than side by side in one probe run.
  static std::uint64_t hash_of(SpanId id) noexcept { return id * 0x9E3779B97F4A7C15ull; }

  // Tells span `id`'s slot.
  struct SlotOf {
    SpanId id;
    bool operator()(const Slot& slot) const noexcept { return slot.id == id; }
  };

  Slot* find_slot(SpanId id) noexcept {
    if (id == 0) return nullptr;
    return slots_.find(hash_of(id), SlotOf{id});
  }

  common::LinearProbeSlots<Slot, SlotTraits> slots_;
};

}  // namespace vornek::telemetry
