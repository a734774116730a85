/*
 * Answers model requests with a local engine, either as one response or as a stream of text
 * pieces. Both paths convert the request, wait for the provider's engine and carry its guard into
 * a job for a blocking thread, which releases the guard when generation ends. In the streaming
 * path the job and the returned stream share a channel: the job waits for room before it sends,
 * and the reader reports each item it takes. Closing the sender marks a normal end, while an error
 * item ends the stream early.
 */
#include "llm/torch_engine/candle_backend.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>

#include "llm/candle_model_name.hpp"
#include "llm/model_request.hpp"
#include "llm/model_response.hpp"
#include "llm/torch_engine/generation.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/producer_bound.hpp"
#include "runtime/runtime.hpp"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc in its recycling allocator) and
// the frame's class-specific operator delete inlined into complete() and calls them mismatched;
// that delete hands the block back to the same allocator, which frees it with free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm::torch_engine {

namespace {

// The stream's channel: an unbounded channel kept to 64 unread items by the sending thread,
// which waits for room; once the reader is gone every send is dropped at once.
struct StreamChannel : runtime::ProducerBound {
  explicit StreamChannel(runtime::UnboundedReceiver<StreamPiece> receiver)
      : ProducerBound(64), receiver(std::move(receiver)) {}

  runtime::UnboundedReceiver<StreamPiece> receiver;
};

class CandleChunkStream final : public CompletionStream {
 public:
  explicit CandleChunkStream(std::shared_ptr<StreamChannel> channel)
      : channel_(std::move(channel)) {}
  // The job shares the channel, so the channel can outlive this stream. Leaving tells the sending
  // side that nobody will make room any more; otherwise a generation waiting on a full channel
  // would keep its thread and the engine.
  ~CandleChunkStream() override { channel_->leave(); }

  runtime::Awaitable<std::optional<CompletionStreamItem>> next() override {
    if (finished_) co_return std::nullopt;
    auto receiving = channel_->receiver.recv();
    std::optional<StreamPiece> piece = co_await std::move(receiving);
    // No piece means that the sender is gone and the queue is drained, which is the normal end.
    // The reader makes the closing "stop" chunk itself; the call after that returns nothing.
    if (!piece) {
      finished_ = true;
      StreamChunk last;
      last.finish_reason = "stop";
      co_return CompletionStreamItem(std::move(last));
    }
    // Pairs with wait_for_room() on the sending side: each piece received, an error included,
    // gives its place back.
    channel_->taken();
    // A failure is the last item, so no "stop" chunk follows it.
    if (!*piece) {
      finished_ = true;
      co_return CompletionStreamItem(std::unexpected(to_stream_error(piece->error())));
    }
    StreamChunk chunk;
    chunk.delta = std::move(**piece);
    co_return CompletionStreamItem(std::move(chunk));
  }

 private:
  std::shared_ptr<StreamChannel> channel_;
  bool finished_ = false;
};

// Token counts are narrowed to 32 bits before they are added, so the total is a 32-bit sum as
// well.
ModelResponse response_of(CompletionResult result, std::string model, std::uint64_t elapsed_ms) {
  ModelResponse response;
  response.content = std::move(result.text);
  TokenUsage usage;
  usage.prompt_tokens = static_cast<std::uint32_t>(result.prompt_tokens);
  usage.completion_tokens = static_cast<std::uint32_t>(result.completion_tokens);
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  response.usage = usage;
  response.model = std::move(model);
  response.finish_reason = "stop";
  response.timing = RequestTiming{std::nullopt, elapsed_ms, elapsed_ms};
  return response;
}

// The completion on the blocking pool, timed from when the engine is held.
runtime::Awaitable<std::expected<ModelResponse, LlmError>> generate_response(
    std::shared_ptr<EngineGuard> guard, std::vector<EngineMessage> messages,
    GenerationSettings settings, std::string model_name) {
  // Loading the engine happens before this point and is not in the measured time; waiting for a
  // blocking thread is.
  const auto started = std::chrono::steady_clock::now();
  auto generating =
      runtime::run_blocking([guard, messages = std::move(messages),
                             settings]() -> std::expected<CompletionResult, CandleLlmError> {
        std::expected<CompletionResult, CandleLlmError> result =
            std::unexpected(CandleLlmError::inference("blocking task failed: no result"));
        // An exception becomes an inference error here, so that control reaches the release below
        // on either path.
        try {
          result = run_completion(guard->get(), messages, settings);
        } catch (...) {
          result = std::unexpected(CandleLlmError::inference(
              "blocking task failed: " + runtime::describe_exception(std::current_exception())));
        }
        // The coroutine frame holds the guard too, so the end of this job alone would not free the
        // engine. The explicit release frees it before the result travels back to the waiting
        // coroutine.
        guard->release();
        return result;
      });
  auto result = co_await std::move(generating);
  if (!result) co_return std::unexpected(to_provider_error(result.error()));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  // The cast drops the fraction: 0.0129 seconds are reported as 12 ms.
  const auto elapsed_ms = static_cast<std::uint64_t>(elapsed.count() * 1000.0);
  co_return response_of(std::move(*result), std::move(model_name), elapsed_ms);
}

}  // namespace

