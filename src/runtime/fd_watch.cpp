#include "runtime/fd_watch.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "runtime/host_loop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_asio.hpp"
#include "runtime/wait_queue.hpp"

namespace vornek::runtime {
namespace {

// Watched by the runtime's io_context: its reactor sees the descriptor ready on a worker, and
// the waiting task resumes on its own executor.
class ReactorWatch final : public FdWatch {
 public:
  ReactorWatch(asio::io_context& context, int fd)
      : watched_(std::make_shared<Watched>(context, fd)) {}
  // A wait still pending ends with false; it holds the descriptor until it has.
  ~ReactorWatch() override { close(); }

  Awaitable<bool> readable() override {
    return wait(watched_, asio::posix::descriptor_base::wait_read);
  }
  Awaitable<bool> writable() override {
    return wait(watched_, asio::posix::descriptor_base::wait_write);
  }

  void close() override {
    std::lock_guard lock(watched_->mutex);
    watched_->closed = true;
    std::error_code ignored;
    watched_->descriptor.cancel(ignored);
  }

 private:
  struct Watched {
    // Said non-blocking here, once: else the first wait of each kind would record it, and two
    // tasks on different workers may start their first waits at once.
    Watched(asio::io_context& context, int fd) : descriptor(context, fd) {
      std::error_code ignored;
      descriptor.non_blocking(true, ignored);
    }
    // The descriptor is the caller's: released, not closed.
    ~Watched() { (void)descriptor.release(); }
    asio::posix::stream_descriptor descriptor;
    // close() may come from another task's worker: it and a wait's start take turns, so that a
    // close never falls between a wait's look at `closed` and its registration, which would
    // leave the wait for a readiness that may never come.
    std::mutex mutex;
    std::atomic<bool> closed{false};
  };

  static Awaitable<bool> wait(std::shared_ptr<Watched> watched,
                              asio::posix::descriptor_base::wait_type type) {
    std::error_code error;
    auto token = asio::redirect_error(asio::use_awaitable, error);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [&watched, type](auto handler) {
          std::unique_lock lock(watched->mutex);
          if (watched->closed) {
            lock.unlock();
            // The handler runs where a completion would, never inside its initiation.
            auto executor =
                asio::get_associated_executor(handler, watched->descriptor.get_executor());
            asio::post(executor, [handler = std::move(handler)]() mutable {
              std::move(handler)(std::error_code{});
            });
            return;
          }
          watched->descriptor.async_wait(type, std::move(handler));
        },
        token);
    // Aborted without close(): the waiting task itself was cancelled, and ends as a task does.
    if (error == asio::error::operation_aborted && !watched->closed) throw std::system_error(error);
    // Any other failure shows in the read or write that follows.
    co_return !watched->closed;
  }

  std::shared_ptr<Watched> watched_;
};

using HostDescriptor = HostLoop::HostDescriptor;

// The waits on a descriptor that the host's event loop watches. They park as every wait of the
// runtime does (wait_queue.hpp), so cancellation, a closed loop and the io_context's shutdown end
// them as they end the others. All but the queue's own protocol runs on the host thread; the
// queue's mutex guards the rest all the same, as the protocol asks.
class HostWaits final : public detail::WaitQueue {
 public:
  explicit HostWaits(HostLoop& loop)
      : loop_(loop.weak_from_this()), host_(std::this_thread::get_id()) {}

  // Waiters park only once the host watches for them, so only a closed watch lets one go on at
  // once (with false).
  bool ready(detail::Waiter&) override { return closed_; }

  // A cancelled waiter's events are watched no more, unless another waiter wants them: an idle
  // descriptor then costs the host nothing (past one more report, fd_watcher.cpp). Cancellation
  // comes on the task's executor, which is the host thread for the tasks of its loop; elsewhere the
  // next readiness stops it.
  void cancelled(detail::Waiter&, detail::Wakeups& out) override {
    if (std::this_thread::get_id() == host_) (void)watch_wanted(0, out);
  }

  void attach(HostDescriptor* descriptor) {
    std::lock_guard lock(mutex);
    descriptor_ = descriptor;
  }

  //! Waits for `event`: true once it came, false when the watch was closed.
  static Awaitable<bool> wait(std::shared_ptr<HostWaits> waits, unsigned event) {
    detail::Waiter waiter;
    waiter.value = event;
    bool at_once = false;
    bool answer = false;
    {
      detail::Wakeups failed;
      std::lock_guard lock(waits->mutex);
      if (waits->closed_) {
        at_once = true;
      } else if (!waits->watch_wanted(event, failed)) {
        at_once = answer = true;
      }
    }
    if (at_once) co_return answer;
    co_await detail::park_unready(waits, waiter);
    co_return waiter.outcome != 0;
  }

