#include "common/shared_mutex.hpp"

#include <cstring>
#include <string>

#include "common/fatal.hpp"

namespace vornek::common {

namespace {

// A failing lock call means a broken invariant (a lock taken twice by one thread, one freed
// while held): nothing can go on safely after it.
void check_rwlock(int status, const char* what) {
  if (status != 0) fatal(std::string(what) + " failed: " + std::strerror(status));
}

}  // namespace

WriterFirstSharedMutex::WriterFirstSharedMutex() {
  pthread_rwlockattr_t attributes;
  check_rwlock(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
  // Writer preference holds only for the non-recursive kind: a thread may not take the read
  // lock twice (a second read would wait behind a waiting writer).
  check_rwlock(
      pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
      "pthread_rwlockattr_setkind_np");
  check_rwlock(pthread_rwlock_init(&lock_, &attributes), "pthread_rwlock_init");
  pthread_rwlockattr_destroy(&attributes);
}

WriterFirstSharedMutex::~WriterFirstSharedMutex() {
  pthread_rwlock_destroy(&lock_);
}

void WriterFirstSharedMutex::lock() {
  check_rwlock(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock");
}
bool WriterFirstSharedMutex::try_lock() {
  return pthread_rwlock_trywrlock(&lock_) == 0;
}
void WriterFirstSharedMutex::unlock() {
  check_rwlock(pthread_rwlock_unlock(&lock_), "pthread_rwlock_unlock");
}
void WriterFirstSharedMutex::lock_shared() {
  check_rwlock(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock");
}
bool WriterFirstSharedMutex::try_lock_shared() {
  return pthread_rwlock_tryrdlock(&lock_) == 0;
}
void WriterFirstSharedMutex::unlock_shared() {
  check_rwlock(pthread_rwlock_unlock(&lock_), "pthread_rwlock_unlock");
}

}  // namespace vornek::common
