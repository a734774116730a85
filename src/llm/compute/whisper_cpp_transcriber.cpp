#include "llm/compute/whisper_cpp_transcriber.hpp"

#include <asio/awaitable.hpp>

#include <utility>

#include "llm/compute/stt_adapter.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

std::shared_ptr<WhisperCppTranscriber> WhisperCppTranscriber::over(
    std::unique_ptr<audio::SttBackend> backend) {
  return std::make_shared<WhisperCppTranscriber>(std::make_shared<SttAdapter>(std::move(backend)));
}

// Each operation holds its own reference of the back-end while it runs, so that the back-end
// outlives the call even if the last other holder lets go meanwhile.

runtime::Awaitable<std::expected<JobHandle, LlmError>> WhisperCppTranscriber::submit(
    ComputeRequest request) {
  auto backend = backend_;
  auto submitting = backend->submit(std::move(request));
  std::expected<JobHandle, LlmError> out = co_await std::move(submitting);
  co_return out;
}

runtime::Awaitable<std::expected<JobStatus, LlmError>> WhisperCppTranscriber::status(
    const JobHandle& job) {
  auto backend = backend_;
  auto asking = backend->status(job);
  std::expected<JobStatus, LlmError> out = co_await std::move(asking);
  co_return out;
}

runtime::Awaitable<std::expected<ComputeResult, LlmError>> WhisperCppTranscriber::result(
    JobHandle job) {
  auto backend = backend_;
  auto collecting = backend->result(std::move(job));
  std::expected<ComputeResult, LlmError> out = co_await std::move(collecting);
  co_return out;
}

runtime::Awaitable<std::expected<void, LlmError>> WhisperCppTranscriber::cancel(
    const JobHandle& job) {
  auto backend = backend_;
  auto cancelling = backend->cancel(job);
  std::expected<void, LlmError> out = co_await std::move(cancelling);
  co_return out;
}

runtime::Awaitable<std::expected<TranscriptionResult, LlmError>> WhisperCppTranscriber::transcribe(
    TranscriptionRequest request) {
  auto backend = backend_;
  auto transcribing = backend->transcribe(std::move(request));
  std::expected<TranscriptionResult, LlmError> out = co_await std::move(transcribing);
  co_return out;
}

runtime::Awaitable<std::expected<void, LlmError>> WhisperCppTranscriber::load() {
  auto backend = backend_;
  auto loading = backend->load();
  std::expected<void, LlmError> out = co_await std::move(loading);
  co_return out;
}

runtime::Awaitable<std::expected<void, LlmError>> WhisperCppTranscriber::unload() {
  auto backend = backend_;
  auto unloading = backend->unload();
  std::expected<void, LlmError> out = co_await std::move(unloading);
  co_return out;
}

runtime::Awaitable<bool> WhisperCppTranscriber::is_loaded() {
  auto backend = backend_;
  auto asking = backend->is_loaded();
  co_return co_await std::move(asking);
}

}  // namespace vornek::llm
