#pragma once
// Access to the runtime's io_context, for the few translation units that use Asio directly.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "runtime/runtime.hpp"

namespace vornek::runtime {

asio::io_context& io_context(Runtime& runtime);

//! A new strand of `runtime`'s workers.
asio::any_io_executor worker_strand(Runtime& runtime);

//! Where a task spawned on the calling thread runs: the loop this thread hosts
//! (host_loop.hpp), or else a new strand of `runtime` (worker_strand).
asio::any_io_executor task_executor(Runtime& runtime);

}  // namespace vornek::runtime