// The name is read through the member provider_, which is declared and so initialised first; the
// parameter has been moved from by then. The provider must not be null.
CandleLlmBackend::CandleLlmBackend(std::shared_ptr<CandleLlmProvider> provider)
    : provider_(std::move(provider)), model_name_(candle_llm_model_name(provider_->model_id())) {}

std::string CandleLlmBackend::model_id() const {
  return model_name_;
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> CandleLlmBackend::complete(
    ModelRequest request) {
  // Keeps the backend alive while the coroutine is suspended. It requires that a shared_ptr owns
  // the backend; shared_from_this throws otherwise.
  auto self = shared_from_this();
  std::vector<EngineMessage> messages = to_engine_messages(request.messages);
  const GenerationSettings settings = settings_of(request);
  auto ensuring = self->provider_->ensure_engine();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(to_provider_error(ensured.error()));
  auto generating = generate_response(std::make_shared<EngineGuard>(std::move(*ensured)),
                                      std::move(messages), settings, self->model_name_);
  co_return co_await std::move(generating);
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
CandleLlmBackend::stream(ModelRequest request) {
  auto self = shared_from_this();
  std::vector<EngineMessage> messages = to_engine_messages(request.messages);
  const GenerationSettings settings = settings_of(request);
  auto ensuring = self->provider_->ensure_engine();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(to_provider_error(ensured.error()));
  auto [sender, receiver] = runtime::unbounded_channel<StreamPiece>();
  auto channel = std::make_shared<StreamChannel>(std::move(receiver));
  // Guard and sender sit in shared pointers, so every copy of the job refers to the same two
  // objects, and the release and reset at its end take effect whichever copy runs.
  auto job = [guard = std::make_shared<EngineGuard>(std::move(*ensured)),
              sender = std::make_shared<std::optional<runtime::UnboundedSender<StreamPiece>>>(
                  std::move(sender)),
              channel, messages = std::move(messages), settings]() {
    try {
      // Each piece waits for room first. When that reports false the piece is dropped and the
      // generation simply carries on.
      run_stream(guard->get(), messages, settings, [&](StreamPiece piece) {
        if (channel->wait_for_room()) (void)(**sender).send(std::move(piece));
      });
    } catch (...) {
      if (channel->wait_for_room()) {
        (void)(**sender).send(std::unexpected(CandleLlmError::inference(
            "blocking task failed: " + runtime::describe_exception(std::current_exception()))));
      }
    }
    // The lock goes first: a reader that sees the end may send the next request at once.
    guard->release();
    // Closes the channel, which next() reads as the end. Leaving it to the job's destruction would
    // delay the end for as long as a copy of the job exists.
    sender->reset();
  };
  std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::current();
  if (!runtime || !runtime->spawn_blocking(job)) job();
  co_return std::unique_ptr<CompletionStream>(std::make_unique<CandleChunkStream>(channel));
}

runtime::Awaitable<std::expected<void, LlmError>> CandleLlmBackend::load() {
  auto self = shared_from_this();
  auto loading = self->provider_->load();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(to_provider_error(loaded.error()));
  co_return std::expected<void, LlmError>();
}

// The provider's unload hands back nothing that is checked here, so this reports success once it
// has finished.
runtime::Awaitable<std::expected<void, LlmError>> CandleLlmBackend::unload() {
  auto self = shared_from_this();
  auto unloading = self->provider_->unload();
  co_await std::move(unloading);
  co_return std::expected<void, LlmError>();
}

runtime::Awaitable<bool> CandleLlmBackend::is_loaded() {
  auto self = shared_from_this();
  auto asking = self->provider_->is_loaded();
  co_return co_await std::move(asking);
}

}  // namespace vornek::llm::torch_engine
