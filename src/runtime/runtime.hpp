#pragma once
// The task runtime: a pool of worker threads that run tasks and drive I/O and timers, and a
// growable pool of blocking threads for work that waits (file I/O, inference).
//
// Asio stays out of this header; code that needs the io_context includes runtime_asio.hpp.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vornek::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 1;          //!< threads running the io_context
  std::size_t max_blocking_threads = 512;  //!< upper bound of the blocking pool
  std::chrono::milliseconds blocking_keep_alive{
      10'000};  //!< idle time before a blocking thread ends

  //! One worker per core the calling thread may run on (its affinity mask), or the count in
  //! VORNEK_WORKER_THREADS when it holds a positive number.
  static RuntimeOptions from_environment();
};

using Task = std::move_only_function<void()>;

class Runtime {
 public:
  //! Builds the runtime and starts its worker threads. Fails with a description when a thread
  //! cannot be started.
  static std::expected<std::shared_ptr<Runtime>, std::string> create(const RuntimeOptions& options);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  //! Runs `task` on a worker thread. After shutdown the task is dropped unrun and false returned.
  bool spawn(Task task);
  //! Runs `task` on a blocking-pool thread, starting one when none is idle (up to the bound);
  //! beyond the bound the task waits in a queue. False (task dropped) after shutdown.
  bool spawn_blocking(Task task);

  //! Stops the runtime without waiting: workers stop picking up tasks, queued tasks are
  //! dropped, and threads still busy finish in the background. Idempotent.
  void shutdown_background();
  //! Calls `stop` once the runtime shuts down, on the thread that shuts it down (at once, on
  //! this thread, when it has already): for what runs beside the runtime on threads of its own
  //! and must not outlive it. `stop` must not block.
  void on_shutdown(Task stop);

  //! The runtime whose worker thread this is, or whose loop this thread hosts (so that engine
  //! code running as a task can start more tasks beside itself); null on any other thread, or
  //! once the runtime is gone.
  static std::shared_ptr<Runtime> current();

  std::size_t worker_count() const;
  //! True on one of this runtime's worker threads.
  bool on_worker_thread() const;
  bool is_shut_down() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornek::runtime
