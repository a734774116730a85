#pragma once
// TracedModel: a chat model that surrounds every call of the model it wraps with one span
// (target "vornek_telemetry::spans", level INFO): "llm.complete" for a one-shot completion,
// "llm.stream" for the opening of a stream. The span carries the OpenTelemetry generative-AI
// names, the OpenInference names and the short names the Langfuse exporter reads, side by side.
//
// "llm.complete" gets, at creation: provider, model, openinference.span.kind ("LLM"),
// gen_ai.system, gen_ai.request.model and llm.model_name; with capture on, llm.input_messages
// (the request's messages as one compact JSON array). When the call ends: duration_ms; on
// success the token counts (prompt_tokens, completion_tokens, total_tokens,
// gen_ai.usage.input_tokens, gen_ai.usage.output_tokens, llm.token_count.prompt,
// llm.token_count.completion) when the response has usage, finish_reason and
// gen_ai.response.finish_reasons when it has one, and with capture on llm.output_messages (the
// response text as one JSON string literal). "llm.stream" gets the creation fields, the input
// messages and duration_ms: the time until the stream was handed back, not until it was read.
//
// The span is the current span only while the wrapped call runs: entered at each of its
// resumptions and left at each suspension, so what the provider logs or opens sits under it.
// Results and errors pass through unchanged. Immutable and shared; calls run concurrently.

#include <memory>
#include <string>

#include "llm/completion_model.hpp"

namespace vornek::llm {

class TracedModel final : public CompletionModel, public std::enable_shared_from_this<TracedModel> {
 public:
  static constexpr const char* kTarget = "vornek_telemetry::spans";

  //! `inner` must not be null. `provider` labels the spans (provider, gen_ai.system).
  static std::shared_ptr<TracedModel> create(std::shared_ptr<CompletionModel> inner,
                                             std::string provider, bool capture_messages);

  const std::shared_ptr<CompletionModel>& inner() const noexcept { return inner_; }
  const std::string& provider() const noexcept { return provider_; }
  bool capture_messages() const noexcept { return capture_messages_; }

  //! The inner model's id.
  std::string model_id() const override { return inner_->model_id(); }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;

  TracedModel(std::shared_ptr<CompletionModel> inner, std::string provider, bool capture_messages)
      : inner_(std::move(inner)),
        provider_(std::move(provider)),
        capture_messages_(capture_messages) {}

 private:
  std::shared_ptr<CompletionModel> inner_;
  std::string provider_;
  bool capture_messages_;
};

}  // namespace vornek::llm
