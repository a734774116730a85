#pragma once
// IdIndex: items by id for a store that owns them itself (EntryStore's entries), in an
// open-addressed table (common/linear_probe_slots.hpp). A slot is the id's hash and the item's
// address; an id is compared only where the hashes agree.
//
// A node-based map cost a store's insert three or four misses one after another (the bucket, the
// chain's node, the node that a new one is linked before), each a random line of a large store;
// here an insert or a look-up reads one slot, usually, and the item it finds.
//
// The hashes must come from a keyed hash where ids come from outside (EntryIdHash), so that no
// one can choose ids whose probe sequences pile up.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/linear_probe_slots.hpp"

namespace vornek::memory {

//! `IdOf` reads an item's id: `std::string_view IdOf{}(const T&)`.
template <class T, class IdOf>
class IdIndex {
 public:
  std::size_t size() const noexcept { return slots_.size(); }

  //! The item under `id`, whose hash is `hash`; null when there is none.
  T* find(std::string_view id, std::uint64_t hash) noexcept {
    const Slot* slot = find_slot(id, hash);
    return slot != nullptr ? slot->item : nullptr;
  }
  const T* find(std::string_view id, std::uint64_t hash) const noexcept {
    return const_cast<IdIndex*>(this)->find(id, hash);
  }

  //! Adds `item`, whose id's hash is `hash` and which no item of the index has.
  void insert(T* item, std::uint64_t hash) { slots_.insert(Slot{hash, item}); }

  //! Removes the item under `id` and returns it; null when there is none.
  T* erase(std::string_view id, std::uint64_t hash) noexcept {
    Slot* slot = find_slot(id, hash);
    if (slot == nullptr) return nullptr;
    T* const erased = slot->item;
    slots_.erase(slot);
    return erased;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    T* item = nullptr;  //!< null: the slot is empty
  };
  struct SlotTraits {
    static constexpr std::size_t kFirstSlots = 16;
    static bool empty(const Slot& slot) noexcept { return slot.item == nullptr; }
    static std::uint64_t hash(const Slot& slot) noexcept { return slot.hash; }
  };

  Slot* find_slot(std::string_view id, std::uint64_t hash) noexcept {
    return slots_.find(
        hash, [&](const Slot& slot) { return slot.hash == hash && IdOf{}(*slot.item) == id; });
  }

  common::LinearProbeSlots<Slot, SlotTraits> slots_;
};

}  // namespace vornek::memory
