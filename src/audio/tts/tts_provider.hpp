#pragma once
// TtsProvider: text-to-speech inside the process. It loads the chosen engine's model once, on
// `load` or on the first `synthesize`, keeps it in its engine slot and answers each synthesis as
// a complete WAV file. A loaded model serves every later call until `unload`, whatever engine
// the call's settings name.
//
// A load and each synthesis (whose heavy work runs on the blocking pool) use the slot
// exclusively (runtime/engine_slot.hpp): syntheses on one provider run one at a time, and
// `unload` and `is_loaded` wait for a running one.

#include <expected>
#include <memory>
#include <string>

#include "audio/tts/tts_backend.hpp"
#include "audio/tts/tts_model.hpp"
#include "audio/tts/tts_options.hpp"
#include "runtime/engine_slot.hpp"

namespace vornek::audio::tts {

class TtsProvider final : public TtsBackend {
 public:
  //! Checks the options (TtsOptions::validate); loads nothing.
  static std::expected<std::shared_ptr<TtsProvider>, TtsError> create(
      TtsOptions options, std::shared_ptr<TtsModelLibrary> library = default_model_library());

  //! "anytts:" and the engine name (Kokoro's when none is set).
  std::string_view id() const override { return id_; }
  const TtsOptions& options() const noexcept { return options_; }

  //! Loads the provider's engine unless a model is there (any model: it is never replaced).
  runtime::Awaitable<std::expected<void, AudioError>> load() override;
  runtime::Awaitable<std::expected<void, AudioError>> unload() override;
  runtime::Awaitable<bool> is_loaded() override;
  //! Empty text fails before anything else; then the settings are overlaid and checked; the
  //! voice is the merged one, or "af_bella" for Kokoro.
  runtime::Awaitable<std::expected<SynthesizedAudio, TtsError>> synthesize(
      std::string text, const TtsOptions& options) override;

  using Slot = runtime::EngineSlot<TtsModel, TtsError>;

  TtsProvider(TtsOptions options, std::shared_ptr<TtsModelLibrary> library);

 private:
  TtsOptions options_;
  std::string id_;
  std::shared_ptr<TtsModelLibrary> library_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace vornek::audio::tts
