/*
 * Runs the defaults step and then the inner model, for one-shot and streamed calls alike. The
 * public methods only pass a shared reference and the request to free coroutines, whose frames
 * keep both alive across each await. The step's error and the inner model's error come back
 * through the same result type.
 */
#include "llm/providers/base_provider.hpp"

#include <asio/awaitable.hpp>

#include <utility>

namespace vornek::llm {

namespace {

runtime::Awaitable<std::expected<ModelResponse, LlmError>> base_provider_complete(
    std::shared_ptr<const BaseProvider> self, ModelRequest request) {
  // The step works on the request in this frame by reference, so it has to finish before the
  // request is moved into the inner call below.
  auto applying = defaults::apply_completion_defaults(self->defaults(), request);
  std::expected<void, LlmError> applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  auto calling = self->inner()->complete(std::move(request));
  std::expected<ModelResponse, LlmError> response = co_await std::move(calling);
  co_return response;
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> base_provider_stream(
    std::shared_ptr<const BaseProvider> self, ModelRequest request) {
  auto applying = defaults::apply_completion_defaults(self->defaults(), request);
  std::expected<void, LlmError> applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  // Nothing here wraps the opened stream, so reading its items does not pass through this
  // provider.
  auto opening = self->inner()->stream(std::move(request));
  std::expected<std::unique_ptr<CompletionStream>, LlmError> stream = co_await std::move(opening);
  co_return stream;
}

}  // namespace

std::shared_ptr<BaseProvider> BaseProvider::create(ProviderDefaults defaults,
                                                   std::shared_ptr<CompletionModel> inner) {
  // Shared ownership is required, because complete and stream call shared_from_this.
  return std::make_shared<BaseProvider>(Token{}, std::move(defaults), std::move(inner));
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> BaseProvider::complete(
    ModelRequest request) const {
  return base_provider_complete(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> BaseProvider::stream(
    ModelRequest request) const {
  return base_provider_stream(shared_from_this(), std::move(request));
}

}  // namespace vornek::llm
