#pragma once
// Blocking file work of the model cache and the Hub client, run on the blocking pool. A failure
// of the pool task itself (the work threw: out of memory) comes back as no value, which each
// caller reports as its own failure ("background task failed"), never as an exception that
// would end the download's task abnormally.
//
// Internal to src/model_cache; included by its coroutine sources only, after
// <asio/awaitable.hpp> (the body compiles where it is awaited, as runtime/blocking.hpp's does).

#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>

#include "runtime/blocking.hpp"

namespace vornek::model_cache::detail {

//! The text of a blocking-pool task that failed.
inline constexpr const char* kBackgroundTaskFailed = "background task failed";

template <class F, class R = std::invoke_result_t<F&>>
runtime::Awaitable<std::optional<R>> blocking_step(F work) {
  std::optional<R> result;
  try {
    auto running = runtime::run_blocking(std::move(work));
    result.emplace(co_await std::move(running));
  } catch (const std::system_error&) {
    throw;  // the awaiting task was cancelled: it unwinds
  } catch (const std::exception&) {
    result.reset();
  }
  co_return result;
}

}  // namespace vornek::model_cache::detail
