#pragma once
// CustomProvider: the provider whose work a host object does (custom_provider_host.hpp). It
// performs no network or model work of its own:
// - completion and streaming go through the provider-defaults step of chat completions
//   (BaseProvider) to a HostCompletionModel over the host;
// - each capability operation runs that capability's defaults, when the provider holds a record
//   for it, and then hands the typed request to the host operation of the same name, answering
//   the host's result or error unchanged. Music and sound effects share the music defaults under
//   the name "generate_music", text-to-video and image-to-video the video defaults under
//   "text_to_video"; listing and deleting voices have none.
//
// Built once, with everything it holds, then shared by reference count and never changed; any
// number of operations may run at once. Each operation's frame holds the provider.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/completion_model.hpp"
#include "llm/providers/custom_provider_host.hpp"
#include "llm/providers/media_defaults.hpp"
#include "llm/providers/openai_compat.hpp"
#include "llm/providers/provider_defaults.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class BaseProvider;

//! The completion-model view of a host: every operation forwards to it.
class HostCompletionModel final : public CompletionModel {
 public:
  //! `host` must not be null.
  explicit HostCompletionModel(std::shared_ptr<CustomProviderHost> host) : host_(std::move(host)) {}

  std::string model_id() const override { return host_->model_id(); }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override {
    return host_->shared_setting();
  }
  std::shared_ptr<HttpClient> http_client() const override { return host_->http_client(); }

 private:
  std::shared_ptr<CustomProviderHost> host_;
};

//! The capability defaults of a custom provider; each absent one skips its step.
struct CustomProviderDefaults {
  std::optional<AudioSpeechProviderDefaults> speech_defaults = {};
  std::optional<AudioMusicProviderDefaults> music_defaults = {};  //!< music and sound effects
  std::optional<VoiceCloningProviderDefaults> voice_cloning_defaults = {};
  std::optional<ImageGenerationProviderDefaults> image_generation_defaults = {};
  std::optional<ImageUpscaleProviderDefaults> upscale_defaults = {};
  std::optional<VideoProviderDefaults> video_defaults = {};  //!< text- and image-to-video
  std::optional<TranscriptionProviderDefaults> transcription_defaults = {};
  std::optional<ThreeDProviderDefaults> three_d_defaults = {};
  std::optional<BackgroundRemovalProviderDefaults> background_removal_defaults = {};
};

class CustomProvider final : public CompletionModel,
                             public std::enable_shared_from_this<CustomProvider> {
  struct Token {};

 public:
  template <class T>
  using Outcome = runtime::Awaitable<std::expected<T, LlmError>>;

  //! A provider over `host` (not null) with no capability defaults, empty completion defaults
  //! and no protocol configuration. Never fails.
  static std::shared_ptr<CustomProvider> create(std::shared_ptr<CustomProviderHost> host);
  //! The same, with capability defaults and a protocol configuration set before it is shared.
  static std::shared_ptr<CustomProvider> create(std::shared_ptr<CustomProviderHost> host,
                                                CustomProviderDefaults capability_defaults,
                                                std::optional<OpenAiCompatConfig> protocol);

  //! A provider over the OpenAI-compatible protocol host (openai_compat_host.hpp) built from
  //! `config` and a new client with the provider HTTP settings; the provider keeps `config` as
  //! its protocol configuration. Every capability operation fails as not implemented.
  static std::shared_ptr<CustomProvider> from_protocol(std::string provider_id,
                                                       OpenAiCompatConfig config);
  //! The same as from_protocol.
  static std::shared_ptr<CustomProvider> openai_compatible(std::string provider_id,
                                                           OpenAiCompatConfig config);
  //! An Ollama server: provider "ollama", base URL "http://{host}:{port}/v1" (the host as given),
  //! an empty key sent as a bearer, `model` the default model, model listing supported.
  static std::shared_ptr<CustomProvider> ollama(std::string_view host, std::uint16_t port,
                                                std::string model);
  //! The same for LM Studio, provider "lm_studio".
  static std::shared_ptr<CustomProvider> lm_studio(std::string_view host, std::uint16_t port,
                                                   std::string model);

  CustomProvider(Token, std::shared_ptr<CustomProviderHost> host,
                 CustomProviderDefaults capability_defaults,
                 std::optional<OpenAiCompatConfig> protocol);

  //! The host's provider id.
  std::string provider_id() const { return host_->provider_id(); }
  const std::shared_ptr<CustomProviderHost>& host() const noexcept { return host_; }
  const CustomProviderDefaults& capability_defaults() const noexcept { return defaults_; }
  //! The completion defaults (empty) and the host's completion model behind them.
  const BaseProvider& completion() const noexcept { return *completion_; }
  const std::optional<OpenAiCompatConfig>& protocol() const noexcept { return protocol_; }

  // CompletionModel: the host's identity, the defaults step in front of the host's completion.
  std::string model_id() const override { return host_->model_id(); }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;
  //! The inner completion model's, which is the host's.
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override;
  std::shared_ptr<HttpClient> http_client() const override { return host_->http_client(); }

  // The capability operations.
  Outcome<AudioResult> text_to_speech(SpeechRequest request) const;
  Outcome<AudioResult> generate_music(MusicRequest request) const;
  Outcome<AudioResult> generate_sfx(MusicRequest request) const;
  Outcome<VoiceHandle> clone_voice(VoiceCloneRequest request) const;
  Outcome<std::vector<VoiceHandle>> list_voices() const;
  //! Hands the host a copy of `voice`.
  Outcome<void> delete_voice(const VoiceHandle& voice) const;
  Outcome<ImageResult> generate_image(ImageRequest request) const;
  Outcome<ImageResult> upscale_image(UpscaleRequest request) const;
  Outcome<VideoResult> text_to_video(VideoRequest request) const;
  Outcome<VideoResult> image_to_video(VideoRequest request) const;
  Outcome<TranscriptionResult> transcribe(TranscriptionRequest request) const;
  Outcome<ThreeDResult> generate_3d(ThreeDRequest request) const;
  Outcome<ImageResult> remove_background(BackgroundRemovalRequest request) const;

 private:
  std::shared_ptr<CustomProviderHost> host_;
  CustomProviderDefaults defaults_;
  std::shared_ptr<BaseProvider> completion_;
  std::optional<OpenAiCompatConfig> protocol_;
};

}  // namespace vornek::llm
