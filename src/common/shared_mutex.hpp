#pragma once
// WriterFirstSharedMutex: a reader-writer lock for short critical sections in which a waiting
// writer goes before readers that come after it. std::shared_mutex on glibc lets new readers in
// while a writer waits, so a steady stream of lookups can hold off a registration for as long
// as it lasts (measured: a minute under eight busy readers). Meets the SharedMutex
// requirements: use it with std::unique_lock and std::shared_lock. Not recursive.

#include <pthread.h>

namespace vornek::common {

class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex();
  ~WriterFirstSharedMutex();
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace vornek::common
