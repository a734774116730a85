#pragma once
// complete_batch: many independent chat requests to one model at once, one outcome per request
// in input order, with the summed usage and cost of those that succeeded.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "llm/completion_model.hpp"
#include "llm/llm_error.hpp"
#include "llm/model_request.hpp"
#include "llm/model_response.hpp"
#include "llm/token_usage.hpp"

namespace vornek::llm {

struct BatchResult {
  //! One per request, at its request's index: the response, or the error it failed with.
  std::vector<std::expected<ModelResponse, LlmError>> responses;
  //! The saturating field-by-field sum of the usage of the successful responses that carry one;
  //! none when none does.
  std::optional<TokenUsage> total_usage;
  //! 0.0 plus the costs of the successful responses that carry one, in input order; none when
  //! none does.
  std::optional<double> total_cost;
};

//! Sends every request to `model` and waits until all have finished; one failure stops nothing.
//! With `max_concurrency` N > 0 at most N calls are in flight, granted first come, first served:
//! the items start in input order, so the first N go at once and each freed place goes to the
//! lowest-indexed request still waiting. 0 means no limit. An empty list calls nothing.
//!
//! The calls run as coroutines on the calling task's strand, not as tasks of their own; they
//! interleave at their waits. Cancelling the calling task cancels every call still running, and
//! the batch ends without a result. An exception escaping a model's complete is rethrown here
//! once every other call has finished.
runtime::Awaitable<BatchResult> complete_batch(std::shared_ptr<CompletionModel> model,
                                               std::vector<ModelRequest> requests,
                                               std::size_t max_concurrency);

}  // namespace vornek::llm
