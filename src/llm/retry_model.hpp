#pragma once
// RetryModel: a chat model that repeats a call of the model it wraps while the call fails with
// a transient error (LlmError::is_transient), waiting RetryConfig::delay_for_attempt between
// attempts. It covers a one-shot completion and the opening of a stream; an error that arrives
// inside an open stream is passed on, never retried.
//
// Each attempt gets its own copy of the caller's request. Only the last attempt's error is
// returned, unchanged; the wrapper makes no errors of its own. Before each wait it logs a WARN
// event (target "vornek_llm::retry") "retrying after {ms}ms, attempt {n}/{max}" ("stream: "
// first for streams) with the fields attempt, max_retries, delay_ms and error.
//
// Immutable and shared; calls run concurrently, each with its own attempt count. Dropping a call
// while it waits stops the retries.

#include <functional>
#include <memory>
#include <string>

#include "common/duration.hpp"
#include "llm/completion_model.hpp"
#include "llm/retry.hpp"

namespace vornek::llm {

class RetryModel final : public CompletionModel, public std::enable_shared_from_this<RetryModel> {
 public:
  static constexpr const char* kTarget = "vornek_llm::retry";

  //! How a call waits between attempts. The default is runtime::sleep, on the runtime's timer;
  //! a test passes its own to see the waits without spending them.
  using Sleep = std::function<runtime::Awaitable<void>(common::Duration)>;

  //! `inner` must not be null. `sleep` empty: runtime::sleep.
  static std::shared_ptr<RetryModel> create(std::shared_ptr<CompletionModel> inner,
                                            RetryConfig config, Sleep sleep = {});

  const std::shared_ptr<CompletionModel>& inner() const noexcept { return inner_; }
  const RetryConfig& config() const noexcept { return config_; }
  const Sleep& sleep() const noexcept { return sleep_; }

  //! The inner model's id.
  std::string model_id() const override { return inner_->model_id(); }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;

  RetryModel(std::shared_ptr<CompletionModel> inner, RetryConfig config, Sleep sleep)
      : inner_(std::move(inner)), config_(config), sleep_(std::move(sleep)) {}

 private:
  std::shared_ptr<CompletionModel> inner_;
  RetryConfig config_;
  Sleep sleep_;
};

}  // namespace vornek::llm
