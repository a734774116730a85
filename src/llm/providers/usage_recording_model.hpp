#pragma once
// UsageRecordingModel: wraps a completion model and reports one usage event per successful call
// to a UsageEmitter, timing the inner call on the monotonic clock. Requests, responses, errors
// and streams pass through unchanged; a failed call reports nothing.
//
// A completion reports the response's token counts (all 0 when it has no usage) and its cost; a
// stream reports once, when the inner stream has opened, with all counts 0 and no cost, however
// many chunks follow: its chunks are not counted. The wrapper answers no accessor, shared
// setting or HTTP client of its own and forwards none of the inner model's.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/uuid.hpp"
#include "llm/completion_model.hpp"
#include "llm/usage_emitter.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class UsageRecordingModel final : public CompletionModel,
                                  public std::enable_shared_from_this<UsageRecordingModel> {
  struct Token {};

 public:
  //! `inner` and `emitter` must not be null. Every event carries `provider_id` and `run_id`.
  static std::shared_ptr<UsageRecordingModel> create(std::string provider_id,
                                                     std::shared_ptr<CompletionModel> inner,
                                                     std::shared_ptr<UsageEmitter> emitter,
                                                     common::Uuid run_id);
  UsageRecordingModel(Token, std::string provider_id, std::shared_ptr<CompletionModel> inner,
                      std::shared_ptr<UsageEmitter> emitter, common::Uuid run_id)
      : provider_id_(std::move(provider_id)),
        inner_(std::move(inner)),
        emitter_(std::move(emitter)),
        run_id_(run_id) {}

  const std::string& provider_id() const noexcept { return provider_id_; }
  const common::Uuid& run_id() const noexcept { return run_id_; }

  //! The inner model's.
  std::string model_id() const override { return inner_->model_id(); }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;

 private:
  static runtime::Awaitable<std::expected<ModelResponse, LlmError>> run_complete(
      std::shared_ptr<const UsageRecordingModel> self, ModelRequest request);
  static runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> run_stream(
      std::shared_ptr<const UsageRecordingModel> self, ModelRequest request);
  //! The event of a call: the wrapper's provider and run id, the inner model's id read now,
  //! modality Llm, the counts of `usage` (0 without), `cost` and `latency_ms`.
  UsageEvent usage_event(const std::optional<TokenUsage>& usage, std::optional<double> cost,
                         std::uint64_t latency_ms) const;

  std::string provider_id_;
  std::shared_ptr<CompletionModel> inner_;
  std::shared_ptr<UsageEmitter> emitter_;
  common::Uuid run_id_;
};

}  // namespace vornek::llm
