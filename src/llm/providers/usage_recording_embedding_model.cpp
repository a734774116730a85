#include "llm/providers/usage_recording_embedding_model.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <utility>

#include "llm/elapsed_ms.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

std::shared_ptr<UsageRecordingEmbeddingModel> UsageRecordingEmbeddingModel::create(
    std::string provider, std::shared_ptr<EmbeddingModel> inner,
    std::shared_ptr<UsageEmitter> emitter, common::Uuid run_id) {
  return std::make_shared<UsageRecordingEmbeddingModel>(Token{}, std::move(provider),
                                                        std::move(inner), std::move(emitter),
                                                        run_id);
}

UsageEvent UsageRecordingEmbeddingModel::usage_event(const EmbeddingResponse& response,
                                                     std::uint64_t latency_ms) const {
  const TokenUsage counts = response.usage.value_or(TokenUsage{});
  UsageEvent event;
  event.provider = provider_;
  event.model = inner_->model_id();
  event.modality = Modality::Embedding;
  // An embedding produces no tokens: only what was read in counts.
  event.prompt_tokens = counts.prompt_tokens;
  event.total_tokens = counts.total_tokens;
  event.cached_input_tokens = counts.cached_input_tokens;
  event.cost_usd = response.cost;
  event.latency_ms = latency_ms;
  event.run_id = run_id_;
  return event;
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>>
UsageRecordingEmbeddingModel::run_embed(std::shared_ptr<const UsageRecordingEmbeddingModel> self,
                                        std::vector<std::string> texts) {
  const auto start = std::chrono::steady_clock::now();
  auto embedding = self->inner_->embed(std::move(texts));
  std::expected<EmbeddingResponse, LlmError> response = co_await std::move(embedding);
  if (response) {
    const std::uint64_t latency = whole_milliseconds_since(start);
    self->emitter_->emit(self->usage_event(*response, latency));
  }
  co_return response;
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> UsageRecordingEmbeddingModel::embed(
    std::vector<std::string> texts) {
  return run_embed(shared_from_this(), std::move(texts));
}

}  // namespace vornek::llm
