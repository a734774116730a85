#pragma once
// SttAdapter: a speech-to-text back-end (audio::SttBackend) as the model layer's transcription
// model. A request names one local file, by its source or by `audio_url`; the back-end's
// transcript becomes the transcription result, with the back-end call's time as execution and
// total time. Failures are model errors of "vornek-audio-stt": refusals of what the back-end
// cannot do (diarization, remote or inline audio) as unsupported, the back-end's own failures as
// provider errors with its text.

#include <memory>

#include "audio/stt_backend.hpp"
#include "llm/compute/audio_stt_backend.hpp"

namespace vornek::llm {

class SttAdapter final : public AudioSttBackend {
 public:
  //! `backend` must not be null.
  explicit SttAdapter(std::unique_ptr<audio::SttBackend> backend) : backend_(std::move(backend)) {}

  audio::SttBackend& backend() const noexcept { return *backend_; }

  std::string provider_id() const override;
  runtime::Awaitable<std::expected<JobHandle, LlmError>> submit(ComputeRequest request) override;
  runtime::Awaitable<std::expected<JobStatus, LlmError>> status(const JobHandle& job) override;
  runtime::Awaitable<std::expected<ComputeResult, LlmError>> result(JobHandle job) override;
  runtime::Awaitable<std::expected<void, LlmError>> cancel(const JobHandle& job) override;
  runtime::Awaitable<std::expected<TranscriptionResult, LlmError>> transcribe(
      TranscriptionRequest request) override;

  //! The back-end's; a failure becomes the provider error "model load failed: {its text}".
  runtime::Awaitable<std::expected<void, LlmError>> load() override;
  runtime::Awaitable<std::expected<void, LlmError>> unload() override;
  runtime::Awaitable<bool> is_loaded() override;

  //! The seconds the segments span: the latest end (at least 0) minus the earliest start, never
  //! below 0; NaN times are skipped.
  static double audio_seconds_of(const std::vector<TranscriptionSegment>& segments);

 private:
  std::unique_ptr<audio::SttBackend> backend_;
};

}  // namespace vornek::llm
