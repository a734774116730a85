#pragma once
// CandleLlmBackend: a tensor-library provider as a model of the model layer. Its completions
// load the provider's engine on first use and generate on a blocking thread while holding the
// engine lock; its life-cycle operations are the provider's. Every CandleLlmError becomes a
// provider error of "candle-llm", except that a failure inside a running stream arrives as the
// stream's last item, a Completion error of kind Stream.

#include <memory>
#include <string>

#include "llm/completion_model.hpp"
#include "llm/local_model.hpp"
#include "llm/torch_engine/candle_provider.hpp"

namespace vornek::llm::torch_engine {

class CandleLlmBackend final : public CompletionModel,
                               public LocalModel,
                               public std::enable_shared_from_this<CandleLlmBackend> {
 public:
  explicit CandleLlmBackend(std::shared_ptr<CandleLlmProvider> provider);

  const std::shared_ptr<CandleLlmProvider>& provider() const noexcept { return provider_; }

  //! The options' model id, else "candle-local".
  std::string model_id() const override;
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  //! Chunks of text as it is generated, then one chunk with the finish reason "stop". At most
  //! 64 items wait; the generation waits while the stream is full, and runs to its end with its
  //! items dropped once the stream is gone.
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;

  runtime::Awaitable<std::expected<void, LlmError>> load() override;
  runtime::Awaitable<std::expected<void, LlmError>> unload() override;
  runtime::Awaitable<bool> is_loaded() override;

 private:
  std::shared_ptr<CandleLlmProvider> provider_;
  std::string model_name_;
};

}  // namespace vornek::llm::torch_engine
