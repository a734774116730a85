// The async mutex, the FIFO semaphore, the fair reader-writer lock and the line of turns.

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async_support.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/time.hpp"
#include "runtime/turn_queue.hpp"

namespace sync_test {

using namespace std::chrono_literals;
using vornek::runtime::Awaitable;
using vornek::runtime::Error;
using vornek::runtime::JoinHandle;
using vornek::runtime::Mutex;
using vornek::runtime::oneshot;
using vornek::runtime::OneshotReceiver;
using vornek::runtime::RwLock;
using vornek::runtime::Semaphore;
using vornek::runtime::spawn;
using vornek::runtime::Turn;
using vornek::runtime::TurnQueue;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::finish;
using vornek::runtime::testing::make_runtime;

namespace {

// What tasks did, in the order they did it.
struct Log {
  std::mutex mutex;
  std::vector<std::string> events;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool has(const std::string& event) {
    auto all = snapshot();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
};

}  // namespace

TEST(Mutex, ExcludesAcrossAwaits) {
  Mutex mutex;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  int counter = 0;  // guarded by `mutex` only
  auto rt = make_runtime(2);
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn(*rt,
                          [](Mutex* mutex, std::atomic<bool>* inside, std::atomic<int>* overlaps,
                             int* counter) -> Awaitable<void> {
                            for (int i = 0; i < 100; ++i) {
                              auto guard = co_await mutex->lock();
                              if (inside->exchange(true)) ++*overlaps;
                              int seen = *counter;
                              co_await vornek::runtime::sleep(0ms);
                              *counter = seen + 1;
                              inside->store(false);
                            }
                          }(&mutex, &inside, &overlaps, &counter)));
  }
  for (auto& task : tasks) ASSERT_TRUE(finish(task));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 800);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Mutex, HandsOverInArrivalOrder) {
  Mutex mutex;
  Log log;
  auto rt = make_runtime(2);
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(spawn(*rt, [](Mutex* mutex, Log* log, int i) -> Awaitable<void> {
      auto guard = co_await mutex->lock();
      log->add(std::to_string(i));
      co_await vornek::runtime::sleep(1ms);
    }(&mutex, &log, i)));
    ASSERT_TRUE(eventually([&] { return mutex.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  for (auto& task : tasks) ASSERT_TRUE(finish(task));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// A thread waiting with lock_blocking takes its place in the same line as the tasks, and is
// handed the lock by an async holder as a task would be.
TEST(Mutex, BlockingWaitersQueueWithTasks) {
  Mutex mutex;
  Log log;
  auto rt = make_runtime(2);
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  auto task = [](Mutex* mutex, Log* log, std::string name) -> Awaitable<void> {
    auto locking = mutex->lock();
    auto guard = co_await std::move(locking);
    log->add(std::move(name));
    co_await vornek::runtime::sleep(1ms);
  };
  auto first = spawn(*rt, task(&mutex, &log, "task 1"));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  std::thread blocked([&] {
    auto guard = mutex.lock_blocking();
    log.add("thread");
    std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 2; }));
  auto last = spawn(*rt, task(&mutex, &log, "task 2"));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 3; }));
  held.reset();
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(finish(last));
  blocked.join();
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"task 1", "thread", "task 2"}));
  EXPECT_FALSE(mutex.is_locked());
  // Free and unqueued, it is taken at once.
  {
    auto guard = mutex.lock_blocking();
    EXPECT_TRUE(mutex.is_locked());
  }
  EXPECT_FALSE(mutex.is_locked());
}

