#pragma once
// A loop of the runtime that one outside thread runs: the host. The JavaScript thread of each
// environment hosts one, so that tasks started there (a run of JavaScript steps, say) run on that
// thread, between its own callbacks, instead of on a worker: a task that calls JavaScript can
// call it at once, and what JavaScript answers resumes the task without a thread hand-over.
//
// Tasks spawned on a thread that hosts a loop (by spawn(), TaskGroup::spawn, TaskSet::spawn) run
// on that loop; so do the tasks those start. spawn_on_workers() is the exception: its task runs
// on the runtime's workers. Timers and I/O still live in the runtime's io_context: what they
// complete is queued to the loop. A host that can watch descriptors with its own event loop
// offers that (set_descriptor_watcher): a socket's readiness then resumes the task in the
// host's callback, without the io_context's threads.
//
// Functions reach the loop from any thread through post(). The host runs them in drain(), or at
// the end of a Scope: a stretch in which the host thread works for the loop anyway (a callback
// into native code that is part of a task's progress, such as a promise reaction). Between two
// drains, Scopes run a bounded number of functions; past it, the rest waits for the next drain,
// so that the host's own loop keeps turning however busy the tasks are. While the
// host runs the loop, functions dispatched from that thread run at once, the way a strand runs a
// dispatch from inside itself. When functions arrive and the host is not running the loop, the
// loop calls its wake function once, which must make the host call drain() soon.
//
// A task that knows its answer is due from another thread within a moment (a file store's
// commit) says so with a DueSoon: until the answer comes, the loop asks its host to poll for
// functions instead of sleeping until woken. Waking a sleeping thread costs both threads tens of
// microseconds on a virtual machine, a tenth of such a wait; polling spends the host's CPU time
// on that instead, which pays only where a core is spare for it (the host decides).
//
// Once closed (its host thread is going away), the loop runs nothing more: what it holds or is
// given later is destroyed unrun, so its tasks end where they stand (a task's pending resumption
// owns its coroutine) instead of going on without their host.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "runtime/runtime.hpp"

namespace asio {
class io_context;
}  // namespace asio

namespace vornek::runtime::detail {
struct ContextLife;
}  // namespace vornek::runtime::detail

namespace vornek::runtime {

class HostLoop : public std::enable_shared_from_this<HostLoop> {
 public:
  //! Asks the host thread to call drain(); called from any thread, never twice without a drain.
  using Wake = std::move_only_function<void()>;
  //! Asks the host thread to poll for functions instead of sleeping, for as long as
  //! polling_wanted() holds; called on the host thread at every expect_soon(), so that a poller
  //! that stopped at its deadline starts again.
  using Poll = std::move_only_function<void()>;

  //! How long the host polls after the last DueSoon was made, unless told otherwise.
  static constexpr std::chrono::microseconds kPollingFor{1000};

  //! A loop hosted by the calling thread. A thread hosts at most one loop at a time. Without
  //! `poll`, the host sleeps until woken whatever is due.
  static std::shared_ptr<HostLoop> create(std::shared_ptr<Runtime> runtime, Wake wake,
                                          Poll poll = {},
                                          std::chrono::microseconds polling_for = kPollingFor);
  ~HostLoop();
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  //! The open loop hosted by the calling thread, or null.
  static HostLoop* current() noexcept;

  //! The runtime whose io_context serves the loop's timers and I/O; null once closed.
  std::shared_ptr<Runtime> runtime() const;
  //! The runtime's io_context, for the loop's executor: valid while the loop lives.
  asio::io_context& io_context() const noexcept;
  //! The record of that io_context's life (runtime/context_life.hpp), kept here so that the
  //! loop's tasks need not look it up in the context's services each time they park.
  const std::shared_ptr<detail::ContextLife>& context_life() const noexcept;
  //! True on the host thread while it runs the loop (in drain() or a Scope).
  bool running_here() const noexcept;
  bool closed() const;

  //! True when nothing is queued, no drain is asked for and the loop is not running here: a
  //! function run later by other means would run after everything posted before it.
  bool quiet() const;

  //! Queues `fn` to run on the host (any thread).
  void post(Task fn);
  //! Runs `fn` at once when the host is running the loop on this thread, else posts it.
  void dispatch(Task fn);

