#pragma once
// IdIndex: items by id for a store that owns them itself (EntryStore's entries), in an
// open-addressed table: linear probing from each id's hash, at most half full, deletion by
// shifting the probe sequence back, no tombstones. A slot is the id's hash and the item's
// address; an id is compared only where the hashes agree.
//
// A node-based map cost a store's insert three or four misses one after another (the bucket, the
// chain's node, the node that a new one is linked before), each a random line of a large store;
// here an insert or a look-up reads one slot, usually, and the item it finds. Growing moves the
// slots and hashes nothing again.
//
// The hashes must come from a keyed hash where ids come from outside (EntryIdHash), so that no
// one can choose ids whose probe sequences pile up.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vornek::memory {

//! `IdOf` reads an item's id: `std::string_view IdOf{}(const T&)`.
template <class T, class IdOf>
class IdIndex {
 public:
  IdIndex() = default;
  // A moved-from index is empty, and usable.
  IdIndex(IdIndex&& other) noexcept
      : slots_(std::exchange(other.slots_, {})), size_(std::exchange(other.size_, 0)) {}
  IdIndex& operator=(IdIndex&& other) noexcept {
    slots_ = std::exchange(other.slots_, {});
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }

  //! The item under `id`, whose hash is `hash`; null when there is none.
  T* find(std::string_view id, std::uint64_t hash) noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t at = home(hash);; at = next(at)) {
      const Slot& slot = slots_[at];
      if (slot.item == nullptr) return nullptr;
      if (slot.hash == hash && IdOf{}(*slot.item) == id) return slot.item;
    }
  }
  const T* find(std::string_view id, std::uint64_t hash) const noexcept {
    return const_cast<IdIndex*>(this)->find(id, hash);
  }

  //! Adds `item`, whose id's hash is `hash` and which no item of the index has.
  void insert(T* item, std::uint64_t hash) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(Slot{hash, item});
    ++size_;
  }

  //! Removes the item under `id` and returns it; null when there is none.
  T* erase(std::string_view id, std::uint64_t hash) noexcept {
    if (size_ == 0) return nullptr;
    std::size_t at = home(hash);
    for (;; at = next(at)) {
      const Slot& slot = slots_[at];
      if (slot.item == nullptr) return nullptr;
      if (slot.hash == hash && IdOf{}(*slot.item) == id) break;
    }
    T* const erased = slots_[at].item;
    close_gap(at);
    --size_;
    return erased;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    T* item = nullptr;  //!< null: the slot is empty
  };

  std::size_t home(std::uint64_t hash) const noexcept {
    return static_cast<std::size_t>(hash) & (slots_.size() - 1);
  }
  std::size_t next(std::size_t at) const noexcept { return (at + 1) & (slots_.size() - 1); }

  void place(const Slot& slot) noexcept {
    std::size_t at = home(slot.hash);
    while (slots_[at].item != nullptr) at = next(at);
    slots_[at] = slot;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old)
      if (slot.item != nullptr) place(slot);
  }

  // The slot at `gap` was emptied: the slots after it in the same run move back into it when
  // their home lies at or before the gap, so that every probe still finds them.
  void close_gap(std::size_t gap) noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = next(gap); slots_[at].item != nullptr; at = next(at)) {
      const std::size_t from_home = (at - home(slots_[at].hash)) & mask;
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

}  // namespace vornek::memory
