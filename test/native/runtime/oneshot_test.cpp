#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using vornek::runtime::oneshot;

TEST(Oneshot, DeliversOneValueAcrossThreads) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); });
  EXPECT_EQ(rx.wait(), std::optional<std::string>("hello"));
  sender.join();
}

TEST(Oneshot, DroppedSenderClosesTheChannel) {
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
    EXPECT_EQ(got, 7);
    EXPECT_EQ(calls, 1);
  }
  {
    auto [tx, rx] = oneshot<int>();
    tx.send(8);
    std::optional<int> got;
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