// A waiter that is cancelled leaves nobody behind: the holder's unlock frees the lock, which a
// try (and try_run) then takes at once; while a waiter stands in line, neither overtakes it.
TEST(Mutex, ACancelledWaiterLeavesTheLockFreeAndTriesNeverOvertakeTheLine) {
  Mutex mutex;
  auto rt = make_runtime(2);
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  auto waiting = spawn(*rt, [](Mutex* mutex) -> Awaitable<void> {
    auto guard = co_await mutex->lock();
  }(&mutex));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  waiting.abort();
  EXPECT_TRUE(finish(waiting).error().is_cancelled());
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_run([] {}));
  held.reset();
  EXPECT_FALSE(mutex.is_locked());
  bool ran = false;
  EXPECT_TRUE(mutex.try_run([&] {
    ran = true;
    EXPECT_TRUE(mutex.is_locked());
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(mutex.is_locked());

  held = mutex.try_lock();
  ASSERT_TRUE(held);
  auto [release, released] = oneshot<bool>();
  auto next = spawn(*rt, [](Mutex* mutex, OneshotReceiver<bool> released) -> Awaitable<void> {
    auto guard = co_await mutex->lock();
    co_await released.recv();
  }(&mutex, std::move(released)));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  held.reset();  // handed to the waiter, not freed
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_run([] {}));
  release.send(true);
  ASSERT_TRUE(finish(next));
  EXPECT_FALSE(mutex.is_locked());
}

// Threads that only try (and give the lock straight back) and tasks that wait for it share one
// lock: nobody is ever inside together, and every waiting task gets its turns.
TEST(Mutex, TriesFromThreadsAndWaitingTasksExcludeEachOther) {
  Mutex mutex;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> tried{0};
  int counter = 0;  // guarded by `mutex` only
  auto enter = [&] {
    if (inside.exchange(true)) ++overlaps;
    ++counter;
    inside.store(false);
  };
  std::function<void()> enter_in_task = enter;
  auto rt = make_runtime(2);
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(spawn(*rt, [](Mutex* mutex, std::function<void()>* enter) -> Awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto guard = co_await mutex->lock();
        (*enter)();
      }
    }(&mutex, &enter_in_task)));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (i % 2 == 0 ? mutex.try_run(enter) : [&] {
              auto guard = mutex.try_lock();
              if (guard) enter();
              return guard.has_value();
            }())
          ++tried;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& task : tasks) ASSERT_TRUE(finish(task));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 4 * 500 + tried.load());
  EXPECT_FALSE(mutex.is_locked());
}

// Waiters queue with the requests below, then permits come one at a time; after each, exactly
// the first `served` waiters hold theirs. Grants are decided inside add_permits().
TEST(Semaphore, ServesWaitersStrictlyInArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> requests;
    std::vector<std::size_t> served;  // after the 1st, 2nd, ... added permit
  };
  const Case cases[] = {
      {"a large request holds back smaller ones", {2, 1, 1}, {0, 1, 2, 3}},
      {"a request larger than all before", {1, 3, 1}, {1, 1, 1, 2, 3}},
      {"equal requests", {1, 1, 1}, {1, 2, 3}},
      {"a request for nothing waits its turn", {2, 0, 1}, {0, 2, 3}},
  };
  auto rt = make_runtime(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Semaphore semaphore(0);
    std::vector<JoinHandle<std::size_t>> waiters;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      waiters.push_back(
          spawn(*rt, [](Semaphore* semaphore, std::size_t n) -> Awaitable<std::size_t> {
            auto permit = co_await semaphore->acquire(n);
            if (!permit) co_return 999;
            permit->forget();  // keep them: only the additions below free permits
            co_return n;
          }(&semaphore, c.requests[i])));
      ASSERT_TRUE(eventually([&] { return semaphore.waiters() == i + 1; }));
    }
    for (std::size_t added = 0; added < c.served.size(); ++added) {
      SCOPED_TRACE("permits added: " + std::to_string(added + 1));
      semaphore.add_permits(1);
      const std::size_t served = c.served[added];
      EXPECT_EQ(semaphore.waiters(), c.requests.size() - served);
      for (std::size_t i = 0; i < served; ++i) {
        EXPECT_TRUE(eventually([&] { return waiters[i].is_finished(); })) << "waiter " << i;
      }
      for (std::size_t i = served; i < c.requests.size(); ++i) {
        EXPECT_FALSE(waiters[i].is_finished()) << "waiter " << i;
      }
    }
    for (std::size_t i = 0; i < waiters.size(); ++i) EXPECT_EQ(finish(waiters[i]), c.requests[i]);
  }
}

