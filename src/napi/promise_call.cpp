/*
 * Calls a JavaScript function at once and sorts the outcome into a returned value or an Error, and
 * holds the helpers a task uses while it awaits such a call.
 */
#include "napi/promise_call.hpp"

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "napi/host_loop.hpp"
#include "napi/threadsafe_function.hpp"

namespace vornek::napi {

Result<PromiseRaw> call_for_promise(napi_env env, napi_value function, napi_value argument) {
  napi_value receiver = nullptr;
  sys::napi_get_null(env, &receiver);
  // The span points at this function's own parameter, which lives until the nested call returns.
  return call_for_promise(env, function, receiver, std::span<const napi_value>(&argument, 1));
}

Result<PromiseRaw> call_for_promise(napi_env env, napi_value function, napi_value receiver,
                                    std::span<const napi_value> arguments) {
  napi_value returned = nullptr;
  napi_status status = sys::napi_call_function(env, receiver, function, arguments.size(),
                                               arguments.data(), &returned);
  if (status == napi_pending_exception) {
    napi_value exception = nullptr;
    // Clearing the exception leaves none pending in the environment, so the failure travels only
    // as the returned Error.
    sys::napi_get_and_clear_last_exception(env, &exception);
    return std::unexpected(detail::error_from_thrown(env, exception));
  }
  // Any other failure, or an ok status without a value, carries no exception to convert.
  if (status != napi_ok || returned == nullptr)
    return std::unexpected(Error(Status::GenericFailure));
  return PromiseRaw(env, returned);
}

}  // namespace vornek::napi

namespace vornek::napi::detail {

runtime::Awaitable<void> give_back_if_loop_ended() {
  if (host_loop_ended_here()) {
    // The check runs on the task's own thread; when the loop is still running, the task continues
    // without suspending.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

Error call_dropped_error() {
  return Error(Status::GenericFailure, "Receive value from threadsafe function sender failed");
}

}  // namespace vornek::napi::detail
