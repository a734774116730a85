#pragma once
// BaseProvider: puts the provider-defaults step in front of a completion model. Each call applies
// the defaults once to its own copy of the request, then hands the request to the inner model
// and ends with the inner model's result unchanged; a failing step ends the call with its error
// and the inner model is never called. No retry, wrapping or usage accounting happens here.
//
// Shared by reference and called concurrently; the defaults are never written while calls run.
// As with CompletionModel, each call is a lazy coroutine whose frame owns the request and a
// reference to the provider.

#include <expected>
#include <memory>

#include "llm/completion_model.hpp"
#include "llm/providers/provider_defaults.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class BaseProvider final : public std::enable_shared_from_this<BaseProvider> {
  struct Token {};

 public:
  //! `inner` must not be null.
  static std::shared_ptr<BaseProvider> create(ProviderDefaults defaults,
                                              std::shared_ptr<CompletionModel> inner);
  BaseProvider(Token, ProviderDefaults defaults, std::shared_ptr<CompletionModel> inner)
      : defaults_(std::move(defaults)), inner_(std::move(inner)) {}

  const ProviderDefaults& defaults() const noexcept { return defaults_; }
  const std::shared_ptr<CompletionModel>& inner() const noexcept { return inner_; }

  //! The defaults step, then the inner model's complete.
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(ModelRequest request) const;
  //! The defaults step, once, then the inner model's stream, handed on as it is: its chunks pass
  //! through untouched.
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) const;

 private:
  ProviderDefaults defaults_;
  std::shared_ptr<CompletionModel> inner_;
};

}  // namespace vornek::llm
