#pragma once
// UsageRecordingEmbeddingModel: wraps an embedding model and reports one usage event per
// successful embed to a UsageEmitter, timing the inner call on the monotonic clock. Texts,
// responses and errors pass through unchanged; a failed call reports nothing.
//
// The event carries modality Embedding, the response's prompt, total and cached input token
// counts (0 without usage; every other count 0) and its cost. The wrapper answers no accessor,
// shared setting or HTTP client of its own and forwards none of the inner model's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "llm/embedding_model.hpp"
#include "llm/usage_emitter.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class UsageRecordingEmbeddingModel final
    : public EmbeddingModel,
      public std::enable_shared_from_this<UsageRecordingEmbeddingModel> {
  struct Token {};

 public:
  //! `inner` and `emitter` must not be null. Every event carries `provider` and `run_id`.
  static std::shared_ptr<UsageRecordingEmbeddingModel> create(
      std::string provider, std::shared_ptr<EmbeddingModel> inner,
      std::shared_ptr<UsageEmitter> emitter, common::Uuid run_id);
  UsageRecordingEmbeddingModel(Token, std::string provider, std::shared_ptr<EmbeddingModel> inner,
                               std::shared_ptr<UsageEmitter> emitter, common::Uuid run_id)
      : provider_(std::move(provider)),
        inner_(std::move(inner)),
        emitter_(std::move(emitter)),
        run_id_(run_id) {}

  const std::string& provider() const noexcept { return provider_; }
  const common::Uuid& run_id() const noexcept { return run_id_; }

  //! The inner model's.
  std::string model_id() const override { return inner_->model_id(); }
  //! The inner model's.
  std::size_t dimensions() const override { return inner_->dimensions(); }
  runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> embed(
      std::vector<std::string> texts) override;

  //! The event of a successful call that took `latency_ms`: the wrapper's provider and run id,
  //! the inner model's id read now, and the counts and cost of `response`.
  UsageEvent usage_event(const EmbeddingResponse& response, std::uint64_t latency_ms) const;

 private:
  static runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> run_embed(
      std::shared_ptr<const UsageRecordingEmbeddingModel> self, std::vector<std::string> texts);

  std::string provider_;
  std::shared_ptr<EmbeddingModel> inner_;
  std::shared_ptr<UsageEmitter> emitter_;
  common::Uuid run_id_;
};

}  // namespace vornek::llm
