/*
 * Checks that concurrent callers of one `LoadOnce` cell share a single load and that an error is
 * not stored. The loader counts its runs and fails only the first time, so the count shows who
 * really loaded.
 */
#include "runtime/load_once.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async_support.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace vornek::runtime::testing {
namespace {

using Cell = LoadOnce<const int, std::string>;

// A slow load started by four callers at once runs once; a failed one is tried again by the
// next caller, and then kept.
TEST(LoadOnceTest, LoadsOnceAndAgainAfterAFailure) {
  auto runtime = make_runtime(4);
  auto cell = std::make_shared<Cell>();
  auto loads = std::make_shared<std::atomic<int>>(0);
  auto fail_next = std::make_shared<std::atomic<bool>>(true);
  // A coroutine lambda reads its captures through the closure, so `get` must outlive each call it
  // starts.
  auto get = [cell, loads, fail_next]() -> Awaitable<Cell::Loaded> {
    auto getting = cell->get_or_load([loads, fail_next]() -> Awaitable<Cell::Loaded> {
      ++*loads;
      // The pause keeps a load in flight long enough for the other callers to arrive during it.
      auto pause = sleep(std::chrono::milliseconds(20));
      co_await std::move(pause);
      if (fail_next->exchange(false)) co_return std::unexpected(std::string("broken"));
      co_return std::make_shared<const int>(7);
    });
    auto got = co_await std::move(getting);
    co_return got;
  };
  auto first = value_of(*runtime, get());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "broken");
  EXPECT_EQ(cell->loaded(), nullptr);
  std::vector<JoinHandle<Cell::Loaded>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(spawn(*runtime, get()));
  for (auto& caller : callers) {
    auto got = finish(caller);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(***got, 7);
  }
  // One failed run plus one shared by the four callers makes 2.
  EXPECT_EQ(loads->load(), 2);
  ASSERT_NE(cell->loaded(), nullptr);
  EXPECT_EQ(*cell->loaded(), 7);
}

}  // namespace
}  // namespace vornek::runtime::testing