TEST(Semaphore, CancelledHeadLetsTheLineMoveUpAndCloseFailsWaiters) {
  Semaphore semaphore(1);
  auto rt = make_runtime(2);
  auto big = spawn(*rt, [](Semaphore* s) -> Awaitable<bool> {
    co_return (co_await s->acquire(3)).has_value();
  }(&semaphore));
  ASSERT_TRUE(eventually([&] { return semaphore.waiters() == 1; }));
  auto small = spawn(*rt, [](Semaphore* s) -> Awaitable<bool> {
    auto permit = co_await s->acquire(1);
    if (permit) permit->forget();
    co_return permit.has_value();
  }(&semaphore));
  ASSERT_TRUE(eventually([&] { return semaphore.waiters() == 2; }));
  // A free permit, but the line is not empty: no overtaking, not even by try_acquire.
  EXPECT_EQ(semaphore.try_acquire(1).error(), Error::no_permits());
  big.abort();
  EXPECT_TRUE(finish(big).error().is_cancelled());
  EXPECT_EQ(finish(small), true);
  EXPECT_EQ(semaphore.available_permits(), 0u);

  auto blocked = spawn(*rt, [](Semaphore* s) -> Awaitable<Error::Kind> {
    auto permit = co_await s->acquire(1);
    co_return permit ? Error::Kind::cancelled : permit.error().kind();
  }(&semaphore));
  ASSERT_TRUE(eventually([&] { return semaphore.waiters() == 1; }));
  semaphore.close();
  EXPECT_EQ(finish(blocked), Error::Kind::semaphore_closed);
  EXPECT_EQ(semaphore.try_acquire(0).error(), Error::semaphore_closed());
}

TEST(RwLock, WaitingWriterGoesBeforeLaterReadersWhoThenEnterTogether) {
  RwLock lock;
  Log log;
  auto rt = make_runtime(2);
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);

  auto [writer_done_tx, writer_done] = oneshot<bool>();
  auto writer =
      spawn(*rt, [](RwLock* lock, Log* log, OneshotReceiver<bool> done) -> Awaitable<void> {
        auto guard = co_await lock->write();
        log->add("writer in");
        co_await done.recv();
        log->add("writer out");
      }(&lock, &log, std::move(writer_done)));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 1; }));

  std::vector<vornek::runtime::OneshotSender<bool>> reader_done;
  std::vector<JoinHandle<void>> readers;
  for (int i = 0; i < 2; ++i) {
    auto [tx, rx] = oneshot<bool>();
    reader_done.push_back(std::move(tx));
    readers.push_back(spawn(
        *rt, [](RwLock* lock, Log* log, int i, OneshotReceiver<bool> done) -> Awaitable<void> {
          auto guard = co_await lock->read();
          log->add("reader " + std::to_string(i) + " in");
          co_await done.recv();
        }(&lock, &log, i, std::move(rx))));
    ASSERT_TRUE(eventually([&] { return lock.waiters() == static_cast<std::size_t>(i + 2); }));
  }
  // Only readers hold the lock, yet the readers behind the writer wait, and so does try_read.
  EXPECT_FALSE(lock.try_read());
  EXPECT_TRUE(log.snapshot().empty());

  first_reader.reset();
  ASSERT_TRUE(eventually([&] { return log.has("writer in"); }));
  EXPECT_EQ(lock.waiters(), 2u);
  writer_done_tx.send(true);
  // Both readers get in while neither has left: they hold the lock together.
  ASSERT_TRUE(eventually([&] { return log.has("reader 0 in") && log.has("reader 1 in"); }));
  auto events = log.snapshot();
  EXPECT_EQ(events[0], "writer in");
  EXPECT_EQ(events[1], "writer out");
  for (auto& done : reader_done) done.send(true);
  for (auto& reader : readers) ASSERT_TRUE(finish(reader));
  ASSERT_TRUE(finish(writer));
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, CancelledWriterLetsTheReadersBehindItIn) {
  RwLock lock;
  auto rt = make_runtime(2);
  auto reading = lock.try_read();
  auto writer = spawn(*rt, [](RwLock* lock) -> Awaitable<void> { co_await lock->write(); }(&lock));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 1; }));
  auto reader = spawn(*rt, [](RwLock* lock) -> Awaitable<bool> {
    auto guard = co_await lock->read();
    co_return !guard.exclusive();
  }(&lock));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 2; }));
  writer.abort();
  EXPECT_TRUE(finish(writer).error().is_cancelled());
  EXPECT_EQ(finish(reader), true);
  EXPECT_FALSE(lock.try_write());  // the first reader still holds it
  reading.reset();
  EXPECT_TRUE(lock.try_write());
}

