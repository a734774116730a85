#pragma once
// Whether an execution context (the runtime's io_context) still exists, for code that reaches
// into it from outside: resuming a parked task, aborting a task.
//
// Handlers and strands must not outlive their io_context, yet a parked task's handler lives in
// the primitive it waits on, and a sender or a join handle may well outlive the runtime. A
// service of the context therefore, when the context shuts down:
// - flips `alive`; later wake-ups are dropped (their frames leaked) instead of posted into a
//   context that is going away;
// - takes every parked waiter out of its queue and destroys its handler while the context can
//   still take the frame's destruction, so the frames and what they own are released;
// - ends the tasks still unfinished as cancelled, so blocking joiners and callbacks hear of it.
//
// A post into the context is let in under the mutex (a PostPass) but made after it is released:
// posting wakes the context's thread, a system call, and every coroutine of the runtime parks and
// resumes under this mutex on every thread (a spawned task also starts and ends under it). The
// shutdown waits for the posts let in.
//
// Internal to the runtime's .cpp files (and their tests).

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/wait_queue.hpp"

namespace asio {
class any_io_executor;
class execution_context;
}

namespace vornek::runtime::detail {

class TaskCore;

struct ContextLife {
  //! Guards `alive`, `tasks` and `parked`; no post is made under it (PostPass). Recursive as a
  //! safeguard: what is released under it (a waiter's hold on its queue, a task's entry) may run
  //! destructors that come back here.
  std::recursive_mutex mutex;
  bool alive = true;  //!< false once the context began to shut down
  //! Tasks that run on the context and have not finished.
  std::unordered_map<TaskCore*, std::weak_ptr<TaskCore>> tasks;
  //! Coroutines of the context parked on a wait queue, linked through their waiters:
  //! listed before they are queued, unlisted when they are resumed.
  Waiter* parked = nullptr;
  //! Posts let in while the context was alive and not yet over (PostPass). On a line of its
  //! own: it is counted down outside the mutex, beside other threads taking it.
  alignas(64) std::atomic<std::size_t> posting{0};

  //! Lists `waiter`, parked on `queue`; the mutex must be held.
  void list_parked(Waiter& waiter, std::shared_ptr<WaitQueue> queue) noexcept;
  //! Unlists `waiter` if it is listed; the mutex must be held.
  void unlist_parked(Waiter& waiter) noexcept;
};

//! Lets one post into the context go ahead outside the mutex: made with the mutex held and the
//! context alive, it lasts until the post is over. The context's shutdown waits for it, except on
//! the thread that holds it: a post that destroys what it posts (a closed host loop drops it) may
//! end the runtime there. So what a pass covers must never run the posted function inline nor
//! touch the context after something it destroyed may have ended the runtime: posts, and the
//! release of what they went through (executor copies, a task's hold on its strand), and
//! nothing else.
class PostPass {
 public:
  explicit PostPass(ContextLife& life) noexcept;
  PostPass(const PostPass&) = delete;
  PostPass& operator=(const PostPass&) = delete;
  ~PostPass();

  //! The passes of this thread into `life`.
  static std::size_t held_here(const ContextLife& life) noexcept;

 private:
  ContextLife& life_;
  PostPass* below_;  //!< the pass this thread held before, if any
};

//! The life record of `context`, created on first use.
std::shared_ptr<ContextLife> context_life(asio::execution_context& context);
//! The life record of `executor`'s context: its host loop's copy when it runs on one (without
//! the lookup among the context's services, which takes their lock).
std::shared_ptr<ContextLife> context_life_of(const asio::any_io_executor& executor);

//! Called for each unfinished task when its context shuts down (defined with the tasks).
void task_context_gone(const std::shared_ptr<TaskCore>& task);

}  // namespace vornek::runtime::detail
