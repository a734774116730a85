/*
 * Turns a transcription request into one call on a local speech-to-text back-end and reshapes the
 * transcript into the model layer's result. `transcribe` refuses what it cannot serve, resolves
 * the request to a local path, awaits the back-end, then converts segment times to seconds and
 * derives the audio length from them. The queue operations answer fixed refusals without touching
 * the back-end, while the life-cycle calls forward to it and translate its errors. The adapter's
 * only state is the back-end it owns, so it must outlive each awaitable it hands out.
 */
#include "llm/compute/stt_adapter.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "llm/compute/whisper_cpp_transcriber.hpp"
#include "llm/content/content_codec.hpp"
#include "llm/content/content_kind.hpp"
#include "llm/elapsed_ms.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {
namespace {

constexpr const char* kLogTarget = "vornek_llm::backends::audio_stt";
constexpr std::string_view kProvider = WhisperCppTranscriber::kProviderId;

// The provider's wire name, from the table the content codec writes it with.
std::string_view provider_name(ProviderId provider) noexcept {
  // Searching the codec's own table keeps the name in the refusal text the same as the one written
  // to JSON. The view returned points into static data, so it stays valid after the call.
  static constexpr auto table = codec_enum(std::type_identity<ProviderId>{});
  for (const auto& [name, value] : table.variants) {
    if (value == provider) return name;
  }
  return "unknown";
}

// The local path a request names, or its refusal.
std::expected<std::string, LlmError> audio_path_of(const TranscriptionRequest& request) {
  // A set `audio_source` decides alone: when its kind is refused, `audio_url` is not tried as a
  // fallback, even if it names a usable file.
  if (request.audio_source) {
    // There is one overload per source kind and no catch-all, so a kind added to the variant
    // without an overload here stops the build instead of slipping through.
    struct Visit {
      std::expected<std::string, LlmError> operator()(const FileSource& file) const {
        return file.path;
      }
      std::expected<std::string, LlmError> operator()(const UrlSource&) const {
        return std::unexpected(LlmError::unsupported(
            "vornek-audio-stt does not support URL audio sources -- provide a local file via "
            "`TranscriptionRequest::from_file` or set `audio_source` to `MediaSource::File`"));
      }
      std::expected<std::string, LlmError> operator()(const Base64Source&) const {
        return std::unexpected(LlmError::unsupported(
            "vornek-audio-stt does not support base64 audio sources -- write the audio to a "
            "temporary file and use `MediaSource::File`"));
      }
      std::expected<std::string, LlmError> operator()(const ProviderFileSource& file) const {
        return std::unexpected(LlmError::unsupported(
            "vornek-audio-stt: ProviderFile audio sources require a content store to materialize "
            "bytes; fetch and supply as File first (provider=" +
            std::string(provider_name(file.provider)) + ", id=" + file.id + ")"));
      }
      std::expected<std::string, LlmError> operator()(const HandleSource& source) const {
        return std::unexpected(LlmError::unsupported(
            "vornek-audio-stt: ContentHandle audio sources require a wired ContentStore to "
            "materialize bytes (handle.id=" +
            source.handle.id +
            ", handle.kind=" + std::string(content_kind_name(source.handle.kind)) + ")"));
      }
    };
    return std::visit(Visit{}, *request.audio_source);
  }
  // An empty URL counts as no URL. This is a provider error, not an unsupported one, because the
  // request itself is incomplete.
  if (request.audio_url.empty()) {
    return std::unexpected(
        LlmError::provider(std::string(kProvider),
                           "transcription request has neither `audio_source` nor `audio_url`"));
  }
  if (request.audio_url.starts_with("http://") || request.audio_url.starts_with("https://")) {
    return std::unexpected(LlmError::unsupported(
        "vornek-audio-stt does not support remote URLs -- download the audio first and pass a "
        "local path via `TranscriptionRequest::from_file`"));
  }
  return request.audio_url;
}

LlmError backend_failure(const std::string& text) {
  return LlmError::provider(std::string(kProvider), text);
}

// Passes the text through `SttError::model_load` to pick up that error's wording. `load` and
// `unload` share it, so a failed unload also reads as a model load failure.
LlmError lifecycle_failure(const audio::AudioError& error) {
  return backend_failure(audio::SttError::model_load(error.message()).message());
}

}  // namespace

std::string SttAdapter::provider_id() const {
  return std::string(kProvider);
}

// As a coroutine, it delivers the refusal when awaited, not when called. The inherited `run`
// awaits this first and so ends with this same error, never reaching `result`.
runtime::Awaitable<std::expected<JobHandle, LlmError>> SttAdapter::submit(ComputeRequest) {
  co_return std::unexpected(LlmError::unsupported(
      "vornek-audio-stt runs synchronously and does not use the ComputeRequest job API; call "
      "`Transcription::transcribe` directly instead"));
}

