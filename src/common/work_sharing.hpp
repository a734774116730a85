#pragma once
// Work sharing for short synchronous fan-outs: a call hands the items of one loop to the
// threads of a process-wide pool and takes items itself, and returns when every item is done.
//
// The calling thread takes items like any helper, so a call never waits for work that nobody
// has started: a call made while every pool thread is busy (with other calls, or from inside a
// pool thread's item) runs the items on the calling thread alone. The pool's threads are made
// when first wanted and kept for the life of the process, parked when there is nothing to do:
// starting a thread per call cost as much as encoding a kilobyte of text on a busy machine.

#include <cstddef>
#include <type_traits>

namespace vornek::common {

namespace detail {
void share_work(std::size_t count, std::size_t helpers, void (*run)(void*, std::size_t),
                void* body);
}  // namespace detail

//! Calls `body(i)` once for every i in [0, count), on the calling thread and on up to `helpers`
//! threads of the pool (fewer when the pool has fewer, none when `helpers` is 0), in no given
//! order; returns when all the calls have returned. What a call of `body` throws is rethrown
//! here once all are done (the first of them, when several throw); the items still untaken
//! when one throws are not run.
template <class Body>
void share_work(std::size_t count, std::size_t helpers, Body&& body) {
  using Callable = std::remove_reference_t<Body>;
  auto run = [](void* erased, std::size_t index) { (*static_cast<Callable*>(erased))(index); };
  detail::share_work(count, helpers, run, const_cast<void*>(static_cast<const void*>(&body)));
}

//! The number of threads the pool may have: one less than the cores this process may use.
std::size_t work_sharing_helpers();

}  // namespace vornek::common
