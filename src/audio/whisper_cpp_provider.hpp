#pragma once
// WhisperCppProvider: speech-to-text inside this process with whisper.cpp, on the CPU, from one
// of the five ggml model files of whisper.cpp's Hub repository, fetched once into the model
// cache. Built from its options without touching a file; the model is loaded by the first
// `load` or `transcribe` and stays loaded until `unload`.
//
// The loaded context sits in an engine slot (runtime/engine_slot.hpp) whose write lock is held
// for the whole download and load, so the model is loaded once however many calls arrive. Each
// transcription takes its own reference to the context and its own whisper.cpp state, so
// transcriptions run at the same time, on the blocking pool, and an `unload` lets them finish.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/stt_backend.hpp"
#include "audio/whisper_options.hpp"

namespace vornek::audio {

namespace detail {
struct WhisperProviderState;
}  // namespace detail

class WhisperCppProvider final : public SttBackend {
 public:
  //! Checks the options (WhisperCppOptions::validate); loads and downloads nothing.
  static std::expected<std::unique_ptr<WhisperCppProvider>, SttError> create(
      WhisperCppOptions options);

  //! "whispercpp:" and the model's name.
  std::string_view id() const override;
  const WhisperCppOptions& options() const noexcept;

  //! Downloads (when missing) and loads the model unless it is loaded; a failure is Backend
  //! with the SttError's text.
  runtime::Awaitable<std::expected<void, AudioError>> load() override;
  runtime::Awaitable<std::expected<void, AudioError>> unload() override;
  runtime::Awaitable<bool> is_loaded() override;
  //! Reads the WAV file (wav_reader.hpp), loads the model when needed, transcribes. `language`,
  //! else the options' language, else whisper.cpp detects it.
  runtime::Awaitable<std::expected<Transcript, SttError>> transcribe(
      std::string audio_path, std::optional<std::string> language) override;

  explicit WhisperCppProvider(std::shared_ptr<detail::WhisperProviderState> state);

 private:
  std::shared_ptr<detail::WhisperProviderState> state_;
};

}  // namespace vornek::audio
