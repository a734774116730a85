/*
 * Gives every entry a holder of its own, which the id index points at and a slot owns, while
 * parallel columns repeat its fingerprints and band keys under the same slot number. insert() and
 * take() keep index, slots, columns and the number inside the holder in step. A search takes the
 * slots that share a band key with the query, or the whole store when there are none, measures
 * one-byte distances over the columns, marks what the metadata filter refuses, and picks the
 * nearest by counting.
 */
#include "memory/backends/entry_store.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include "common/sip_hash.hpp"
#include "memory/fingerprint.hpp"
#include "memory/memory.hpp"
#include "memory/zarn/base32hex.hpp"

namespace vornek::memory {

// Named, not anonymous: the unity batches put other files of this namespace beside this one.
namespace entry_store {

using IdKey = std::array<std::uint8_t, 16>;

IdKey id_process_key() {
  std::random_device device;
  IdKey key;
  // The key's 16 bytes are a multiple of 4, so the last copy ends exactly at its end.
  for (std::size_t i = 0; i < key.size(); i += 4) {
    const std::uint32_t word = device();
    std::memcpy(key.data() + i, &word, 4);
  }
  return key;
}

std::uint64_t random_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

// splitmix64: one step of the slot choice.
std::uint64_t next_random(std::uint64_t& state) {
  // The step is odd, so the state passes through all 2^64 values before it repeats, whatever the
  // seed.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The first byte becomes the highest: bytes 0, 0, 1, 2 give 258. Stored and query keys both come
// through here, which is what makes their numbers comparable.
std::optional<std::uint32_t> band_key_bytes(std::string_view key) {
  std::array<std::uint8_t, 4> bytes;
  if (!zarn::base32hex_decode_into(key, bytes)) return std::nullopt;
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// The query's keys at the positions a held entry can have; a key that does not read as bytes
// can only equal keys that do not either, which entries compared by text hold.
struct QueryBandKeys {
  std::array<std::uint32_t, BandKeys::kHeld> keys{};
  std::uint32_t live = 0;  // bit k: the query has a key at k that reads as bytes

  explicit QueryBandKeys(std::span<const std::string> bands) {
    // Query keys past the fourth are left out: an entry held as numbers has no key at those
    // positions to compare with.
    for (std::size_t k = 0; k < std::min(bands.size(), BandKeys::kHeld); ++k) {
      const auto bytes = band_key_bytes(bands[k]);
      if (bytes) live |= 1u << k;
      // An unreadable key is stored as 0, which is also the number of a real key; the clear bit in
      // `live` tells them apart.
      keys[k] = bytes.value_or(0);
    }
  }
  // Compares every position at once, then keeps those both sides have: no branch per key.
  bool shared_with(const BandKeys& held) const noexcept {
    std::uint32_t equal = 0;
    for (std::size_t k = 0; k < BandKeys::kHeld; ++k)
      equal |= std::uint32_t{held.keys[k] == keys[k]} << k;
    // The mask keeps the positions the entry really has: with a count of 2 it is binary 11, so the
    // zeros that fill positions 2 and 3 cannot match a query key of 0. The count must not be
    // kByText here, as a shift by 255 is undefined.
    return (equal & live & ((1u << held.count) - 1)) != 0;
  }
};

constexpr std::uint8_t kDropped = 0xFF;  // a distance no candidate has: filtered out

// The distances of a whole store, or of the slots listed, over the columns. Compiled twice, the
// second time for processors with a population count instruction, which most searches run on:
// counting bits is most of the work.
struct ColumnView {
  // These pointers are borrowed from the store's vectors and hold until one of those grows.
  const std::uint8_t* flags;
  const zarn::Bits128* zarn;
  const zarn::Bits128* simhash;
  const std::uint64_t* text_simhash;
};

// Inlining is forced so that the loop is compiled inside each caller, under that caller's target;
// one shared copy would lose the popcnt version.
[[gnu::always_inline]] inline void measure_slots(const ColumnView& c, const ScoreRules& rules,
                                                 const std::size_t* slots, std::size_t count,
                                                 std::uint8_t* distances) {
  for (std::size_t i = 0; i < count; ++i) {
    // Without a list, candidate i is slot i.
    const std::size_t s = slots ? slots[i] : i;
    distances[i] =
        static_cast<std::uint8_t>(rules.distance(c.flags[s], c.zarn[s], c.simhash[s],
                                                 c.text_simhash[s]));
  }
}

// May run only where the processor has the instruction; EntryStore::distances() checks that first.
[[gnu::target("popcnt")]] void measure_with_popcnt(const ColumnView& c, const ScoreRules& rules,
                                                   const std::size_t* slots, std::size_t count,
                                                   std::uint8_t* distances) {
  measure_slots(c, rules, slots, count, distances);
}

void measure_portably(const ColumnView& c, const ScoreRules& rules, const std::size_t* slots,
                      std::size_t count, std::uint8_t* distances) {
  measure_slots(c, rules, slots, count, distances);
}

struct Pick {
  std::uint8_t distance;
  std::size_t candidate;  // place in candidate order
};

// The `limit` nearest candidates, nearest first, equal distances in candidate order: what a
// stable sort by score and a cut give, found by counting the candidates at each distance.
std::vector<Pick> nearest(std::span<const std::uint8_t> distances, std::size_t limit) {
  std::array<std::size_t, 256> at{};
  for (const std::uint8_t d : distances) ++at[d];
  // Dropped candidates do not use up the limit; when all are dropped, nothing is kept and both
  // loops below end at once.
  const std::size_t kept = std::min(limit, distances.size() - at[kDropped]);
  std::size_t closer = 0;
  std::size_t edge = 0;  // the farthest distance kept
  while (closer + at[edge] < kept) closer += at[edge++];
  // For distances 3, 1, 3, 3 and a limit of 2, the count stops at edge 3 with one candidate
  // closer, which leaves one place at the edge. The walk then takes candidate 0 (distance 3) and
  // candidate 1 (distance 1) and stops, and the sort puts candidate 1 first.
  std::size_t at_edge = kept - closer;  // candidates kept at the edge, the first ones
  std::vector<Pick> picks;
  picks.reserve(kept);
  for (std::size_t i = 0; i < distances.size() && picks.size() < kept; ++i) {
    const std::uint8_t d = distances[i];
    if (d < edge || (d == edge && at_edge > 0)) {
      if (d == edge) --at_edge;
      picks.push_back({d, i});
    }
  }
  // std::sort does not keep the order of equals, so the candidate number has to decide ties.
  std::sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.candidate < b.candidate);
  });
  return picks;
}

// Grows `values` when it is full, as push_back() would, so that the next push_back() does not.
template <class T>
void room_for_one(std::vector<T>& values) {
  // Doubling keeps the cost of growth spread over many inserts; reserving just one more place
  // could move the whole vector on each of them. Capacity goes from 0 to 16, then to 32.
  if (values.size() == values.capacity())
    values.reserve(std::max<std::size_t>(16, values.size() * 2));
}

}  // namespace entry_store

