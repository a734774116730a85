#include "llm/traced_model.hpp"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <chrono>
#include <exception>
#include <system_error>

#include "codec/text_writer.hpp"
#include "llm/elapsed_ms.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into the coroutines below and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

namespace {

// Enters the model-call span around each stretch of the wrapped call's task, so that the spans
// and events of the provider are its children whichever worker thread resumes the call.
class ModelCallSpanHook final : public runtime::ResumeHook {
 public:
  explicit ModelCallSpanHook(telemetry::Span span) noexcept : span_(std::move(span)) {}
  void around(void (*run)(void*), void* arg) const override {
    auto entered = span_.enter();
    run(arg);
  }

 private:
  telemetry::Span span_;
};

// Aborts the wrapped call's task when the traced call is dropped or cancelled before it ended.
class AbortUnfinished {
 public:
  explicit AbortUnfinished(runtime::AbortHandle handle) noexcept : handle_(std::move(handle)) {}
  ~AbortUnfinished() {
    if (!handle_.is_finished()) handle_.abort();
  }
  AbortUnfinished(const AbortUnfinished&) = delete;
  AbortUnfinished& operator=(const AbortUnfinished&) = delete;

 private:
  runtime::AbortHandle handle_;
};

// Awaits `call` with `span` entered during each of its stretches. A coroutine cannot keep a span
// entered across its own suspensions (it may resume on another thread), so the call runs as a
// task of its own with a hook. A disabled span, or a caller outside a runtime, awaits directly.
template <class T>
runtime::Awaitable<std::expected<T, LlmError>> await_inside(
    const telemetry::Span& span, runtime::Awaitable<std::expected<T, LlmError>> call) {
  std::shared_ptr<runtime::Runtime> runtime =
      span.is_disabled() ? nullptr : runtime::Runtime::current();
  if (!runtime) {
    std::expected<T, LlmError> outcome = co_await std::move(call);
    co_return outcome;
  }
  runtime::JoinHandle<std::expected<T, LlmError>> task =
      runtime::spawn(*runtime, std::move(call), std::make_shared<const ModelCallSpanHook>(span));
  AbortUnfinished abort_unfinished(task.abort_handle());
  runtime::JoinResult<std::expected<T, LlmError>> joined = co_await task.join();
  if (!joined) {
    if (joined.error().is_failed() && joined.error().exception())
      std::rethrow_exception(joined.error().exception());
    // Cancelled: the runtime went away under the call, as a wait of the caller's own would.
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return std::move(*joined);
}

// Step 3 of both calls: the request's messages as one compact JSON array; a request that cannot
// be written leaves the field empty.
void record_input_messages(const telemetry::Span& span, const ModelRequest& request) {
  if (span.is_disabled()) return;
  std::expected<std::string, ContentWriteError> text =
      ChatMessage::serialize_json(request.messages);
  if (text) span.record("llm.input_messages", *text);
}

void record_response(const telemetry::Span& span, const ModelResponse& response, bool capture) {
  if (response.usage) {
    const TokenUsage& usage = *response.usage;
    span.record({{"prompt_tokens", usage.prompt_tokens},
                 {"completion_tokens", usage.completion_tokens},
                 {"total_tokens", usage.total_tokens},
                 {"gen_ai.usage.input_tokens", usage.prompt_tokens},
                 {"gen_ai.usage.output_tokens", usage.completion_tokens},
                 {"llm.token_count.prompt", usage.prompt_tokens},
                 {"llm.token_count.completion", usage.completion_tokens}});
  }
  if (response.finish_reason) {
    span.record({{"finish_reason", *response.finish_reason},
                 {"gen_ai.response.finish_reasons", *response.finish_reason}});
  }
  if (capture && response.content) {
    std::string literal;
    codec::append_quoted(literal, *response.content);
    span.record("llm.output_messages", literal);
  }
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> traced_complete(
    std::shared_ptr<const TracedModel> self, ModelRequest request) {
  const std::string model = self->inner()->model_id();
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, TracedModel::kTarget, "llm.complete",
                  field("provider", self->provider()), field("model", model),
                  field("openinference.span.kind", "LLM"), field("gen_ai.system", self->provider()),
                  field("gen_ai.request.model", model), field("llm.model_name", model));
  if (self->capture_messages()) record_input_messages(span, request);
  const auto start = std::chrono::steady_clock::now();
  auto call = self->inner()->complete(std::move(request));
  std::expected<ModelResponse, LlmError> outcome =
      co_await await_inside<ModelResponse>(span, std::move(call));
  span.record("duration_ms", whole_milliseconds_since(start));
  if (outcome) record_response(span, *outcome, self->capture_messages());
  co_return outcome;
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> traced_stream(
    std::shared_ptr<const TracedModel> self, ModelRequest request) {
  const std::string model = self->inner()->model_id();
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, TracedModel::kTarget, "llm.stream",
                  field("provider", self->provider()), field("model", model),
                  field("openinference.span.kind", "LLM"), field("gen_ai.system", self->provider()),
                  field("gen_ai.request.model", model), field("llm.model_name", model));
  if (self->capture_messages()) record_input_messages(span, request);
  const auto start = std::chrono::steady_clock::now();
  auto call = self->inner()->stream(std::move(request));
  std::expected<std::unique_ptr<CompletionStream>, LlmError> outcome =
      co_await await_inside<std::unique_ptr<CompletionStream>>(span, std::move(call));
  span.record("duration_ms", whole_milliseconds_since(start));
  co_return outcome;
}

}  // namespace

std::shared_ptr<TracedModel> TracedModel::create(std::shared_ptr<CompletionModel> inner,
                                                 std::string provider, bool capture_messages) {
  return std::make_shared<TracedModel>(std::move(inner), std::move(provider), capture_messages);
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> TracedModel::complete(
    ModelRequest request) {
  return traced_complete(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> TracedModel::stream(
    ModelRequest request) {
  return traced_stream(shared_from_this(), std::move(request));
}

}  // namespace vornek::llm
