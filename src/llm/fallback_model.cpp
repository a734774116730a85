/*
 * Walks an ordered list of chat models until one answers or fails for good. Both public calls hand
 * their own member pointer to the one coroutine call_in_turn, so they share the same rules for
 * failover, error chaining and logging. The progress of a walk lives in that coroutine's frame and
 * not in the model object.
 */
#include "llm/fallback_model.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include "telemetry/trace.hpp"

namespace vornek::llm {

namespace {

template <class T>
using FallbackAttempt =
    runtime::Awaitable<std::expected<T, LlmError>> (CompletionModel::*)(ModelRequest);

// Holding self keeps the list alive across every suspension, as models below is only a reference
// into it.
template <class T>
runtime::Awaitable<std::expected<T, LlmError>> call_in_turn(
    std::shared_ptr<const FallbackModel> self, ModelRequest master, FallbackAttempt<T> attempt) {
  const auto& models = self->models();
  if (models.empty()) {
    co_return std::unexpected(LlmError::invalid_input(FallbackModel::kEmptyListText));
  }
  std::optional<LlmError> last_error;
  for (std::size_t i = 0; i < models.size(); ++i) {
    // Each attempt gets its own copy, so master is still whole for the next model.
    auto call = ((*models[i]).*attempt)(ModelRequest(master));
    std::expected<T, LlmError> outcome = co_await std::move(call);
    if (!outcome) {
      // Earlier models' errors stay reachable from the one returned, newest first.
      if (last_error) outcome = std::unexpected(std::move(outcome.error()).with_cause(*last_error));
    }
    // With models A, B and C, where A fails transiently and B finally, B's error leaves here with
    // A's as its cause and C is not called.
    if (outcome || !outcome.error().is_transient()) co_return outcome;
    if (i + 1 < models.size()) {
      const std::string failed = models[i]->model_id();
      const std::string next = models[i + 1]->model_id();
      const std::string error = outcome.error().message();
      VORNEK_INFO(FallbackModel::kTarget,
                  fmt::format("fallback: provider {} failed, trying {}", failed, next),
                  telemetry::field("error", error));
    }
    last_error.emplace(std::move(outcome.error()));
  }
  // Reached only when a non-empty list has failed transiently throughout, so last_error is set.
  co_return std::unexpected(std::move(*last_error));
}

}  // namespace

std::shared_ptr<FallbackModel> FallbackModel::create(
    std::vector<std::shared_ptr<CompletionModel>> models) {
  return std::make_shared<FallbackModel>(std::move(models));
}

std::string FallbackModel::model_id() const {
  return models_.empty() ? std::string() : models_.front()->model_id();
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> FallbackModel::complete(
    ModelRequest request) {
  // shared_from_this needs an owning shared_ptr, which create provides; without one it throws
  // std::bad_weak_ptr.
  return call_in_turn<ModelResponse>(shared_from_this(), std::move(request),
                                     &CompletionModel::complete);
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
FallbackModel::stream(ModelRequest request) {
  return call_in_turn<std::unique_ptr<CompletionStream>>(shared_from_this(), std::move(request),
                                                         &CompletionModel::stream);
}

}  // namespace vornek::llm
