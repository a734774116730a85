#pragma once
// The body of a call from native code into JavaScript whose result a native caller waits for
// (a workflow step's handler, an HTTP callback, a tool): whatever goes wrong becomes that
// caller's error, and nothing reaches Node as an uncaught exception.

#include <exception>
#include <optional>
#include <utility>

#include "napi/error.hpp"
#include "napi/host_loop.hpp"

namespace vornek::napi {

//! Clears the exception a failed read or call left pending, if any: the failure is reported as a
//! value instead.
void clear_pending_exception(napi_env env);

//! Runs `body` (returning Result<T>) on the JavaScript thread of `env`: a C++ exception becomes a
//! GenericFailure, an exception left pending is cleared, and a failure because the environment is
//! stopping ends its loop (end_loop_if_js_stopped), so that its tasks stop where they stand.
template <class T, class Body>
Result<T> guarded_js_call(napi_env env, Body&& body) {
  // Made only once the body has answered: a default error made up front would cost every call.
  std::optional<Result<T>> result;
  try {
    result.emplace(std::forward<Body>(body)());
  } catch (const std::exception& e) {
    result.emplace(std::unexpected(Error(Status::GenericFailure, e.what())));
  } catch (...) {
  }
  if (!result) result.emplace(std::unexpected(Error(Status::GenericFailure)));
  clear_pending_exception(env);
  if (!*result) end_loop_if_js_stopped(env);
  return std::move(*result);
}

}  // namespace vornek::napi