std::size_t EntryIdHash::operator()(std::string_view id) const noexcept {
  // Drawn at the first call and kept for the life of the process. The id index stores hashes made
  // under this key, so a second key would make stored ids impossible to find.
  static const entry_store::IdKey key = entry_store::id_process_key();
  return static_cast<std::size_t>(common::sip_hash_1_3(id, key));
}

bool shares_band_at_position(const StoredEntry& entry, std::span<const std::string> bands) {
  const std::size_t common = std::min(entry.bands.size(), bands.size());
  for (std::size_t k = 0; k < common; ++k)
    if (entry.bands[k] == bands[k]) return true;
  return false;
}

EntryRow row_of(const StoredEntry& entry) {
  EntryRow row{.prints = prints_of(entry), .bands = {}};
  // The columns have room for four keys. Cutting a longer list would lose matches at the later
  // positions, so the whole entry is compared by text instead.
  if (entry.bands.size() > BandKeys::kHeld) {
    row.bands.count = BandKeys::kByText;
    return row;
  }
  for (std::size_t k = 0; k < entry.bands.size(); ++k) {
    const auto bytes = entry_store::band_key_bytes(entry.bands[k]);
    if (!bytes) {
      // One unreadable key sends the whole entry to the text comparison, and the numbers already
      // converted are cleared.
      row.bands = BandKeys{.count = BandKeys::kByText};
      return row;
    }
    row.bands.keys[k] = *bytes;
  }
  row.bands.count = static_cast<std::uint8_t>(entry.bands.size());
  return row;
}

