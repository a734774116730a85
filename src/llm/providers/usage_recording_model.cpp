/*
 * Puts a timer and a usage report around the calls of an inner completion model. complete and
 * stream each start a static coroutine that holds a shared pointer to the wrapper, awaits the
 * inner call and, on success, builds an event with usage_event and emits it before handing the
 * result on. The caller therefore gets its result only after emit has returned. The wrapper's
 * members are not changed by a call, so concurrent calls share them while each keeps its own start
 * time.
 */
#include "llm/providers/usage_recording_model.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <utility>

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

namespace {

using RecordingClock = std::chrono::steady_clock;

// Whole milliseconds since `start`, rounded down. The clock is monotonic and counts signed 64-bit
// nanoseconds, so the span is never negative and always fits.
std::uint64_t whole_ms_since(RecordingClock::time_point start) {
  const auto elapsed = RecordingClock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative count cast to unsigned would turn into a huge latency, so it is cut to 0 first.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::shared_ptr<UsageRecordingModel> UsageRecordingModel::create(
    std::string provider_id, std::shared_ptr<CompletionModel> inner,
    std::shared_ptr<UsageEmitter> emitter, common::Uuid run_id) {
  // Token is private to the class: the constructor can be public, as make_shared needs, while
  // outside code cannot name its first argument.
  return std::make_shared<UsageRecordingModel>(Token{}, std::move(provider_id), std::move(inner),
                                               std::move(emitter), run_id);
}

UsageEvent UsageRecordingModel::usage_event(const std::optional<TokenUsage>& usage,
                                            std::optional<double> cost,
                                            std::uint64_t latency_ms) const {
  // Streams pass no usage and take the default here, as does a completion whose response has none.
  const TokenUsage counts = usage.value_or(TokenUsage{});
  UsageEvent event;
  event.provider = provider_id_;
  event.model = inner_->model_id();
  event.modality = Modality::Llm;
  event.prompt_tokens = counts.prompt_tokens;
  event.completion_tokens = counts.completion_tokens;
  event.total_tokens = counts.total_tokens;
  event.reasoning_tokens = counts.reasoning_tokens;
  event.cached_input_tokens = counts.cached_input_tokens;
  event.audio_input_tokens = counts.audio_input_tokens;
  event.audio_output_tokens = counts.audio_output_tokens;
  event.cost_usd = cost;
  event.latency_ms = latency_ms;
  event.run_id = run_id_;
  return event;
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> UsageRecordingModel::run_complete(
    std::shared_ptr<const UsageRecordingModel> self, ModelRequest request) {
  // Taken before the inner call is made, so the latency covers all of it, including any waiting
  // the inner model does.
  const auto start = RecordingClock::now();
  auto calling = self->inner_->complete(std::move(request));
  std::expected<ModelResponse, LlmError> response = co_await std::move(calling);
  if (response) {
    const std::uint64_t latency = whole_ms_since(start);
    self->emitter_->emit(self->usage_event(response->usage, response->cost, latency));
  }
  co_return response;
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
UsageRecordingModel::run_stream(std::shared_ptr<const UsageRecordingModel> self,
                                ModelRequest request) {
  const auto start = RecordingClock::now();
  auto opening = self->inner_->stream(std::move(request));
  std::expected<std::unique_ptr<CompletionStream>, LlmError> stream = co_await std::move(opening);
  if (stream) {
    // Measures the time until the stream opened, not the time until its last chunk.
    const std::uint64_t latency = whole_ms_since(start);
    self->emitter_->emit(self->usage_event(std::nullopt, std::nullopt, latency));
  }
  co_return stream;
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> UsageRecordingModel::complete(
    ModelRequest request) {
  // The shared pointer keeps the wrapper alive while the call is suspended, even if the caller
  // drops its own. It needs a wrapper owned by a shared_ptr, as create makes it; otherwise
  // shared_from_this throws std::bad_weak_ptr.
  return run_complete(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
UsageRecordingModel::stream(ModelRequest request) {
  return run_stream(shared_from_this(), std::move(request));
}

}  // namespace vornek::llm
