#pragma once
// A count of the functions that one thread hands to another to run: tasks given to the worker
// pool or the blocking pool, functions queued to a host loop from a thread other than its host
// (a worker's result coming back to the JavaScript thread), and threadsafe-function calls that
// carry work (not the host loop's own wake-up, which only follows such a post).
// A call that runs on its thread's loop from start to end adds nothing to it; a hop to a worker
// and back adds at least two. It is one relaxed counter for the whole process, read by the
// test addon, so that a change that adds a hand-over to a path meant to have none shows.

#include <cstdint>

namespace vornek::runtime {

//! Hand-overs counted since the process started (any thread).
std::uint64_t hand_overs() noexcept;

//! Counts one; called where a function is queued for another thread.
void count_hand_over() noexcept;

}  // namespace vornek::runtime
