// The journal's table of span clocks against a node-based map, over the id patterns a registry
// gives (consecutive ids, spans closing out of order, a few long-lived ones) and growth.
#include "telemetry/span_clocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace span_clocks_test {

using namespace vornek::telemetry;

SpanClock clock_at(std::int64_t ns) {
  return SpanClock{ns, 0, {}};
}

TEST(SpanClocks, AgreesWithAMapOverOpensAndClosesInAnyOrder) {
  SpanClocks table;
  std::unordered_map<SpanId, std::int64_t> expected;
  std::vector<SpanId> open;
  std::mt19937_64 random(7);
  SpanId next_id = 1;
  for (int step = 0; step < 200'000; ++step) {
    // Open spans drift between a few and a few thousand, so that the table grows and empties.
    const bool opening = open.empty() || random() % 1000 < (step / 20'000 % 2 == 0 ? 560u : 440u);
    if (opening) {
      const SpanId id = next_id++;
      ASSERT_TRUE(table.emplace(id, clock_at(static_cast<std::int64_t>(id) * 3)));
      ASSERT_FALSE(table.emplace(id, clock_at(-1)));  // an id open already keeps its clock
      expected.emplace(id, static_cast<std::int64_t>(id) * 3);
      open.push_back(id);
    } else {
      // Mostly recent spans close, now and then an old one.
      const std::size_t back =
          random() % 8 == 0 ? random() % open.size()
                            : open.size() - 1 - random() % std::min<std::size_t>(open.size(), 4);
      const SpanId id = open[back];
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(back));
      const auto taken = table.take(id);
      ASSERT_TRUE(taken.has_value()) << id;
      EXPECT_EQ(taken->last_change_ns, expected.at(id));
      expected.erase(id);
      ASSERT_FALSE(table.take(id).has_value());
      ASSERT_EQ(table.find(id), nullptr);
    }
    ASSERT_EQ(table.size(), expected.size());
    if (step % 997 == 0) {
      for (const auto& [id, ns] : expected) {
        const SpanClock* found = table.find(id);
        ASSERT_NE(found, nullptr) << id;
        ASSERT_EQ(found->last_change_ns, ns);
      }
      ASSERT_EQ(table.find(next_id), nullptr);
    }
  }
}

TEST(SpanClocks, KeepsTheSumsOfItsClocksAndMovesWhole) {
  SpanClocks table;
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_FALSE(table.take(1).has_value());
  EXPECT_FALSE(table.emplace(0, clock_at(0)));  // 0 is no span
  ASSERT_TRUE(table.emplace(5, clock_at(100)));
  table.find(5)->enter(130);
  table.find(5)->exit(170);
  SpanClocks other;
  other.swap(table);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(5), nullptr);
  ASSERT_NE(other.find(5), nullptr);
  const SpanTimes times = other.take(5)->close(200);
  EXPECT_EQ(times.idle_ns, 30 + 30);
  EXPECT_EQ(times.busy_ns, 40);
}

}  // namespace span_clocks_test
