/*
 * Turns each memory operation into a callable that runs it once on the wrapped back-end, and hands
 * that callable to one shared loop, with_retries. The loop awaits an attempt, returns its outcome
 * if it succeeded or the retries are used up, and otherwise logs, sleeps and calls again. The
 * arguments live inside the callable, so they are still there for every further attempt. An
 * operation must be called on an object owned by a shared_ptr, because it passes on a share of the
 * object through shared_from_this.
 */
#include "memory/backends/retrying_backend.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <limits>

#include "common/duration.hpp"
#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

namespace vornek::memory {

// Named, not anonymous: the unity batches put other files of this namespace beside this one.
namespace retrying_backend {

// `attempt` counts from 1 and names the retry about to be made, not the call that failed.
void log_retry(const char* operation, std::uint64_t delay_ms, std::uint32_t attempt,
               std::uint32_t max_retries, const MemoryError& error) {
  VORNEK_WARN(RetryMemoryBackend::kTarget,
              fmt::format("memory backend {}: retrying after {}ms, attempt {}/{}", operation,
                          delay_ms, attempt, max_retries),
              field("attempt", attempt), field("max_retries", max_retries),
              field("delay_ms", delay_ms), field("error", error.message()));
}

}  // namespace retrying_backend

// `self` and `attempt` are taken by value so that they live in the coroutine's frame: the
// configuration, the wrapped back-end and the captured arguments outlast every wait, even if the
// caller drops its back-end.
template <class T, class Attempt>
MemoryOutcome<T> RetryMemoryBackend::with_retries(std::shared_ptr<const RetryMemoryBackend> self,
                                                  const char* operation, Attempt attempt) {
  const llm::RetryConfig& config = self->config_;
  // 64 bits: a count of max_retries (32 bits) retries plus the first call cannot wrap.
  for (std::uint64_t index = 0;; ++index) {
    auto call = attempt(*self->inner_);
    std::expected<T, MemoryError> outcome = co_await std::move(call);
    // With max_retries 2, failures at index 0 and 1 lead to a wait and the outcome at index 2 is
    // returned whatever it is, three calls in all. With 0 the first outcome is returned at once.
    if (outcome || index >= config.max_retries) co_return outcome;
    const std::uint64_t delay = config.backoff_ms(index);
    // The narrowing loses nothing: index is below the 32-bit max_retries here, so index + 1 is at
    // most max_retries.
    retrying_backend::log_retry(operation, delay, static_cast<std::uint32_t>(index + 1),
                                config.max_retries, outcome.error());
    const common::Duration wait = common::duration_from_millis_saturating(delay);
    auto sleeping = self->sleep_ ? self->sleep_(wait) : runtime::sleep(wait);
    co_await std::move(sleeping);
  }
}

std::shared_ptr<RetryMemoryBackend> RetryMemoryBackend::create(std::shared_ptr<MemoryBackend> inner,
                                                               llm::RetryConfig config,
                                                               Sleep sleep) {
  return std::make_shared<RetryMemoryBackend>(Token{}, std::move(inner), config, std::move(sleep));
}

MemoryOutcome<void> RetryMemoryBackend::put(StoredEntry entry) {
  // Each attempt takes a copy: a failed attempt may have consumed the one it was given.
  return with_retries<void>(
      shared_from_this(), "put",
      [entry = std::move(entry)](MemoryBackend& inner) { return inner.put(StoredEntry(entry)); });
}

MemoryOutcome<std::optional<StoredEntry>> RetryMemoryBackend::get(std::string id) {
  return with_retries<std::optional<StoredEntry>>(
      shared_from_this(), "get",
      [id = std::move(id)](MemoryBackend& inner) { return inner.get(id); });
}

// The log calls this operation "delete", not by the method's name.
MemoryOutcome<bool> RetryMemoryBackend::remove(std::string id) {
  return with_retries<bool>(
      shared_from_this(), "delete",
      [id = std::move(id)](MemoryBackend& inner) { return inner.remove(id); });
}

MemoryOutcome<std::vector<StoredEntry>> RetryMemoryBackend::list() {
  return with_retries<std::vector<StoredEntry>>(shared_from_this(), "list",
                                                [](MemoryBackend& inner) { return inner.list(); });
}

MemoryOutcome<std::size_t> RetryMemoryBackend::len() {
  return with_retries<std::size_t>(shared_from_this(), "len",
                                   [](MemoryBackend& inner) { return inner.len(); });
}

// The captured bands are const inside the lambda, so each attempt passes a fresh copy and leaves
// the original for the next.
MemoryOutcome<std::vector<StoredEntry>> RetryMemoryBackend::search_by_bands(
    std::vector<std::string> bands, std::size_t limit) {
  return with_retries<std::vector<StoredEntry>>(
      shared_from_this(), "search_by_bands",
      [bands = std::move(bands), limit](MemoryBackend& inner) {
        return inner.search_by_bands(bands, limit);
      });
}

}  // namespace vornek::memory
