#pragma once
// WhisperCppTranscriber: the shared handle through which the rest of the system reaches an
// in-process speech-to-text back-end (AudioSttBackend). It forwards every operation to the
// back-end unchanged, adding no logging, timing or error mapping; `run` stays the interface's
// (submit, then result), so on a back-end whose job operations refuse, it fails with the submit
// refusal, and transcription goes through `transcribe` only.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "audio/stt_backend.hpp"
#include "llm/compute/audio_stt_backend.hpp"
#include "llm/compute/compute_provider.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class WhisperCppTranscriber final : public Transcription {
 public:
  static constexpr std::string_view kProviderId = "vornek-audio-stt";

  //! `backend` must not be null.
  explicit WhisperCppTranscriber(std::shared_ptr<AudioSttBackend> backend)
      : backend_(std::move(backend)) {}
  //! The handle of a speech-to-text back-end, reached through SttAdapter; `backend` must not
  //! be null.
  static std::shared_ptr<WhisperCppTranscriber> over(std::unique_ptr<audio::SttBackend> backend);

  const std::shared_ptr<AudioSttBackend>& backend() const noexcept { return backend_; }

  //! "vornek-audio-stt", whatever the back-end's model.
  std::string provider_id() const override { return std::string(kProviderId); }
  runtime::Awaitable<std::expected<JobHandle, LlmError>> submit(ComputeRequest request) override;
  runtime::Awaitable<std::expected<JobStatus, LlmError>> status(const JobHandle& job) override;
  runtime::Awaitable<std::expected<ComputeResult, LlmError>> result(JobHandle job) override;
  runtime::Awaitable<std::expected<void, LlmError>> cancel(const JobHandle& job) override;
  runtime::Awaitable<std::expected<TranscriptionResult, LlmError>> transcribe(
      TranscriptionRequest request) override;
  //! The back-end's life cycle, its answers unchanged.
  runtime::Awaitable<std::expected<void, LlmError>> load();
  runtime::Awaitable<std::expected<void, LlmError>> unload();
  runtime::Awaitable<bool> is_loaded();

 private:
  std::shared_ptr<AudioSttBackend> backend_;
};

}  // namespace vornek::llm
