#pragma once
// Awaiting work on the blocking pool: a task hands a piece of blocking work (file or database
// I/O) to the pool and resumes on its own executor once the work has run, so a worker thread
// never waits on a disk.

#include <functional>

#include "runtime/asio_fwd.hpp"

namespace vornek::runtime {

//! Runs `work` on a blocking-pool thread of the current runtime and resumes the awaiting task
//! when it has returned. Outside a runtime, or after its shutdown, `work` runs on the calling
//! thread instead. `work` must not throw; it reports through what it captures.
Awaitable<void> run_blocking(std::move_only_function<void()> work);

}  // namespace vornek::runtime
