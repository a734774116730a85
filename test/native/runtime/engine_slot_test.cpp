#include "runtime/engine_slot.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_support.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace vornek::runtime::testing {
namespace {

using Cell = EngineSlot<const int, std::string>;

// A slow load started by four callers at once runs once; a failed one is tried again by the
// next caller, and then kept.
TEST(EngineSlotTest, LoadsOnceAndAgainAfterAFailure) {
  auto runtime = make_runtime(4);
  auto cell = std::make_shared<Cell>();
  auto loads = std::make_shared<std::atomic<int>>(0);
  auto fail_next = std::make_shared<std::atomic<bool>>(true);
  auto get = [cell, loads, fail_next]() -> Awaitable<Cell::Loaded> {
    auto getting = cell->get_or_load([loads, fail_next]() -> Awaitable<Cell::Loaded> {
      ++*loads;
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
  EXPECT_EQ(loads->load(), 2);
  ASSERT_NE(cell->loaded(), nullptr);
  EXPECT_EQ(*cell->loaded(), 7);
}

// A slot whose loads count themselves and answer a new engine each time, the first failing
// when asked to.
struct CountedSlot {
  explicit CountedSlot(bool fail_first) : fail_next(fail_first) {}
  Cell slot;
  std::atomic<int> loads{0};
  std::atomic<bool> fail_next;

  auto load() {
    return [this]() -> Awaitable<Cell::Loaded> {
      const int count = ++loads;
      if (fail_next.exchange(false)) co_return std::unexpected(std::string("broken"));
      co_return std::make_shared<const int>(count);
    };
  }
};

// Whether a task spawned now is still running a while later: held back by the slot's lock.
template <class T>
bool held_back(const JoinHandle<T>& task) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !task.is_finished();
}

// An exclusive holder keeps out every other use of the slot until it lets go; a failed exclusive
// load lets go at once and leaves the slot empty for the next caller.
TEST(EngineSlotTest, ExclusiveUseKeepsEveryoneElseOut) {
  auto runtime = make_runtime(4);
  auto counted = std::make_shared<CountedSlot>(true);
  auto failed = value_of(*runtime, counted->slot.lock_or_load(counted->load()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "broken");
  auto held = value_of(*runtime, counted->slot.lock_or_load(counted->load()));
  ASSERT_TRUE(held && held->get() != nullptr);
  EXPECT_EQ(*held->get(), 2);

  auto shared = spawn(*runtime, counted->slot.get_or_load(counted->load()));
  auto exclusive = spawn(*runtime, counted->slot.lock_or_load(counted->load()));
  auto asking = spawn(*runtime, counted->slot.is_loaded());
  EXPECT_TRUE(held_back(shared));
  EXPECT_FALSE(exclusive.is_finished());
  EXPECT_FALSE(asking.is_finished());
  held->release();
  // The next exclusive holder keeps the lock in its answer: it goes first.
  auto next = finish(exclusive);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(*(*next)->get(), 2);
  next->value().release();
  auto got = finish(shared);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(***got, 2);
  auto loaded = finish(asking);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded);
  EXPECT_EQ(counted->loads.load(), 2);
}

// unload() waits for an exclusive use, spares the engine of a shared user, and holds off the
// next load until its guard is dropped; that load then makes a new engine.
TEST(EngineSlotTest, UnloadWaitsForExclusiveUseAndSparesSharedUsers) {
  auto runtime = make_runtime(4);
  auto counted = std::make_shared<CountedSlot>(false);
  auto kept = value_of(*runtime, counted->slot.get_or_load(counted->load()));
  ASSERT_TRUE(kept && *kept);

  auto held = value_of(*runtime, counted->slot.lock_or_load(counted->load()));
  ASSERT_TRUE(held);
  auto unloading = spawn(*runtime, counted->slot.unload());
  EXPECT_TRUE(held_back(unloading));
  EXPECT_NE(counted->slot.loaded(), nullptr);
  held->release();
  auto unloaded = finish(unloading);
  ASSERT_TRUE(unloaded);
  EXPECT_EQ(counted->slot.loaded(), nullptr);
  EXPECT_EQ(**kept, 1);

  auto reloading = spawn(*runtime, counted->slot.get_or_load(counted->load()));
  EXPECT_TRUE(held_back(reloading));
  unloaded->unlock();
  auto reloaded = finish(reloading);
  ASSERT_TRUE(reloaded && *reloaded);
  EXPECT_EQ(***reloaded, 2);
  EXPECT_TRUE(value_of(*runtime, counted->slot.is_loaded()));
  EXPECT_EQ(counted->loads.load(), 2);
}

}  // namespace
}  // namespace vornek::runtime::testing
