/*
 * Builds the one-call form of a job out of the virtual `submit` and `result`, without polling in
 * between.
 */
#include "llm/compute/compute_provider.hpp"

#include <asio/awaitable.hpp>

#include <utility>

namespace vornek::llm {

runtime::Awaitable<std::expected<ComputeResult, LlmError>> ComputeProvider::run(
    ComputeRequest request) {
  auto submitting = submit(std::move(request));
  std::expected<JobHandle, LlmError> job = co_await std::move(submitting);
  if (!job) co_return std::unexpected(std::move(job.error()));
  // Reached only with a good handle, which is moved into the collecting coroutine.
  auto collecting = result(std::move(*job));
  std::expected<ComputeResult, LlmError> outcome = co_await std::move(collecting);
  co_return outcome;
}

}  // namespace vornek::llm