// Growing a column changes no size, so running out of memory halfway leaves the columns equally
// long.
void EntryStore::Columns::reserve_one() {
  entry_store::room_for_one(flags);
  entry_store::room_for_one(zarn);
  entry_store::room_for_one(simhash);
  entry_store::room_for_one(text_simhash);
  entry_store::room_for_one(bands);
}

void EntryStore::Columns::append(const EntryRow& row) {
  flags.push_back(row.prints.flags);
  zarn.push_back(row.prints.zarn);
  simhash.push_back(row.prints.simhash);
  text_simhash.push_back(row.prints.text_simhash);
  bands.push_back(row.bands);
}

void EntryStore::Columns::assign(std::size_t slot, const EntryRow& row) {
  flags[slot] = row.prints.flags;
  zarn[slot] = row.prints.zarn;
  simhash[slot] = row.prints.simhash;
  text_simhash[slot] = row.prints.text_simhash;
  bands[slot] = row.bands;
}

void EntryStore::Columns::swap(std::size_t a, std::size_t b) {
  std::swap(flags[a], flags[b]);
  std::swap(zarn[a], zarn[b]);
  std::swap(simhash[a], simhash[b]);
  std::swap(text_simhash[a], text_simhash[b]);
  std::swap(bands[a], bands[b]);
}

void EntryStore::Columns::move_last_to(std::size_t slot) {
  // `slot` may already be the last one, as it is when take() calls this; the swap then changes
  // nothing.
  swap(slot, flags.size() - 1);
  flags.pop_back();
  zarn.pop_back();
  simhash.pop_back();
  text_simhash.pop_back();
  bands.pop_back();
}

EntryStore::EntryStore() : placement_(entry_store::random_seed()) {}

// The pointer leads into the entry's holder, which stays put when slots are swapped; it ends when
// the entry is taken, and a replacement changes what it shows.
const StoredEntry* EntryStore::find(std::string_view id) const {
  const Held* held = by_id_.find(id, EntryIdHash{}(id));
  return held == nullptr ? nullptr : &held->entry;
}

void EntryStore::swap_slots(std::size_t a, std::size_t b) {
  // This swaps the owning pointers, not the entries, so the addresses in the id index stay right.
  // The numbers inside the holders must follow, because insert() and take() find an entry's row
  // through them.
  std::swap(slots_[a], slots_[b]);
  slots_[a]->slot = a;
  slots_[b]->slot = b;
  columns_.swap(a, b);
}

bool EntryStore::insert(StoredEntry entry, const EntryRow& row) {
  // Hashed before the entry is moved away, since its id goes with it.
  const std::uint64_t hash = EntryIdHash{}(entry.id);
  if (Held* held = by_id_.find(entry.id, hash)) {
    held->entry = std::move(entry);
    columns_.assign(held->slot, row);
    return true;
  }
  // Whatever allocates comes first: out of memory, the store stays as it was.
  columns_.reserve_one();
  entry_store::room_for_one(slots_);
  const std::size_t last = slots_.size();
  auto held = std::make_unique<Held>(std::move(entry), last);
  // The index takes the bare address while `held` still owns the holder. If this throws, slots and
  // columns are untouched; the push_back() after it already has room, so it cannot fail and leave
  // the index pointing at a freed holder.
  by_id_.insert(held.get(), hash);
  slots_.push_back(std::move(held));
  columns_.append(row);
  // With three entries held, `last` is 3 and the choice runs from 0 to 3; 3 leaves the new entry
  // at the end.
  const std::size_t chosen = entry_store::next_random(placement_) % (last + 1);
  if (chosen != last) swap_slots(chosen, last);
  return false;
}