// Tasks on several workers mix waiting and trying, for reads and writes: a writer is always
// alone, readers only share with readers, nobody is left waiting, and once all are done the
// lock is free again and takes no waiter.
TEST(RwLock, ContendedTriesAndWaitsKeepWritersAlone) {
  RwLock lock;
  auto rt = make_runtime(4);
  struct Seen {
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> clashes{0};
    std::atomic<int> entries{0};
  } seen;
  auto inside = [](Seen* seen, bool writer) {
    seen->entries.fetch_add(1);
    if (writer) {
      if (seen->writers.fetch_add(1) != 0 || seen->readers.load() != 0) seen->clashes.fetch_add(1);
      seen->writers.fetch_sub(1);
    } else {
      seen->readers.fetch_add(1);
      if (seen->writers.load() != 0) seen->clashes.fetch_add(1);
      seen->readers.fetch_sub(1);
    }
  };
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn(*rt, [](RwLock* lock, Seen* seen, auto inside, int t) -> Awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        const bool writer = (i + t) % 3 == 0;
        if ((i + t) % 2 == 0) {
          auto tried = writer ? lock->try_write() : lock->try_read();
          if (tried) inside(seen, writer);
          continue;
        }
        auto taking = writer ? lock->write() : lock->read();
        auto guard = co_await std::move(taking);
        inside(seen, writer);
        if (i % 7 == 0) co_await vornek::runtime::sleep(std::chrono::microseconds(50));
      }
    }(&lock, &seen, inside, t)));
  }
  for (auto& task : tasks) EXPECT_TRUE(finish(task));
  EXPECT_EQ(seen.clashes.load(), 0);
  EXPECT_GT(seen.entries.load(), 8 * 150);  // every wait got in, and some tries did
  EXPECT_EQ(lock.waiters(), 0u);
  EXPECT_TRUE(lock.try_write());
}

namespace {

// Logs `name` once its turn has come, holds the turn a moment, then ends it.
Awaitable<void> log_in_turn(Turn turn, Log* log, std::string name, std::atomic<int>* started) {
  ++*started;
  co_await turn.wait();
  log->add(name);
  co_await vornek::runtime::sleep(1ms);
}

}  // namespace

TEST(TurnQueue, ServesTasksInTheOrderTheirTurnsWereTakenNotTheOrderTheyStart) {
  TurnQueue turns;
  Log log;
  std::atomic<int> started{0};
  auto rt = make_runtime(2);
  std::vector<Turn> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(turns.take());
  std::vector<JoinHandle<void>> tasks;
  // The last turn's task starts first.
  for (int i = 4; i >= 0; --i) {
    tasks.push_back(
        spawn(*rt, log_in_turn(std::move(taken[i]), &log, std::to_string(i), &started)));
    ASSERT_TRUE(eventually([&] { return started.load() == 5 - i; }));
  }
  for (auto& task : tasks) ASSERT_TRUE(finish(task));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(TurnQueue, TurnsThatEndUnusedOrWhoseWaitIsCancelledHoldNobodyUp) {
  TurnQueue turns;
  Log log;
  std::atomic<int> started{0};
  auto rt = make_runtime(2);
  Turn head = turns.take();
  Turn unused = turns.take();
  auto cancelled = spawn(*rt, log_in_turn(turns.take(), &log, "cancelled", &started));
  auto last = spawn(*rt, log_in_turn(turns.take(), &log, "last", &started));
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  unused.release();
  cancelled.abort();
  EXPECT_TRUE(finish(cancelled).error().is_cancelled());
  // Turns behind the head that ended do not let anyone pass the head.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_FALSE(last.is_finished());

  // The head's own wait, and the wait of a turn that has ended, return at once.
  ASSERT_TRUE(vornek::runtime::testing::block_on(*rt, head.wait()));
  ASSERT_TRUE(vornek::runtime::testing::block_on(*rt, unused.wait()));
  head.release();
  ASSERT_TRUE(finish(last));
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"last"});
}

}  // namespace sync_test
