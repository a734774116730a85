#pragma once
// Forward declarations of the Asio coroutine types that our headers name.
//
// Including <asio/awaitable.hpp> costs about a second per translation unit, and the runtime's
// headers are included far more widely than they are awaited. Naming the type needs only this
// declaration; a coroutine body in a header compiles as long as its return type depends on a
// template parameter, because the body is then checked where it is instantiated, in a file that
// awaits it and has included <asio/awaitable.hpp> for that. Coroutines with a fixed return type
// live in .cpp files.

namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace vornek::runtime {

//! What every coroutine of the runtime returns: the same type as asio::awaitable<T>.
template <class T>
using Awaitable = asio::awaitable<T, asio::any_io_executor>;

}  // namespace vornek::runtime
