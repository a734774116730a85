#include "persist/row_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace row_cache_test {

using vornek::persist::RowCache;

RowCache::Key key(std::uint8_t n) { return RowCache::Key{n}; }

RowCache::Row row(std::size_t size, std::uint8_t fill = 0) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, fill);
}

// Which of keys 0..9 the cache holds, as a string of their digits.
std::string held(RowCache& cache) {
  std::string out;
  for (std::uint8_t n = 0; n < 10; ++n)
    if (cache.find(key(n))) out += static_cast<char>('0' + n);
  return out;
}

// Each row below is charged its size plus 128 bytes of bookkeeping: 1,000 + 128 = 1,128 bytes,
// so a budget of 3,400 holds three of them.
TEST(RowCache, DropsTheLeastRecentlyUsedRowsPastItsBudget) {
  RowCache cache(3'400, 2'000);
  for (std::uint8_t n = 0; n < 3; ++n) cache.put(key(n), row(1'000, n));
  EXPECT_EQ(held(cache), "012");  // held() finds 0, 1, 2 in that order: 2 is now the newest

  ASSERT_TRUE(cache.find(key(0)));  // 0 is used again, so 1 is the oldest
  cache.put(key(3), row(1'000));
  EXPECT_EQ(held(cache), "023");

  // A replaced row is charged as the new one; a larger one pushes out the oldest.
  cache.put(key(3), row(1'500, 7));
  EXPECT_EQ(cache.find(key(3))->front(), 7);
  EXPECT_EQ(held(cache), "23");

  cache.erase(key(2));
  cache.erase(key(9));  // not held: nothing happens
  EXPECT_EQ(held(cache), "3");
}

TEST(RowCache, ARowTooLargeToKeepDropsWhatItsKeyHeld) {
  RowCache cache(100'000, 2'000);
  cache.put(key(1), row(10, 1));
  cache.put(key(1), row(2'001));
  EXPECT_EQ(cache.find(key(1)), nullptr);

  const std::vector<std::uint8_t> bytes{1, 2, 3};
  cache.put_copy(key(2), bytes.data(), bytes.size());
  EXPECT_EQ(*cache.find(key(2)), bytes);
  const std::vector<std::uint8_t> large(2'001, 9);
  cache.put_copy(key(2), large.data(), large.size());
  EXPECT_EQ(cache.find(key(2)), nullptr);

  // A row exactly at the limit is kept; an empty one is a row too.
  cache.put(key(3), row(2'000));
  cache.put(key(4), row(0));
  EXPECT_EQ(held(cache), "34");
  cache.put(key(4), nullptr);
  EXPECT_EQ(held(cache), "3");
}

// A key with a write queued is not answered until every queued write of it has ended; rows
// noted meanwhile are kept for after.
TEST(RowCache, AKeyWithAQueuedWriteIsNotAnswered) {
  RowCache cache(100'000, 2'000);
  cache.put(key(1), row(10, 1));
  cache.put(key(2), row(10, 2));
  cache.begin_write(key(1));
  cache.begin_write(key(1));
  EXPECT_EQ(held(cache), "2");
  cache.put(key(1), row(10, 3));  // the first write committed
  cache.end_write(key(1));
  EXPECT_EQ(held(cache), "2");
  cache.end_write(key(1));
  EXPECT_EQ(held(cache), "12");
  EXPECT_EQ(cache.find(key(1))->front(), 3);
  cache.end_write(key(1));  // one too many: nothing changes
  EXPECT_EQ(held(cache), "12");
}

}  // namespace row_cache_test
