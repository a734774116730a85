#pragma once
// Fan-out and join inside one coroutine: run a number of child coroutines on the caller's
// executor and go on once every one has ended, as a batch of completions or the tool calls of
// one agent turn do.

#include <cstddef>
#include <functional>

#include "runtime/asio_fwd.hpp"

namespace vornek::runtime {

//! Starts `child(i)` for every i below `count`, in index order, on the caller's executor (on a
//! strand, each runs until its first wait before the next one is started), and returns once all
//! of them have ended. The children report through state of their own; an exception escaping a
//! child is dropped. When the caller is cancelled while it waits, every child still running gets
//! a terminal cancellation and the caller's cancellation is thrown at once, without waiting for
//! them: a child must own (or share) everything it uses.
Awaitable<void> join_children(std::size_t count,
                              std::function<Awaitable<void>(std::size_t)> child);

}  // namespace vornek::runtime