  //! The host's report (HostDescriptor::Ready).
  void on_ready(unsigned events) {
    if ((events & HostDescriptor::kGone) != 0) return detach();
    std::shared_ptr<HostLoop> loop = loop_.lock();
    // The woken tasks resume before the host's callback returns, and what they start runs
    // with them: no other thread is woken, nothing waits for another turn of the host's loop.
    std::optional<HostLoop::Scope> scope;
    if (loop && !loop->closed()) scope.emplace(*loop);
    detail::Wakeups woken;
    std::lock_guard lock(mutex);
    for (detail::Waiter* waiter = front(); waiter != nullptr;) {
      detail::Waiter* next = waiter->next;
      if ((waiter->value & events) != 0) wake_ready(*waiter, woken);
      waiter = next;
    }
    // Before the woken tasks run (the lock and then `woken` go first): those that wait again
    // watch for it again.
    (void)watch_wanted(0, woken);
  }

  //! Ends the waits in progress with false, and every later one at once.
  void close() {
    detail::Wakeups woken;
    std::lock_guard lock(mutex);
    end(woken);
  }

  //! close(), and the host's descriptor is no longer there to watch.
  void detach() {
    detail::Wakeups woken;
    std::lock_guard lock(mutex);
    end(woken);
    descriptor_ = nullptr;
  }

 private:
  // The rest requires the mutex.

  void wake_ready(detail::Waiter& waiter, detail::Wakeups& out) {
    waiter.outcome = 1;
    wake(waiter, out);
  }

  void end(detail::Wakeups& out) {
    if (closed_) return;
    closed_ = true;
    wake_all(out);
    if (descriptor_ != nullptr && std::this_thread::get_id() == host_) (void)descriptor_->watch(0);
  }

  // Has the host watch for what the parked waiters want, and `also`. When it cannot, the parked
  // waiters go on as if their events had come, and so should the caller (false): their reads and
  // writes say what is wrong.
  bool watch_wanted(unsigned also, detail::Wakeups& out) {
    if (descriptor_ == nullptr) return true;
    unsigned wanted = also;
    for (detail::Waiter* waiter = front(); waiter != nullptr; waiter = waiter->next)
      wanted |= static_cast<unsigned>(waiter->value);
    if (descriptor_->watch(wanted)) return true;
    while (detail::Waiter* waiter = front()) wake_ready(*waiter, out);
    return false;
  }

  const std::weak_ptr<HostLoop> loop_;
  const std::thread::id host_;
  HostDescriptor* descriptor_ = nullptr;
  bool closed_ = false;
};

// Watched by the host's own event loop: its callback resumes the waiting task on the host
// thread, inside the loop.
class HostWatch final : public FdWatch {
 public:
  static std::unique_ptr<FdWatch> open(HostLoop& loop, int fd) {
    auto waits = std::make_shared<HostWaits>(loop);
    std::unique_ptr<HostDescriptor> descriptor =
        loop.watch_descriptor(fd, [waits](unsigned events) { waits->on_ready(events); });
    if (!descriptor) return nullptr;
    waits->attach(descriptor.get());
    return std::unique_ptr<FdWatch>(new HostWatch(std::move(waits), std::move(descriptor)));
  }

  // The waits in progress end with false; they hold their state until they have. The host's
  // handle may outlive this (it closes later), not the other way round.
  ~HostWatch() override { waits_->detach(); }

  Awaitable<bool> readable() override { return HostWaits::wait(waits_, HostDescriptor::kReadable); }
  Awaitable<bool> writable() override { return HostWaits::wait(waits_, HostDescriptor::kWritable); }
  void close() override { waits_->close(); }

 private:
  HostWatch(std::shared_ptr<HostWaits> waits, std::unique_ptr<HostDescriptor> descriptor)
      : waits_(std::move(waits)), descriptor_(std::move(descriptor)) {}

  std::shared_ptr<HostWaits> waits_;
  std::unique_ptr<HostDescriptor> descriptor_;
};

}  // namespace

std::unique_ptr<FdWatch> FdWatch::open(int fd) {
  if (HostLoop* loop = HostLoop::current()) {
    if (auto watch = HostWatch::open(*loop, fd)) return watch;
  }
  auto runtime = Runtime::current();
  if (!runtime) return nullptr;
  return std::make_unique<ReactorWatch>(io_context(*runtime), fd);
}

}  // namespace vornek::runtime
