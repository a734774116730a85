/*
 * Exercises the unbounded, bounded and broadcast channels and the Fifo queue through their public
 * calls, checking order, counts and the error a refusal carries. Receiving coroutines run on a
 * test runtime through spawn, block_on and finish, while some producers are plain threads. An end
 * of a channel goes away either by close() or by being moved into a short scope that destroys it,
 * and the tests then look at what the other end still gets. The Fifo tests need no runtime and
 * stay on one thread.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async_support.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/fifo.hpp"
#include "runtime/time.hpp"

namespace channel_test {

using namespace std::chrono_literals;
using vornek::runtime::Awaitable;
using vornek::runtime::broadcast;
using vornek::runtime::BroadcastReceiver;
using vornek::runtime::BroadcastSender;
using vornek::runtime::Error;
using vornek::runtime::spawn;
using vornek::runtime::unbounded_channel;
using vornek::runtime::UnboundedReceiver;
using vornek::runtime::UnboundedSender;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::finish;
using vornek::runtime::testing::make_runtime;

namespace {

// Reads until recv() answers an empty optional, so it finishes only once the channel has ended.
// The receiver is taken by reference: the caller keeps it for later checks and must keep it alive
// until the task is done.
template <class T>
Awaitable<std::vector<T>> drain(UnboundedReceiver<T>& rx) {
  std::vector<T> values;
  while (auto value = co_await rx.recv()) values.push_back(std::move(*value));
  co_return values;
}

// Makes exactly n receives and keeps errors as elements instead of stopping at them, so a lag or a
// closed channel uses up one of the n.
template <class T>
Awaitable<std::vector<std::expected<T, Error>>> recv_n(BroadcastReceiver<T>& rx, int n) {
  std::vector<std::expected<T, Error>> got;
  for (int i = 0; i < n; ++i) got.push_back(co_await rx.recv());
  co_return got;
}

}  // namespace

TEST(Channel, ManyProducersDeliverEverythingInOrderThenEnd) {
  auto rt = make_runtime(2);
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::vector<vornek::runtime::JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(
        spawn(*rt, [](UnboundedSender<std::pair<int, int>> tx, int p) -> Awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            EXPECT_TRUE(tx.send({p, i}));
            // Pauses at i = 0, 50, up to 450, ten times per producer, giving the others a chance
            // to interleave.
            if (i % 50 == 0) co_await vornek::runtime::sleep(0ms);
          }
        }(tx, p)));
  }
  { auto last = std::move(tx); }  // the end comes once every copy is gone
  auto received = block_on(*rt, drain(rx));
  ASSERT_TRUE(received);
  std::map<int, int> next;
  // A missing map entry starts at 0, so each producer's first value must be 0 and each later one
  // exactly one higher. Order between producers is left open.
  for (auto [p, i] : *received) EXPECT_EQ(i, next[p]++) << "producer " << p;
  EXPECT_EQ(received->size(), static_cast<std::size_t>(kProducers * kEach));
  for (auto& producer : producers) EXPECT_TRUE(finish(producer));
}

// Runs the same three buffered values through each way of closing; the way must not change what
// the receiver gets.
TEST(Channel, ClosingDeliversWhatIsBufferedFirst) {
  enum class Close { receiver, sender, last_sender_dropped };
  const std::pair<const char*, Close> cases[] = {
      {"receiver closes", Close::receiver},
      {"sender closes", Close::sender},
      {"last sender dropped", Close::last_sender_dropped}};
  auto rt = make_runtime();
  for (auto [name, how] : cases) {
    SCOPED_TRACE(name);
    auto [tx, rx] = unbounded_channel<std::string>();
    // The second sender shows that close() on one copy closes the channel for the other, and that
    // dropping senders ends it only when both are gone.
    auto other = tx;
    for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(tx.send(text));
    switch (how) {
      case Close::receiver:
        rx.close();
        break;
      case Close::sender:
        other.close();
        break;
      case Close::last_sender_dropped: {
        // Both senders move into locals that die as this case is left. The outer two are then
        // moved-from, which is why the checks after the switch skip this case.
        auto a = std::move(tx);
        auto b = std::move(other);
        break;
      }
    }
    if (how != Close::last_sender_dropped) {
      EXPECT_EQ(tx.send("late").error(), Error::channel_closed());
      EXPECT_TRUE(tx.is_closed());
    }
    // Closing refuses new values but leaves the three buffered ones in place.
    EXPECT_EQ(rx.size(), 3u);
    auto received = block_on(*rt, drain(rx));
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, (std::vector<std::string>{"a", "b", "c"}));
    // Once drained, a closed channel answers closed, not empty, so a polling reader can tell the
    // end from a pause.
    EXPECT_EQ(rx.try_recv().error(), Error::channel_closed());
  }
}

// An open channel with nothing in it answers empty; with its receiver destroyed, a send answers
// closed instead of buffering a value nobody can read.
TEST(Channel, TryRecvAndDroppedReceiver) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), Error::channel_empty());
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv(), 1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(2).error(), Error::channel_closed());
}

// try_send keeps the buffer to the capacity whatever the number of producers, refuses without
// waiting, and takes values again as soon as the receiver made room; send() is not held to it.
TEST(Channel, TrySendKeepsTheBufferToItsCapacity) {
  auto rt = make_runtime(4);
  constexpr std::size_t kCapacity = 64;
  auto [tx, rx] = vornek::runtime::channel_with_capacity<int>(kCapacity);
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread captures its own copy of the sender, while the counters are shared by reference
    // and therefore atomic.
    producers.emplace_back([&, tx = tx] {
      for (int i = 0; i < 1000; ++i) {
        auto sent = tx.try_send(i);
        if (sent) {
          ++accepted;
        } else {
          EXPECT_EQ(sent.error(), Error::channel_full());
          ++refused;
        }
      }
    });
  }
  for (auto& producer : producers) producer.join();
  // Nobody receives during the race, so of 4000 attempts exactly 64 are accepted and 3936 refused.
  // One more accepted would mean that two producers had claimed the same last place.
  EXPECT_EQ(accepted.load(), static_cast<int>(kCapacity));
  EXPECT_EQ(refused.load(), 4000 - static_cast<int>(kCapacity));
  EXPECT_EQ(rx.size(), kCapacity);

  // Taking one value leaves 63; 7 brings the buffer back to 64, so 8 is refused, and 9 goes in
  // through send() as the 65th.
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(tx.try_send(7));
  EXPECT_EQ(tx.try_send(8).error(), Error::channel_full());
  EXPECT_TRUE(tx.send(9));  // beyond the capacity
  EXPECT_EQ(rx.size(), kCapacity + 1);

  tx.close();
  // The buffer is also over its capacity here, yet the answer is closed: a closed channel is
  // reported ahead of a full one.
  EXPECT_EQ(tx.try_send(10).error(), Error::channel_closed());
  auto received = block_on(*rt, drain(rx));
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), kCapacity + 1);
  EXPECT_EQ(received->back(), 9);

  // With a capacity of 0 even the first try_send is refused as full.
  auto [none_tx, none_rx] = vornek::runtime::channel_with_capacity<int>(0);
  EXPECT_EQ(none_tx.try_send(1).error(), Error::channel_full());
  EXPECT_EQ(Error::channel_full().message(), "channel full");
}

// A buffered value owning a sender of its own channel is destroyed when the receiver goes;
// that sender's destructor locks the channel, so destruction must happen outside the lock.
TEST(Channel, BufferedValuesHoldingSendersDoNotDeadlockTeardown) {
  struct Holder {
    std::shared_ptr<UnboundedSender<Holder>> sender;
  };
  auto [tx, rx] = unbounded_channel<Holder>();
  ASSERT_TRUE(tx.send(Holder{std::make_shared<UnboundedSender<Holder>>(tx)}));
  { auto gone = std::move(rx); }
  // The outer sender is still alive, so the closing comes from the receiver's end. A teardown that
  // locked the channel twice would hang before reaching this line.
  EXPECT_TRUE(tx.is_closed());
}

// A task waiting in `rx`'s recv(), aborted once it has started: it must end cancelled.
template <class Receiver>
void abort_a_waiting_recv(vornek::runtime::Runtime& rt, Receiver& rx) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto waiting =
      spawn(rt, [](Receiver* rx, std::shared_ptr<std::atomic<bool>> started) -> Awaitable<int> {
        *started = true;
        std::optional<int> value = co_await rx->recv();
        co_return value.value_or(-1);
      }(&rx, started));
  // The flag is set just before recv(), so the abort may land before or after the wait has parked;
  // the task must end cancelled in both cases.
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  waiting.abort();
  EXPECT_TRUE(finish(waiting).error().is_cancelled());
}

TEST(Channel, CancelledRecvTakesNothing) {
  auto rt = make_runtime();
  auto [tx, rx] = unbounded_channel<int>();
  // A failing ASSERT inside the helper returns only from the helper, so this wrapper is needed to
  // stop the test as well.
  ASSERT_NO_FATAL_FAILURE(abort_a_waiting_recv(*rt, rx));
  // If the aborted receive were still registered as a waiter, it could swallow this value and
  // leave the next recv() waiting.
  ASSERT_TRUE(tx.send(5));
  auto next = block_on(*rt, rx.recv());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 5);
}

// A bounded receive gives a place back only for a value it took: one cancelled while it waited
// leaves the channel holding one value, and the next send waits for the next receive.
TEST(BoundedChannel, ACancelledRecvTakesNothingAndGivesNoPlaceBack) {
  auto rt = make_runtime();
  auto [tx, rx] = vornek::runtime::bounded_channel<int>(1);
  ASSERT_NO_FATAL_FAILURE(abort_a_waiting_recv(*rt, rx));
  // 5 takes the single place. Had the aborted receive given a place back, the send of 6 would
  // finish at once instead of waiting.
  ASSERT_TRUE(block_on(*rt, tx.send(5)).value());
  auto second = spawn(*rt, tx.send(6));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second.is_finished());
  EXPECT_EQ(block_on(*rt, rx.recv()).value(), 5);
  auto sent = finish(second);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(block_on(*rt, rx.recv()).value(), 6);
}

TEST(Broadcast, ReceiverThatFellBehindGetsItsLagOnceThenTheOldestKeptValue) {
  auto rt = make_runtime();
  auto [tx, rx] = broadcast<int>(256);
  // Sends 0 to 299 into room for 256, so the first 44 values, 0 to 43, are overwritten. Each send
  // still succeeds and answers the number of receivers, here 1: a slow reader does not hold the
  // sender back.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(tx.send(i), 1u);
  auto got = block_on(*rt, recv_n(rx, 3));
  ASSERT_TRUE(got);
  // The first receive reports the 44 lost values and takes none; the next two give 44 and 45, the
  // oldest still kept. The 254 values from 46 to 299 follow without a second lag.
  EXPECT_EQ((*got)[0], (std::expected<int, Error>(std::unexpected(Error::lagged(44)))));
  EXPECT_EQ((*got)[0].error().message(), "channel lagged by 44");
  EXPECT_EQ((*got)[1], 44);
  EXPECT_EQ((*got)[2], 45);
  for (int i = 46; i < 300; ++i) ASSERT_EQ(rx.try_recv(), i);
  EXPECT_EQ(rx.try_recv().error(), Error::channel_empty());
}

// One receiver exists from the start and two join after the first value; the late ones must see
// only what comes after them.
TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  auto rt = make_runtime(2);
  auto [tx, first] = broadcast<std::string>(16);
  ASSERT_TRUE(tx.send("before"));
  BroadcastReceiver<std::string> second = tx.subscribe();
  // The new receiver starts from now and not from where the other one stands; here both see the
  // same values, as nothing was sent in between.
  BroadcastReceiver<std::string> third = second.resubscribe();
  EXPECT_EQ(tx.receiver_count(), 3u);
  // Parked receivers are woken by each send.
  std::vector<vornek::runtime::JoinHandle<std::vector<std::expected<std::string, Error>>>> readers;
  // The readers hold references to the two receivers, which stay alive because both tasks are
  // finished within this test.
  for (auto* rx : {&second, &third}) readers.push_back(spawn(*rt, recv_n(*rx, 2)));
  std::this_thread::sleep_for(5ms);
  // The count includes the first receiver, although it is not reading; it finds its values
  // buffered further down.
  ASSERT_EQ(tx.send("x"), 3u);
  ASSERT_EQ(tx.send("y"), 3u);
  for (auto& reader : readers) {
    auto got = finish(reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::expected<std::string, Error>>{"x", "y"}));
  }
  EXPECT_EQ(first.try_recv(), "before");
  EXPECT_EQ(first.try_recv(), "x");
}

TEST(Broadcast, EndsAfterTheLastSenderOnceDrainedAndNeedsReceivers) {
  auto rt = make_runtime();
  auto [tx, rx] = broadcast<int>(4);
  {
    // Dropping this copy must not end the channel, since tx remains: the send of 2 below still
    // succeeds.
    auto copy = tx;
    ASSERT_TRUE(copy.send(1));
  }
  ASSERT_TRUE(tx.send(2));
  { auto gone = std::move(tx); }
  // Three receives for two values: the third shows that the closing is reported only after 1 and 2
  // have been delivered.
  auto got = block_on(*rt, recv_n(rx, 3));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::expected<int, Error>>{
                      1, 2, std::unexpected(Error::channel_closed())}));

  // Without a receiver a broadcast send fails instead of keeping the value for a later subscriber.
  auto [lonely, listener] = broadcast<int>(4);
  { auto gone = std::move(listener); }
  EXPECT_EQ(lonely.send(1).error(), Error::channel_closed());
}

// A blocking-pool producer: send_blocking waits while the channel is full, goes on as the
// reader takes values, and fails at once, a waiting send included, when the reader leaves.
TEST(BoundedChannel, SendBlockingWaitsForRoomAndStopsWhenTheReaderLeaves) {
  auto rt = make_runtime(2);
  auto [tx, rx] = vornek::runtime::bounded_channel<int>(2);
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  // The thread owns the one sender and runs outside the runtime, since send_blocking holds its
  // thread while it waits.
  std::thread producer([&, tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) {
      if (!tx.send_blocking(i)) {
        refused = true;
        return;
      }
      ++sent;
    }
  });
  // 0 and 1 fill the two places and are counted; the send of 2 is now waiting. The short sleep
  // below gives a wrongly accepted third send time to show itself.
  ASSERT_TRUE(eventually([&] { return sent == 2; }));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sent, 2);  // full: the third send waits
  auto first = block_on(*rt, [](vornek::runtime::BoundedReceiver<int>* rx) -> Awaitable<int> {
    auto receiving = rx->recv();
    std::optional<int> value = co_await std::move(receiving);
    co_return value.value_or(-1);
  }(&rx));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0);
  // Reading 0 made room for 2, so the count reaches 3 and the send of 3 waits in turn. That is the
  // one the receiver's end must wake.
  ASSERT_TRUE(eventually([&] { return sent == 3; }));
  { auto gone = std::move(rx); }
  // The join returns only if the waiting send was refused; the count stays at 3 because a refused
  // value is not counted.
  producer.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(sent, 3);
}

}  // namespace channel_test

namespace fifo_test {

using vornek::runtime::Fifo;

// Pushes and pops interleaved so that the buffer compacts many times: the order stays, and an
// item is let go of as it is popped, not when the buffer next moves.
TEST(Fifo, KeepsOrderAcrossCompactionsAndLetsGoOfPoppedItems) {
  Fifo<std::shared_ptr<int>> fifo;
  EXPECT_TRUE(fifo.empty());
  int next_in = 0;
  int next_out = 0;
  std::weak_ptr<int> last_popped;
  for (int round = 0; round < 200; ++round) {
    // Pushes 1 to 7 items and pops up to 1 to 5, on cycles of different length, so the queue both
    // grows and runs dry: round 8 pushes 2 and allows 4 pops.
    for (int i = 0; i < round % 7 + 1; ++i) fifo.push_back(std::make_shared<int>(next_in++));
    for (int i = 0; i < round % 5 + 1 && !fifo.empty(); ++i) {
      std::shared_ptr<int> item = std::move(fifo.front());
      ASSERT_EQ(*item, next_out++);
      last_popped = item;
      item.reset();
      fifo.pop_front();
      EXPECT_TRUE(last_popped.expired());
    }
    ASSERT_EQ(fifo.size(), static_cast<std::size_t>(next_in - next_out));
  }
  std::vector<int> left;
  fifo.for_each([&](const std::shared_ptr<int>& item) { left.push_back(*item); });
  ASSERT_EQ(left.size(), fifo.size());
  // for_each visits from front to back and removes nothing, so the first item left is next_out,
  // the one the next pop would have given.
  for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], next_out + static_cast<int>(i));

  Fifo<std::shared_ptr<int>> other;
  other.swap(fifo);
  EXPECT_TRUE(fifo.empty());
  EXPECT_EQ(other.size(), left.size());
  other.clear();
  EXPECT_TRUE(other.empty());
}

// A moved-from queue is empty and usable, whatever its head was; a buffer a burst grew goes
// back once the queue empties, and a small one stays for the next items.
TEST(Fifo, AMovedFromQueueIsEmptyAndABurstsBufferGoesBack) {
  for (const bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "move assignment" : "move construction");
    Fifo<int> from;
    for (int i = 0; i < 3; ++i) from.push_back(i);
    // Leaves 1 and 2 with the head past the start of the buffer. A move that carried the items but
    // left the old head behind would show up in the checks on from.
    from.pop_front();
    Fifo<int> to;
    if (assign) {
      // The target already holds an item, so the assignment must replace its content, not append
      // to it: afterwards the size is 2 and the front is 1.
      to.push_back(7);
      to = std::move(from);
    } else {
      // The temporary is move-constructed from the queue, and that step is what empties it; the
      // assignment that follows only touches the temporary.
      to = Fifo<int>(std::move(from));
    }
    EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is tested
    EXPECT_EQ(from.size(), 0u);
    // Pushing into the moved-from queue shows that its head and its buffer agree again: the new
    // item must be at the front.
    from.push_back(9);
    EXPECT_EQ(from.front(), 9);
    ASSERT_EQ(to.size(), 2u);
    EXPECT_EQ(to.front(), 1);
  }

  Fifo<int> small;
  small.push_back(1);
  small.pop_front();
  EXPECT_GT(small.room(), 0u);  // kept for the next items
  Fifo<int> burst;
  // Four times kKeptRoom items force the buffer past the size that is kept when the queue empties.
  for (std::size_t i = 0; i < 4 * Fifo<int>::kKeptRoom; ++i) burst.push_back(static_cast<int>(i));
  EXPECT_GT(burst.room(), Fifo<int>::kKeptRoom);
  for (std::size_t i = 0; i < 4 * Fifo<int>::kKeptRoom; ++i) {
    ASSERT_EQ(burst.front(), static_cast<int>(i));
    burst.pop_front();
  }
  // The last pop emptied the queue and gave the large buffer back, unlike the small queue above,
  // which still has room after its only item has gone.
  EXPECT_EQ(burst.room(), 0u);
}

}  // namespace fifo_test