std::optional<StoredEntry> EntryStore::take(std::string_view id) {
  // Must come before the entry is moved out, because the index reads the id from the holder to
  // find it.
  Held* held = by_id_.erase(id, EntryIdHash{}(id));
  if (held == nullptr) return std::nullopt;
  const std::size_t slot = held->slot;
  const std::size_t last = slots_.size() - 1;
  // Taking slot 1 of 4 brings the entry of slot 3 into slot 1, so the removal always happens at
  // the end and no other entry moves.
  if (slot != last) swap_slots(slot, last);
  StoredEntry taken = std::move(slots_.back()->entry);
  slots_.pop_back();
  columns_.move_last_to(last);
  return taken;
}

std::vector<std::size_t> EntryStore::banded_slots(std::span<const std::string> bands,
                                                  std::size_t limit) const {
  const entry_store::QueryBandKeys query(bands);
  std::vector<std::size_t> found;
  for (std::size_t slot = 0; slot < slots_.size() && found.size() < limit; ++slot) {
    const BandKeys& held = columns_.bands[slot];
    // Entries held by text have to be split off here, as shared_with() needs a real count.
    const bool shared = held.count == BandKeys::kByText
                            ? shares_band_at_position(at(slot), bands)
                            : query.shared_with(held);
    if (shared) found.push_back(slot);
  }
  return found;
}

std::vector<std::uint8_t> EntryStore::distances(const std::vector<std::size_t>* slots,
                                                const ScoreRules& rules) const {
  const entry_store::ColumnView view{columns_.flags.data(), columns_.zarn.data(),
                                     columns_.simhash.data(), columns_.text_simhash.data()};
  const std::size_t count = slots ? slots->size() : slots_.size();
  const std::size_t* listed = slots ? slots->data() : nullptr;
  std::vector<std::uint8_t> distances(count);
  static const bool has_popcnt = __builtin_cpu_supports("popcnt");
  if (has_popcnt) {
    entry_store::measure_with_popcnt(view, rules, listed, count, distances.data());
  } else {
    entry_store::measure_portably(view, rules, listed, count, distances.data());
  }
  return distances;
}

std::vector<SearchResult> EntryStore::search(const InPlaceQuery& query) const {
  const std::vector<std::size_t> banded = banded_slots(query.bands, query.candidate_limit);
  // An empty list means the whole store is measured, which is also what a query without bands or
  // with a candidate limit of 0 gets.
  const std::vector<std::size_t>* listed = banded.empty() ? nullptr : &banded;
  std::vector<std::uint8_t> distances = this->distances(listed, ScoreRules(query.prints));
  const auto slot_of = [&](std::size_t candidate) {
    return listed ? banded[candidate] : candidate;
  };
  // Runs after measuring, which would overwrite the marks, and before the cut, so that refused
  // entries take no place among the hits. If the filter refuses all banded candidates the result
  // is empty; the rest of the store is not tried.
  if (query.filter) {
    for (std::size_t i = 0; i < distances.size(); ++i)
      if (!metadata_matches(at(slot_of(i)).metadata.get(), query.filter->get()))
        distances[i] = entry_store::kDropped;
  }
  std::vector<SearchResult> hits;
  // Bounded by the candidates, so a huge limit reserves no more than can be filled.
  hits.reserve(std::min(query.limit, distances.size()));
  for (const entry_store::Pick& pick : entry_store::nearest(distances, query.limit)) {
    const StoredEntry& entry = at(slot_of(pick.candidate));
    hits.push_back(SearchResult{entry.id, entry.text, entry.metadata,
                                similarity_of_128(pick.distance)});
  }
  return hits;
}

}  // namespace vornek::memory