  //! Runs the queued functions, and those they queue, until none is left or a turn's budget is
  //! spent (then the rest waits for the next wake). Host thread only; nested calls return.
  void drain();

  //! Marks a stretch in which the host thread runs the loop; leaving the outermost one drains.
  class Scope {
   public:
    explicit Scope(HostLoop& loop) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    HostLoop& loop_;
  };

  //! While one lives, a function is due from another thread within a moment, and the host polls
  //! for it: for at most `polling_for` after the last DueSoon was made, so that a wait that turns
  //! out long (a slow disk) is slept through after all. Made on the host thread while it hosts an
  //! open loop that can poll, else empty; may end on any thread.
  class DueSoon {
   public:
    DueSoon() noexcept = default;
    DueSoon(DueSoon&& other) noexcept = default;  // a moved-from shared_ptr is empty
    DueSoon& operator=(DueSoon&& other) noexcept;
    ~DueSoon();

   private:
    friend class HostLoop;
    explicit DueSoon(std::shared_ptr<HostLoop> loop) noexcept : loop_(std::move(loop)) {}
    std::shared_ptr<HostLoop> loop_;
  };
  //! A DueSoon for the loop the calling thread hosts.
  static DueSoon expect_soon();
  //! For the host's poller: true while a DueSoon lives, the last was made less than
  //! `polling_for` ago and the loop is open.
  bool polling_wanted() const noexcept;

  //! A descriptor that the host's own event loop watches for the loop's tasks (fd_watch.hpp), so
  //! that readiness resumes them in the host's callback. Made by the host's DescriptorWatcher;
  //! used and destroyed on the host thread.
  class HostDescriptor {
   public:
    //! The events, as a mask.
    static constexpr unsigned kReadable = 1;
    static constexpr unsigned kWritable = 2;
    //! The host watches the descriptor no more (its event loop is ending): nothing follows.
    static constexpr unsigned kGone = 4;

    //! Called by the host on its thread, from its event loop (outside any Scope), with the
    //! watched events that came (a failure counts as both), or once with kGone. Never called
    //! after the HostDescriptor is destroyed; the host keeps it until its own handle is freed,
    //! since it may be destroyed while this runs.
    using Ready = std::move_only_function<void(unsigned events)>;

    virtual ~HostDescriptor() = default;  //!< stops watching; the host frees its handle later
    //! Watches for `events` from now on; 0 for none, which costs the host nothing. False when
    //! the host could not: the caller counts the events as come (its read or write says why).
    virtual bool watch(unsigned events) = 0;

   protected:
    HostDescriptor() = default;
  };
  //! Makes the host watch `fd` and report to `ready`; null when it cannot (a regular file).
  using DescriptorWatcher =
      std::move_only_function<std::unique_ptr<HostDescriptor>(int fd, HostDescriptor::Ready ready)>;

  //! Lets the loop's descriptors be watched by the host's own event loop (host thread). Without
  //! one, FdWatch uses the runtime's io_context.
  void set_descriptor_watcher(DescriptorWatcher watcher);
  //! `fd` watched by the host's event loop; null when the host offers no watcher, cannot watch
  //! this descriptor, or the loop is closed. Host thread.
  std::unique_ptr<HostDescriptor> watch_descriptor(int fd, HostDescriptor::Ready ready);

  //! Ends the loop: the functions still queued, and every one posted later, are destroyed unrun.
  //! Host thread; idempotent.
  void close();

  //! While one lives on the host thread, tasks spawned there run on the runtime's workers as if
  //! the thread hosted no loop: for background work (an exporter's flush task) that would
  //! otherwise take its turns on the host's thread, between the host's own callbacks.
  class Away {
   public:
    Away() noexcept;
    ~Away();
    Away(const Away&) = delete;
    Away& operator=(const Away&) = delete;

   private:
    HostLoop* hosted_;
  };

  struct Impl;

 private:
  explicit HostLoop(std::unique_ptr<Impl> impl);
  //! Runs what is queued (see drain()); answers how many functions ran.
  std::size_t run_queued();
  //! Asks for a drain when functions wait and none was asked for yet.
  void wake_for_queued();

  std::unique_ptr<Impl> impl_;
};

}  // namespace vornek::runtime
