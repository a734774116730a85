// The in-process store's id index against a node-based map: inserts, look-ups and erases in any
// order, through growth, with hashes as weak as the test likes, so that probe runs collide,
// wrap around the table's end, and close up again after erases in their middle.
#include "memory/backends/id_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

namespace id_index_test {

using vornek::memory::IdIndex;

struct Item {
  std::string id;
};
struct IdOfItem {
  std::string_view operator()(const Item& item) const noexcept { return item.id; }
};
using Index = IdIndex<Item, IdOfItem>;

// Hashes that keep only a few of an id's values apart: `spread` of them, from a good hash.
std::uint64_t weak_hash(std::string_view id, std::uint64_t spread) {
  return std::hash<std::string_view>{}(id) % spread;
}

TEST(IdIndex, AgreesWithAMapWhateverTheHashesCollide) {
  // 3: every id in one of three runs; 61: long runs that wrap; 0: the full hash.
  for (const std::uint64_t spread : {std::uint64_t{3}, std::uint64_t{61}, std::uint64_t{0}}) {
    SCOPED_TRACE(spread);
    const auto hash_of = [&](std::string_view id) {
      return spread == 0 ? std::hash<std::string_view>{}(id) : weak_hash(id, spread);
    };
    Index index;
    std::unordered_map<std::string, std::unique_ptr<Item>> expected;
    std::mt19937_64 random(spread + 1);
    const int steps = spread == 3 ? 6'000 : 60'000;  // runs of thousands are slow to probe
    for (int step = 0; step < steps; ++step) {
      // The count drifts up and down, so the index grows and empties again.
      const bool adding = random() % 100 < (step / (steps / 6) % 2 == 0 ? 65u : 35u);
      const std::string id = "id-" + std::to_string(random() % 4'000);
      Item* const found = index.find(id, hash_of(id));
      const auto known = expected.find(id);
      ASSERT_EQ(found, known == expected.end() ? nullptr : known->second.get()) << id;
      if (adding && found == nullptr) {
        auto item = std::make_unique<Item>(Item{id});
        index.insert(item.get(), hash_of(id));
        expected.emplace(id, std::move(item));
      } else if (!adding) {
        ASSERT_EQ(index.erase(id, hash_of(id)), found) << id;
        if (found != nullptr) expected.erase(known);
      }
      ASSERT_EQ(index.size(), expected.size());
    }
    // Every item left is found under its own id, and none under an id never added.
    for (const auto& [id, item] : expected) ASSERT_EQ(index.find(id, hash_of(id)), item.get());
    EXPECT_EQ(index.find("never", hash_of("never")), nullptr);
    EXPECT_EQ(index.erase("never", hash_of("never")), nullptr);
  }
}

// Ids whose hashes are equal are told apart by the ids themselves.
TEST(IdIndex, EqualHashesAreToldApartByTheirIds) {
  Index index;
  Item a{"a"}, b{"b"}, c{"c"};
  for (Item* item : {&a, &b, &c}) index.insert(item, 42);
  EXPECT_EQ(index.find("b", 42), &b);
  EXPECT_EQ(index.find("d", 42), nullptr);
  EXPECT_EQ(index.find("b", 43), nullptr);  // the hash is part of the key
  EXPECT_EQ(index.erase("a", 42), &a);
  EXPECT_EQ(index.find("c", 42), &c);
  EXPECT_EQ(index.find("b", 42), &b);
  EXPECT_EQ(index.size(), 2u);
}

}  // namespace id_index_test
