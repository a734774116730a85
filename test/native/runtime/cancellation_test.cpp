// The cancellation token and the bounded channel: what the control-plane worker stops its tasks
// with and queues its outbound frames in.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "async_support.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/time.hpp"

namespace cancellation_test {

using namespace std::chrono_literals;
using vornek::runtime::Awaitable;
using vornek::runtime::bounded_channel;
using vornek::runtime::BoundedReceiver;
using vornek::runtime::BoundedSender;
using vornek::runtime::CancellationToken;
using vornek::runtime::Error;
using vornek::runtime::spawn;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::finish;
using vornek::runtime::testing::make_runtime;

namespace {

// Builds parent, child and grandchild plus a sibling of the child, then counts callbacks to see
// which way a cancellation travels.
TEST(CancellationToken, ReachesCopiesAndChildrenOnceButNotParents) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = parent.child();
  int parent_calls = 0;
  int grandchild_calls = 0;
  int dropped_calls = 0;
  auto on_parent = parent.on_cancel([&] { ++parent_calls; });
  auto on_grandchild = grandchild.on_cancel([&] { ++grandchild_calls; });
  {
    // This registration ends with its scope, before anything is cancelled, so its callback must
    // not run later.
    auto dropped = grandchild.on_cancel([&] { ++dropped_calls; });
  }

  // Cancelled first, while the others are still live: it must reach neither its parent nor the
  // other branch.
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(grandchild.is_cancelled());

  // The copy shares the parent's state, so cancelling it cancels the parent; the second cancel()
  // on the parent must change nothing, and both counts stay at 1.
  const CancellationToken copy = parent;
  copy.cancel();
  parent.cancel();
  EXPECT_TRUE(parent.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(parent_calls, 1);
  EXPECT_EQ(grandchild_calls, 1);
  EXPECT_EQ(dropped_calls, 0);

  bool at_once = false;
  // The child was cancelled through its parent, not directly. Registering on a token already
  // cancelled runs the callback before on_cancel returns.
  auto late = child.on_cancel([&] { at_once = true; });
  EXPECT_TRUE(at_once);
  // A child of a cancelled token starts cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, AwaitingEndsWhenAnotherThreadCancels) {
  auto runtime = make_runtime();
  CancellationToken token;
  // The token is a parameter, not a capture: the closure is a temporary that dies with this
  // statement, while the coroutine frame keeps its own copy of its parameters.
  auto waiting = spawn(*runtime, [](CancellationToken t) -> Awaitable<int> {
    co_await t.cancelled();
    co_return 1;
  }(token.child()));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  // The cancel is made on the parent of the awaited token and from a thread outside the runtime,
  // so it must cross both the link and the threads to wake the task.
  std::thread([token] { token.cancel(); }).join();
  auto done = finish(waiting);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 1);
  // Already cancelled: no wait at all.
  EXPECT_TRUE(block_on(*runtime, [](CancellationToken t) -> Awaitable<int> {
    co_await t.cancelled();
    co_return 2;
  }(token)));
}

TEST(BoundedChannel, SendWaitsWhileFullAndFailsOnceTheReceiverIsGone) {
  auto runtime = make_runtime();
  auto [tx, rx] = bounded_channel<int>(2);
  // Two results are nested here: value() unwraps how the task ended, and the assertion then tests
  // whether the channel took the value.
  ASSERT_TRUE(block_on(*runtime, tx.send(1)).value());
  ASSERT_TRUE(block_on(*runtime, tx.send(2)).value());
  // Both places are taken by 1 and 2, so this send has to wait.
  auto third = spawn(*runtime, tx.send(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(third.is_finished());
  // Taking 1 frees one place, which lets the send of 3 finish; 3 must still come out after 2.
  EXPECT_EQ(block_on(*runtime, rx.recv()).value(), 1);
  auto sent = finish(third);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(block_on(*runtime, rx.recv()).value(), 2);
  EXPECT_EQ(block_on(*runtime, rx.recv()).value(), 3);

  ASSERT_TRUE(block_on(*runtime, tx.send(4)).value());
  ASSERT_TRUE(block_on(*runtime, tx.send(5)).value());
  // The channel holds 4 and 5 again, so 6 is waiting at the moment the receiver is destroyed
  // below.
  auto waiting = spawn(*runtime, tx.send(6));
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  auto refused = finish(waiting);
  // The task itself ended normally; the refusal is in the inner result. A send begun after the
  // receiver left is refused the same way.
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind(), Error::Kind::channel_closed);
  auto later = block_on(*runtime, tx.send(7));
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
}

// Producers on several worker threads, each with its own copy of the sender, through a queue
// much smaller than what they send: every value arrives once, each producer's in its order, and
// the receiver sees the end only once the last copy is gone.
Awaitable<void> bounded_produce(BoundedSender<std::pair<int, int>> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    auto sending = tx.send(std::pair(producer, i));
    auto sent = co_await std::move(sending);
    // A refused send means the receiver is gone, so the remaining values would be refused too.
    if (!sent) co_return;
  }
}

// Takes the receiver by value, so the coroutine frame owns it for as long as it reads.
Awaitable<std::vector<std::pair<int, int>>> bounded_consume(
    BoundedReceiver<std::pair<int, int>> rx) {
  std::vector<std::pair<int, int>> got;
  for (;;) {
    auto receiving = rx.recv();
    std::optional<std::pair<int, int>> value = co_await std::move(receiving);
    // An empty optional is the end of the channel, not a pause: recv() waits while a sender
    // remains.
    if (!value) break;
    got.push_back(*value);
  }
  co_return got;
}

TEST(BoundedChannel, ManyProducersOnSeveralThreadsEndWithTheLastSender) {
  constexpr int k_producers = 4;
  constexpr int k_values = 200;
  auto runtime = make_runtime(4);
  // 4 producers with 200 values each push 800 values through 4 places, so the senders depend on
  // the consumer making room.
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(4);
  auto consuming = spawn(*runtime, bounded_consume(std::move(rx)));
  for (int p = 0; p < k_producers; ++p) spawn(*runtime, bounded_produce(tx, p, k_values));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(consuming.is_finished());  // the test's own copy still holds the channel open
  { auto gone = std::move(tx); }
  auto got = finish(consuming);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), static_cast<std::size_t>(k_producers * k_values));
  // Holds the value expected next from each producer. Producers may interleave freely, but within
  // one a gap or repeat fails: after 3 from producer 2, next[2] is 4, so a 5 is caught. Together
  // with the total of 800 this shows that each value came exactly once.
  std::vector<int> next(k_producers, 0);
  for (const auto& [producer, value] : *got) {
    ASSERT_EQ(value, next[producer]) << "producer " << producer;
    ++next[producer];
  }
}

}  // namespace

}  // namespace cancellation_test
