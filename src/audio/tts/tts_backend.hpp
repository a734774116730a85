#pragma once
// TtsBackend: the interface of a text-to-speech back-end. A back-end implements what it can;
// the life-cycle operations it leaves out succeed at once (a back-end without a model of its own
// is always loaded), and the voice-management and streaming operations it leaves out refuse with
// Unsupported, naming the operation and the back-end.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_backend.hpp"
#include "audio/tts/tts_error.hpp"
#include "audio/tts/tts_options.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::audio::tts {

enum class AudioFormat : std::uint8_t { Wav };

struct SynthesizedAudio {
  std::vector<std::uint8_t> audio;  //!< a complete 16-bit PCM WAV file
  //! Samples ÷ rate; absent when the model reports rate 0.
  std::optional<float> duration_seconds;
  std::uint32_t sample_rate = 0;  //!< the model's own rate
  std::uint16_t channels = 1;     //!< always 1
  AudioFormat format = AudioFormat::Wav;
};

//! The records of the voice operations; no back-end of this build implements them.
struct VoiceInfo {
  std::string id;
  std::optional<std::string> language;
};
struct VoiceCloneRequest {
  std::string name;
  std::vector<std::uint8_t> reference_audio;
};
struct VoiceDesignRequest {
  std::string name;
  std::string description;
};
//! The chunks of a streamed synthesis, defined by the back-ends that stream.
class AudioChunkStream;

//! Over the life cycle every audio back-end shares (load, unload, is_loaded and their defaults).
class TtsBackend : public audio::AudioBackend {
 public:
  //! "tts".
  std::string_view kind() const override { return "tts"; }
  virtual runtime::Awaitable<std::expected<SynthesizedAudio, TtsError>> synthesize(
      std::string text, const TtsOptions& options) = 0;

  virtual runtime::Awaitable<std::expected<std::vector<VoiceInfo>, TtsError>> list_voices();
  virtual runtime::Awaitable<std::expected<VoiceInfo, TtsError>> clone_voice(
      VoiceCloneRequest request);
  virtual runtime::Awaitable<std::expected<VoiceInfo, TtsError>> design_voice(
      VoiceDesignRequest request);
  virtual runtime::Awaitable<std::expected<void, TtsError>> delete_voice(std::string voice_id);
  virtual runtime::Awaitable<std::expected<std::shared_ptr<AudioChunkStream>, TtsError>>
  synthesize_stream(std::string text, TtsOptions options);
};

//! The Spark back-end's settings: only the record and its defaults exist in this build.
struct SparkTtsConfig {
  static constexpr const char* kDefaultModelId = "SparkAudio/Spark-TTS-0.5B";
  //! The back-end name in its identifier, "spark-tts:{model_id}".
  static constexpr const char* kBackendName = "spark-tts";

  std::string model_id = kDefaultModelId;
  std::optional<std::string> revision = {};
  std::optional<std::string> model_dir = {};
};

}  // namespace vornek::audio::tts
