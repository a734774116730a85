#pragma once
// EntryStore: the entries of an in-process back-end, by id and in the store's own order, with
// what a search reads of each kept beside them in columns of that order: its fingerprints read
// from their texts and its band keys as numbers. A search walks the columns without touching
// the entries, and copies out only its hits.
//
// The order is the order of the slots. A new entry takes a slot chosen at random and the one it
// displaces moves to the end, so the order is neither insertion order nor the same from run to
// run; a replaced entry keeps its slot; a removed entry's slot takes the last one. Ids hash with
// SipHash-1-3 under a key drawn once per process, so ids chosen by outsiders cannot be made to
// collide. Not locked: EntryTable guards one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/backends/id_index.hpp"
#include "memory/in_place_search.hpp"
#include "memory/search_prints.hpp"
#include "memory/stored_entry.hpp"

namespace vornek::memory {

//! Hashes ids with SipHash-1-3 under this process's random key: ids come from outside.
struct EntryIdHash {
  std::size_t operator()(std::string_view id) const noexcept;
};

//! Whether `entry` holds one of `bands` at the same position (the first min(sizes) positions are
//! compared pairwise; a key at another position does not count).
bool shares_band_at_position(const StoredEntry& entry, std::span<const std::string> bands);

//! Band keys as numbers: a key of 7 base32hex characters is the 4 bytes it encodes, and two such
//! keys are equal exactly when their bytes are (the text of given bytes is unique). Entries
//! with more than four keys or a key of another form keep kByText and are compared by text.
struct BandKeys {
  static constexpr std::size_t kHeld = 4;
  static constexpr std::uint8_t kByText = 0xFF;

  std::array<std::uint32_t, kHeld> keys{};
  std::uint8_t count = 0;  //!< keys held, or kByText
};

//! What a search reads of one entry; made before the store's lock is taken.
struct EntryRow {
  EntryPrints prints;
  BandKeys bands;
};

EntryRow row_of(const StoredEntry& entry);

class EntryStore {
 public:
  EntryStore();
  EntryStore(EntryStore&&) noexcept = default;
  EntryStore& operator=(EntryStore&&) noexcept = default;

  std::size_t size() const noexcept { return slots_.size(); }
  const StoredEntry* find(std::string_view id) const;
  //! The entry in `slot` (below size()): slots are the store's order.
  const StoredEntry& at(std::size_t slot) const { return slots_[slot]->entry; }

  //! Stores `entry`, whose row is `row`, under its id; true when it replaced one.
  bool insert(StoredEntry entry, const EntryRow& row);
  //! Removes the entry stored under `id` and hands it over; none when there was none.
  std::optional<StoredEntry> take(std::string_view id);

  //! Entries that hold one of `bands` at the same position, at most `limit`, as slots in order.
  std::vector<std::size_t> banded_slots(std::span<const std::string> bands,
                                        std::size_t limit) const;
  //! The search a back-end over this store runs in place (in_place_search.hpp).
  std::vector<SearchResult> search(const InPlaceQuery& query) const;

 private:
  struct Held {
    StoredEntry entry;
    std::size_t slot = 0;
  };
  // One vector per field of EntryRow, indexed by slot.
  struct Columns {
    std::vector<std::uint8_t> flags;
    std::vector<zarn::Bits128> zarn;
    std::vector<zarn::Bits128> simhash;
    std::vector<std::uint64_t> text_simhash;
    std::vector<BandKeys> bands;

    //! Room for one more row in every column, so that append() allocates nothing.
    void reserve_one();
    void append(const EntryRow& row);
    void assign(std::size_t slot, const EntryRow& row);
    void swap(std::size_t a, std::size_t b);
    void move_last_to(std::size_t slot);  //!< and drop the last
  };

  void swap_slots(std::size_t a, std::size_t b);
  //! The distance of each candidate (every slot when `slots` is none) from the query.
  std::vector<std::uint8_t> distances(const std::vector<std::size_t>* slots,
                                      const ScoreRules& rules) const;

  struct IdOfHeld {
    std::string_view operator()(const Held& held) const noexcept { return held.entry.id; }
  };
  IdIndex<Held, IdOfHeld> by_id_;
  std::vector<std::unique_ptr<Held>> slots_;  // the entries, each where it was made
  Columns columns_;
  std::uint64_t placement_;  // state of the random choice of slots
};

}  // namespace vornek::memory