runtime::Awaitable<std::expected<JobStatus, LlmError>> SttAdapter::status(const JobHandle&) {
  co_return std::unexpected(LlmError::unsupported(
      "vornek-audio-stt does not expose a job queue -- transcription is synchronous"));
}

runtime::Awaitable<std::expected<ComputeResult, LlmError>> SttAdapter::result(JobHandle) {
  co_return std::unexpected(LlmError::unsupported(
      "vornek-audio-stt does not expose a job queue -- transcription is synchronous"));
}

runtime::Awaitable<std::expected<void, LlmError>> SttAdapter::cancel(const JobHandle&) {
  co_return std::unexpected(LlmError::unsupported(
      "vornek-audio-stt transcription is synchronous and cannot be cancelled"));
}

// Segments need not be in order. For 1.5 to 4.25 and 0.5 to 2.0 the latest end is 4.25 and the
// earliest start 0.5, which gives 3.75. Silence before the first segment and after the last is not
// counted.
double SttAdapter::audio_seconds_of(const std::vector<TranscriptionSegment>& segments) {
  if (segments.empty()) return 0.0;
  double latest_end = 0.0;
  // If no segment has a usable start, this stays at the largest double, the difference turns
  // hugely negative, and the final clamp answers 0.
  double earliest_start = std::numeric_limits<double>::max();
  for (const TranscriptionSegment& segment : segments) {
    if (!std::isnan(segment.end)) latest_end = std::max(latest_end, segment.end);
    if (!std::isnan(segment.start)) earliest_start = std::min(earliest_start, segment.start);
  }
  return std::max(0.0, latest_end - earliest_start);
}

runtime::Awaitable<std::expected<TranscriptionResult, LlmError>> SttAdapter::transcribe(
    TranscriptionRequest request) {
  // Checked before the path is resolved, so a request that wants speaker labels gets this refusal
  // whatever its audio source is.
  if (request.diarize) {
    co_return std::unexpected(LlmError::unsupported(
        "speaker diarization is not yet supported by vornek-audio-stt backends"));
  }
  auto path = audio_path_of(request);
  if (!path) co_return std::unexpected(std::move(path.error()));
  {
    using telemetry::field;
    // A view into `request`, which stays in the coroutine's frame. "none" is only for the log
    // line; the back-end receives the optional itself.
    const std::string_view lang = request.language ? std::string_view(*request.language) : "none";
    VORNEK_EVENT(telemetry::Level::Info, kLogTarget, "running vornek-audio-stt transcription",
                 field("path", std::string_view(*path)), field("lang", lang));
  }
  // The steady clock is unaffected by changes to the system time. The span covers the back-end
  // call alone, as it is read again right after the await and before any conversion.
  const auto start = std::chrono::steady_clock::now();
  auto transcribing = backend_->transcribe(*path, request.language);
  std::expected<audio::Transcript, audio::SttError> transcript = co_await std::move(transcribing);
  const std::uint64_t elapsed_ms = whole_milliseconds_since(start);
  // A failed call reports only the back-end's text; the measured time is dropped.
  if (!transcript) co_return std::unexpected(backend_failure(transcript.error().message()));

  TranscriptionResult out;
  out.text = std::move(transcript->text);
  out.language = std::move(transcript->language);
  out.segments.reserve(transcript->segments.size());
  for (audio::TranscriptSegment& segment : transcript->segments) {
    // Dividing by 1000.0 keeps the fraction: 1250 ms becomes 1.25 s.
    out.segments.push_back(TranscriptionSegment{.start = segment.start_ms / 1000.0,
                                                .end = segment.end_ms / 1000.0,
                                                .text = std::move(segment.text)});
  }
  // Has to follow the loop, since it reads the converted segments and expects seconds.
  out.audio_seconds = audio_seconds_of(out.segments);
  // With no queue there is no waiting time to tell apart, so both figures are the same
  // measurement.
  out.timing = RequestTiming{.execution_ms = elapsed_ms, .total_ms = elapsed_ms};
  co_return out;
}

runtime::Awaitable<std::expected<void, LlmError>> SttAdapter::load() {
  auto loading = backend_->load();
  std::expected<void, audio::AudioError> loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(lifecycle_failure(loaded.error()));
  co_return std::expected<void, LlmError>();
}

runtime::Awaitable<std::expected<void, LlmError>> SttAdapter::unload() {
  auto unloading = backend_->unload();
  std::expected<void, audio::AudioError> unloaded = co_await std::move(unloading);
  if (!unloaded) co_return std::unexpected(lifecycle_failure(unloaded.error()));
  co_return std::expected<void, LlmError>();
}

// A plain bool with no error channel, so unlike `load` and `unload` there is nothing to translate.
runtime::Awaitable<bool> SttAdapter::is_loaded() {
  auto asking = backend_->is_loaded();
  co_return co_await std::move(asking);
}

}  // namespace vornek::llm
