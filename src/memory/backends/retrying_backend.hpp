#pragma once
// RetryMemoryBackend: a back-end that repeats each failed operation of the back-end it wraps, so
// a memory rides out a server's passing failures without knowing about them. Every error is
// retried alike, up to `max_retries` times; an answer of none, false, 0 or nothing found is a
// success. Between attempts it waits `initial_delay_ms` doubled per attempt, capped at
// `max_delay_ms`, without jitter (`honor_retry_after` and `jitter` are carried, not read).
//
// Before each wait it logs a WARN event (target "vornek_memory::retry") "memory backend {op}:
// retrying after {ms}ms, attempt {n}/{max}" with the fields attempt, max_retries, delay_ms and
// error; the last attempt's error is returned unchanged and not logged. A put hands each attempt
// its own copy of the entry.
//
// Immutable and shared; operations run concurrently, each with its own attempt count, and take
// no lock: the wrapped back-end guards its own state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.hpp"
#include "llm/retry.hpp"
#include "memory/memory_backend.hpp"

namespace vornek::memory {

class RetryMemoryBackend final : public MemoryBackend,
                                 public std::enable_shared_from_this<RetryMemoryBackend> {
  struct Token {};

 public:
  static constexpr const char* kTarget = "vornek_memory::retry";

  //! How an operation waits between attempts. The default is runtime::sleep, on the runtime's
  //! timer; a test passes its own to see the waits without spending them.
  using Sleep = std::function<runtime::Awaitable<void>(common::Duration)>;

  //! `inner` must not be null. `sleep` empty: runtime::sleep.
  static std::shared_ptr<RetryMemoryBackend> create(std::shared_ptr<MemoryBackend> inner,
                                                    llm::RetryConfig config = {}, Sleep sleep = {});
  RetryMemoryBackend(Token, std::shared_ptr<MemoryBackend> inner, llm::RetryConfig config,
                     Sleep sleep)
      : inner_(std::move(inner)), config_(config), sleep_(std::move(sleep)) {}

  const std::shared_ptr<MemoryBackend>& inner() const noexcept { return inner_; }
  const llm::RetryConfig& config() const noexcept { return config_; }

  MemoryOutcome<void> put(StoredEntry entry) override;
  MemoryOutcome<std::optional<StoredEntry>> get(std::string id) override;
  MemoryOutcome<bool> remove(std::string id) override;
  MemoryOutcome<std::vector<StoredEntry>> list() override;
  MemoryOutcome<std::size_t> len() override;
  MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                          std::size_t limit) override;
  //! The wrapped back-end's: a search in place cannot fail, so there is nothing to retry, and
  //! answering it directly is what retrying it would answer.
  InPlaceSearch* in_place_search() noexcept override { return inner_->in_place_search(); }

 private:
  template <class T, class Attempt>
  static MemoryOutcome<T> with_retries(std::shared_ptr<const RetryMemoryBackend> self,
                                       const char* operation, Attempt attempt);

  std::shared_ptr<MemoryBackend> inner_;
  llm::RetryConfig config_;
  Sleep sleep_;
};

}  // namespace vornek::memory
