#include "common/shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace shared_mutex_test {

using namespace std::chrono_literals;
using vornek::common::WriterFirstSharedMutex;

TEST(WriterFirstSharedMutex, ReadersShareWritersExclude) {
  WriterFirstSharedMutex mutex;
  {
    std::shared_lock first(mutex);
    EXPECT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
    EXPECT_FALSE(mutex.try_lock());
  }
  {
    std::unique_lock writer(mutex);
    EXPECT_FALSE(mutex.try_lock_shared());
  }
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// While a reader holds the lock and a writer waits for it, a new reader is turned away: the
// writer gets the lock as soon as the first reader leaves, however many readers keep coming.
TEST(WriterFirstSharedMutex, AWaitingWriterGoesBeforeNewReaders) {
  WriterFirstSharedMutex mutex;
  mutex.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    written = true;
  });
  // The writer is queued once a new reader cannot get in; before that, readers still can.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  bool writer_queued = false;
  while (!writer_queued && std::chrono::steady_clock::now() < give_up) {
    if (mutex.try_lock_shared()) {
      mutex.unlock_shared();
      std::this_thread::sleep_for(1ms);
    } else {
      writer_queued = true;
    }
  }
  EXPECT_TRUE(writer_queued);
  EXPECT_FALSE(written.load());
  mutex.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
}

}  // namespace shared_mutex_test
