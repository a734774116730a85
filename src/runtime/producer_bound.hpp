#pragma once
// The bound a blocking thread keeps on what it sends into an unbounded channel: it waits while
// `capacity` sent items are unread, and stops sending once the reader is gone. The reader says
// when it takes an item (`taken`) and when it leaves (`leave`). The streams of the in-process
// models use it: their generation runs on a blocking thread, which must neither run ahead of a
// slow reader nor go on for one that left.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vornek::runtime {

class ProducerBound {
 public:
  explicit ProducerBound(std::size_t capacity) : capacity_(capacity) {}

  //! On the sending thread: waits for room; false once the reader is gone.
  bool wait_for_room() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return reader_gone_ || unread_ < capacity_; });
    if (reader_gone_) return false;
    ++unread_;
    return true;
  }
  //! The reader took one item.
  void taken() {
    std::lock_guard lock(mutex_);
    --unread_;
    room_.notify_one();
  }
  //! The reader is gone: every later wait answers false at once.
  void leave() {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    room_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t unread_ = 0;    // guarded by mutex_
  bool reader_gone_ = false;  // guarded by mutex_
};

}  // namespace vornek::runtime
