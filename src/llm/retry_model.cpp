/*
 * Repeats failed calls through one coroutine template that serves both one-shot completions and
 * stream openings. complete and stream hand it a shared pointer to the wrapper, the request and
 * the member function to call. It calls the inner model, returns on success or a final failure,
 * and otherwise logs, waits and goes round again.
 */
#include "llm/retry_model.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm {

namespace {

// Points to CompletionModel::complete or CompletionModel::stream, depending on T. The call through
// it is still virtual, so the inner model's override runs.
template <class T>
using RetryAttempt =
    runtime::Awaitable<std::expected<T, LlmError>> (CompletionModel::*)(ModelRequest);

// The wait in whole milliseconds. A Duration holds at most about 292 years, so this fits.
std::uint64_t retry_wait_millis(common::Duration wait) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
}

void log_retry(bool streaming, std::uint64_t delay_ms, std::uint32_t attempt,
               std::uint32_t max_retries, const std::string& error) {
  if (streaming) {
    VORNEK_WARN(
        RetryModel::kTarget,
        fmt::format("stream: retrying after {}ms, attempt {}/{}", delay_ms, attempt, max_retries),
        field("attempt", attempt), field("max_retries", max_retries), field("delay_ms", delay_ms),
        field("error", error));
  } else {
    VORNEK_WARN(RetryModel::kTarget,
                fmt::format("retrying after {}ms, attempt {}/{}", delay_ms, attempt, max_retries),
                field("attempt", attempt), field("max_retries", max_retries),
                field("delay_ms", delay_ms), field("error", error));
  }
}

template <class T>
runtime::Awaitable<std::expected<T, LlmError>> call_with_retries(
    std::shared_ptr<const RetryModel> self, ModelRequest master, RetryAttempt<T> attempt,
    bool streaming) {
  // The reference stays valid across the waits because self, held in the coroutine frame, keeps
  // the wrapper alive.
  const RetryConfig& config = self->config();
  for (std::uint32_t index = 0;; ++index) {
    // A copy per attempt: the inner model owns (and may change) what it is given.
    auto call = ((*self->inner()).*attempt)(ModelRequest(master));
    std::expected<T, LlmError> outcome = co_await std::move(call);
    // index counts the failures before this one, so max_retries 3 allows four calls: failures at
    // 0, 1 and 2 may be retried, and one at 3 is returned. With max_retries 0 the first outcome is
    // final.
    if (outcome || !outcome.error().is_transient() || index >= config.max_retries) {
      co_return outcome;
    }
    const common::Duration wait = config.delay_for_attempt(index, outcome.error().retry_after_ms());
    {
      const std::string error = outcome.error().message();
      // index + 1 numbers the retry about to be made: the first failure with three retries allowed
      // logs 1/3.
      log_retry(streaming, retry_wait_millis(wait), index + 1, config.max_retries, error);
    }
    // An empty std::function tests false and selects runtime::sleep; calling it would throw.
    auto sleeping = self->sleep() ? self->sleep()(wait) : runtime::sleep(wait);
    co_await std::move(sleeping);
  }
}

}  // namespace

std::shared_ptr<RetryModel> RetryModel::create(std::shared_ptr<CompletionModel> inner,
                                               RetryConfig config, Sleep sleep) {
  return std::make_shared<RetryModel>(std::move(inner), config, std::move(sleep));
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> RetryModel::complete(
    ModelRequest request) {
  return call_with_retries<ModelResponse>(shared_from_this(), std::move(request),
                                          &CompletionModel::complete, false);
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> RetryModel::stream(
    ModelRequest request) {
  return call_with_retries<std::unique_ptr<CompletionStream>>(
      shared_from_this(), std::move(request), &CompletionModel::stream, true);
}

}  // namespace vornek::llm
