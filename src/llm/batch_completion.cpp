#include "llm/batch_completion.hpp"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <exception>
#include <system_error>

#include "runtime/join_children.hpp"
#include "runtime/semaphore.hpp"

namespace vornek::llm {

namespace {

// What the items of one batch and the waiting caller share. Everything runs on the caller's
// strand, so nothing here needs a lock.
struct BatchState {
  explicit BatchState(std::size_t n) : outcomes(n) {}

  std::vector<std::optional<std::expected<ModelResponse, LlmError>>> outcomes;
  std::exception_ptr escaped;  //!< the first exception out of a model call
};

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
  auto state = std::make_shared<BatchState>(requests.size());
  std::shared_ptr<const runtime::Semaphore> limiter;
  if (max_concurrency > 0) limiter = std::make_shared<const runtime::Semaphore>(max_concurrency);

  // On the caller's strand each item is entered at once and runs until its first real wait, so
  // the items reach the limiter (and the model) in input order.
  auto joined = runtime::join_children(requests.size(), [&](std::size_t i) {
    return run_batch_item(state, i, model, std::move(requests[i]), limiter);
  });
  co_await std::move(joined);
  requests.clear();
  if (state->escaped) std::rethrow_exception(state->escaped);
  co_return fold_batch(*state);
}

}  // namespace vornek::llm
