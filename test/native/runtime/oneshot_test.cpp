/*
 * Exercises a one-value channel through its three ways of receiving: blocking `wait`, the
 * `on_ready` callback and the awaitable `recv`. Each is checked both with a value sent and with
 * the sender destroyed first, which the receiver sees as an empty optional.
 */
#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <string>
#include <thread>

#include "async_support.hpp"

namespace oneshot_test {

using vornek::runtime::oneshot;

TEST(Oneshot, DeliversOneValueAcrossThreads) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); });
  EXPECT_EQ(rx.wait(), std::optional<std::string>("hello"));
  sender.join();
}

TEST(Oneshot, DroppedSenderClosesTheChannel) {
  // Moving an end into a block's local destroys it at the closing brace, so the channel loses that
  // side before the next check.
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.wait(), std::nullopt);
}

TEST(Oneshot, SendAfterReceiverIsGoneReportsFalse) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, OnReadyRunsOnceWhetherRegisteredBeforeOrAfter) {
  {
    auto [tx, rx] = oneshot<int>();
    std::optional<int> got;
    int calls = 0;
    rx.on_ready([&](std::optional<int> v) {
      got = v;
      ++calls;
    });
    tx.send(7);
    // Checked with no wait in between: the callback has to run before `send` returns.
    EXPECT_EQ(got, 7);
    EXPECT_EQ(calls, 1);
  }
  {
    auto [tx, rx] = oneshot<int>();
    tx.send(8);
    std::optional<int> got;
    // The value is already there, so the callback runs inside the registration itself.
    rx.on_ready([&](std::optional<int> v) { got = v; });
    EXPECT_EQ(got, 8);
  }
  {
    auto [tx, rx] = oneshot<int>();
    bool closed = false;
    rx.on_ready([&](std::optional<int> v) { closed = !v.has_value(); });
    { auto gone = std::move(tx); }
    EXPECT_TRUE(closed);
  }
}

TEST(Oneshot, RecvAwaitsTheValueOrTheSendersEnd) {
  auto rt = vornek::runtime::testing::make_runtime();
  {
    auto [tx, rx] = oneshot<std::string>();
    auto handle = vornek::runtime::spawn(*rt, rx.recv());
    std::thread sender([tx = std::move(tx)]() mutable {
      // Gives the task time to park first, so the send has to resume it.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(tx.send("later"));
    });
    auto received = vornek::runtime::testing::finish(handle);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, std::optional<std::string>("later"));
    sender.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    // No pause here: the sender may go before or after the task starts waiting, and the result
    // must be the same.
    auto handle = vornek::runtime::spawn(*rt, rx.recv());
    { auto gone = std::move(tx); }
    auto received = vornek::runtime::testing::finish(handle);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, std::nullopt);
  }
}

TEST(Oneshot, CancelledRecvKeepsTheReceiverUsable) {
  auto rt = vornek::runtime::testing::make_runtime();
  auto [tx, rx] = oneshot<int>();
  auto waiting = vornek::runtime::spawn(*rt, rx.recv());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  waiting.abort();
  // Finishing the aborted task first ensures its `recv` is over before the receiver is used again.
  EXPECT_TRUE(vornek::runtime::testing::finish(waiting).error().is_cancelled());
  EXPECT_TRUE(tx.receiver_alive());
  // Nobody is waiting at this point, so the channel holds the 4 until the second `recv` takes it.
  EXPECT_TRUE(tx.send(4));
  auto received = vornek::runtime::testing::block_on(*rt, rx.recv());
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, std::optional<int>(4));
}

}  // namespace oneshot_test
