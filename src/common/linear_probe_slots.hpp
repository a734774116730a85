#pragma once
// The core of the open-addressed tables on hot paths (the memory store's id index, a span
// journal's clocks): slots in an array a power of two long, at most half full, linear probing
// from each slot's home (the low bits of its hash), deletion by shifting the probe run back, no
// tombstones. Growing moves the slots and hashes nothing again.
//
// A node-based map costs an insert an allocation and a look-up a miss or two one after another
// (the bucket, then the node); here either reads one slot, usually.
//
// What a key is, and how two are compared, stays with the table built on this: `Traits` only
// says whether a slot is empty and what its hash is.
//   struct Traits {
//     static constexpr std::size_t kFirstSlots = ...;  // a power of two
//     static bool empty(const Slot&) noexcept;         // a value-initialised Slot is empty
//     static std::uint64_t hash(const Slot&) noexcept;
//   };

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vornek::common {

template <class Slot, class Traits>
class LinearProbeSlots {
 public:
  LinearProbeSlots() = default;
  // A moved-from table is empty, and usable.
  LinearProbeSlots(LinearProbeSlots&& other) noexcept
      : slots_(std::exchange(other.slots_, {})), size_(std::exchange(other.size_, 0)) {}
  LinearProbeSlots& operator=(LinearProbeSlots&& other) noexcept {
    slots_ = std::exchange(other.slots_, {});
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }

  void swap(LinearProbeSlots& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
  }

  //! The first slot of `hash`'s probe run that `matches(const Slot&)`; null when the run ends
  //! first.
  template <class Matches>
  Slot* find(std::uint64_t hash, Matches&& matches) noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t at = home(hash);; at = next(at)) {
      Slot& slot = slots_[at];
      if (Traits::empty(slot)) return nullptr;
      if (matches(std::as_const(slot))) return &slot;
    }
  }

  //! Places `slot`, which is not empty; the table grows first when it would be over half full.
  Slot& insert(const Slot& slot) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    ++size_;
    return place(slot);
  }

  //! Places `slot` (hash `hash`) unless its probe run holds one that `matches(const Slot&)`:
  //! one walk of the run for both. False (and nothing changed but, perhaps, the table's size)
  //! when one matched.
  template <class Matches>
  bool insert_unless(std::uint64_t hash, Matches&& matches, const Slot& slot) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t at = home(hash);
    for (; !Traits::empty(slots_[at]); at = next(at))
      if (matches(std::as_const(slots_[at]))) return false;
    slots_[at] = slot;
    ++size_;
    return true;
  }

  //! Empties `slot`, one that find() returned since the table last changed.
  void erase(Slot* slot) noexcept {
    close_gap(static_cast<std::size_t>(slot - slots_.data()));
    --size_;
  }

 private:
  std::size_t home(std::uint64_t hash) const noexcept {
    return static_cast<std::size_t>(hash) & (slots_.size() - 1);
  }
  std::size_t next(std::size_t at) const noexcept { return (at + 1) & (slots_.size() - 1); }

  Slot& place(const Slot& slot) noexcept {
    std::size_t at = home(Traits::hash(slot));
    while (!Traits::empty(slots_[at])) at = next(at);
    return slots_[at] = slot;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? Traits::kFirstSlots : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old)
      if (!Traits::empty(slot)) place(slot);
  }

  // The slot at `gap` was emptied: the slots after it in the same run move back into it when
  // their home lies at or before the gap, so that every probe still finds them.
  void close_gap(std::size_t gap) noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = next(gap); !Traits::empty(slots_[at]); at = next(at)) {
      const std::size_t from_home = (at - home(Traits::hash(slots_[at]))) & mask;
      const std::size_t from_gap = (at - gap) & mask;
      if (from_home >= from_gap) {
        slots_[gap] = slots_[at];
        gap = at;
      }
    }
    slots_[gap] = Slot{};
  }

  std::vector<Slot> slots_;  // a power of two long, or empty
  std::size_t size_ = 0;
};

}  // namespace vornek::common
