#include "llm/batch_completion.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <system_error>

#include "runtime/semaphore.hpp"

namespace vornek::llm {

namespace {

// What the items of one batch and the waiting caller share. Everything runs on the caller's
// strand, so nothing here needs a lock.
struct BatchState {
  explicit BatchState(std::size_t n) : outcomes(n), cancels(n), finished(n, false), remaining(n) {}

  std::vector<std::optional<std::expected<ModelResponse, LlmError>>> outcomes;
  std::vector<asio::cancellation_signal> cancels;  //!< one per item, reaching its waits
  std::vector<bool> finished;
  std::size_t remaining;
  std::exception_ptr escaped;           //!< the first exception out of a model call
  asio::steady_timer* waker = nullptr;  //!< the caller's timer while it waits
};

void batch_item_done(BatchState& state, std::size_t index) {
  state.finished[index] = true;
  if (--state.remaining == 0 && state.waker) state.waker->cancel();
}

runtime::Awaitable<void> run_batch_item(std::shared_ptr<BatchState> state, std::size_t index,
                                        std::shared_ptr<CompletionModel> model,
                                        ModelRequest request,
                                        std::shared_ptr<const runtime::Semaphore> limiter) {
  try {
    std::optional<runtime::SemaphorePermit> permit;
    if (limiter) {
      auto acquiring = limiter->acquire();
      auto acquired = co_await std::move(acquiring);
      if (!acquired) {
        // The limiter is this batch's own and never closed; should it be, the request fails
        // rather than the batch.
        state->outcomes[index].emplace(std::unexpected(LlmError::request("semaphore closed")));
        batch_item_done(*state, index);
        co_return;
      }
      permit.emplace(std::move(*acquired));
    }
    auto call = model->complete(std::move(request));
    std::expected<ModelResponse, LlmError> outcome = co_await std::move(call);
    // The outcome is stored before the permit goes back.
    state->outcomes[index].emplace(std::move(outcome));
  } catch (const std::system_error& error) {
    // A cancelled item unwinds; nobody waits for it any more.
    if (error.code() == asio::error::operation_aborted) throw;
    if (!state->escaped) state->escaped = std::current_exception();
  } catch (...) {
    if (!state->escaped) state->escaped = std::current_exception();
  }
  batch_item_done(*state, index);
}

BatchResult fold_batch(BatchState& state) {
  BatchResult result;
  result.responses.reserve(state.outcomes.size());
  for (auto& outcome : state.outcomes) {
    if (*outcome) {
      TokenUsage::accumulate(result.total_usage, (*outcome)->usage);
      if ((*outcome)->cost) result.total_cost = result.total_cost.value_or(0.0) + *(*outcome)->cost;
    }
    result.responses.push_back(std::move(*outcome));
  }
  return result;
}

}  // namespace

runtime::Awaitable<BatchResult> complete_batch(std::shared_ptr<CompletionModel> model,
                                               std::vector<ModelRequest> requests,
                                               std::size_t max_concurrency) {
  if (requests.empty()) co_return BatchResult{};
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<BatchState>(requests.size());
  std::shared_ptr<const runtime::Semaphore> limiter;
  if (max_concurrency > 0) limiter = std::make_shared<const runtime::Semaphore>(max_concurrency);

  // On the caller's strand each item is entered at once and runs until its first real wait, so
  // the items reach the limiter (and the model) in input order.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    asio::co_spawn(executor, run_batch_item(state, i, model, std::move(requests[i]), limiter),
                   asio::bind_cancellation_slot(state->cancels[i].slot(),
                                                [state](const std::exception_ptr&) {}));
  }
  requests.clear();

  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  state->waker = &timer;
  while (state->remaining > 0) {
    std::error_code woken;  // cancelled by the last item, or by the caller's cancellation
    std::exception_ptr escaped;
    try {
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    } catch (...) {
      escaped = std::current_exception();  // the caller was cancelled before the wait began
    }
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (escaped || cancellation.cancelled() != asio::cancellation_type::none) {
      state->waker = nullptr;
      for (std::size_t i = 0; i < state->finished.size(); ++i) {
        if (!state->finished[i]) state->cancels[i].emit(asio::cancellation_type::terminal);
      }
      if (escaped) std::rethrow_exception(escaped);
      throw std::system_error(asio::error::operation_aborted);
    }
  }
  state->waker = nullptr;
  if (state->escaped) std::rethrow_exception(state->escaped);
  co_return fold_batch(*state);
}

}  // namespace vornek::llm
