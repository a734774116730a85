#pragma once
// FallbackModel: a chat model made of an ordered list of chat models. A call goes to the first;
// when that fails with a transient error (LlmError::is_transient) the same request goes to the
// next, and so on; a final error stops the walk at once and is returned. When every model failed
// transiently, the last model's error is returned. A returned error has the previous model's
// error as its cause (LlmError::cause), and that one the model's before it, so no failure is
// hidden. There is no waiting and no second try of the same model (wrap each in a RetryModel for
// that). Streams fail over only while opening; errors inside an open stream are the caller's.
//
// Before moving on it logs an INFO event (target "vornek_llm::fallback") "fallback: provider {a}
// failed, trying {b}" with the two model ids and the failed model's error text as field `error`.
//
// Immutable and shared; concurrent calls each walk the list on their own.

#include <memory>
#include <string>
#include <vector>

#include "llm/completion_model.hpp"

namespace vornek::llm {

class FallbackModel final : public CompletionModel,
                            public std::enable_shared_from_this<FallbackModel> {
 public:
  static constexpr const char* kTarget = "vornek_llm::fallback";
  //! The error of a call on an empty list (the JavaScript side never builds one).
  static constexpr const char* kEmptyListText = "at least one provider must be present";

  //! `models` in the order they are tried; none of them null. An empty list is accepted here,
  //! and each call on it fails with LlmError::InvalidInput(kEmptyListText).
  static std::shared_ptr<FallbackModel> create(
      std::vector<std::shared_ptr<CompletionModel>> models);

  const std::vector<std::shared_ptr<CompletionModel>>& models() const noexcept { return models_; }

  //! The first model's id, whichever model serves a call; empty for an empty list.
  std::string model_id() const override;
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;

  explicit FallbackModel(std::vector<std::shared_ptr<CompletionModel>> models)
      : models_(std::move(models)) {}

 private:
  std::vector<std::shared_ptr<CompletionModel>> models_;
};

}  // namespace vornek::llm
