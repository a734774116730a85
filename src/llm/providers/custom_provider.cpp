/*
 * Sends a provider's calls to a host object, with a defaults step in front where the capability
 * has one. A capability method with defaults is a plain function that picks a defaults slot, a
 * step and a host operation, then hands them to one coroutine template; listing and deleting
 * voices go to the host directly. Completion and streaming pass through a BaseProvider whose inner
 * model forwards to the same host. The coroutines are free functions that take shared pointers and
 * requests by value, so a frame owns what it reads even when it is awaited long after the call
 * that made it.
 */
#include "llm/providers/custom_provider.hpp"

#include <asio/awaitable.hpp>

#include <utility>

#include "llm/http/default_http_client.hpp"
#include "llm/providers/base_provider.hpp"
#include "llm/providers/openai_compat_host.hpp"

namespace vornek::llm {

namespace {

// The request comes in by non-const reference: a step edits it in place and reports only success
// or an error.
template <class Request>
using DefaultsStep = HookOutcome (*)(const CapabilityProviderDefaults<Request>&, Request&);
// These point to virtual members, so a call through one still reaches the host's override.
template <class Request, class Result>
using HostOperation = CustomProviderHost::Outcome<Result> (CustomProviderHost::*)(Request);
// Selects one optional record of CustomProviderDefaults. The record must be the one made for
// Request, so pairing an operation with the slot of another request type does not compile.
template <class Request>
using DefaultsSlot = std::optional<CapabilityProviderDefaults<Request>> CustomProviderDefaults::*;

// One capability operation: the capability's defaults step when the provider holds a record for
// it, then the host's operation; every failure is answered unchanged.
template <class Request, class Result>
CustomProvider::Outcome<Result> custom_capability(std::shared_ptr<const CustomProvider> self,
                                                  DefaultsSlot<Request> slot,
                                                  DefaultsStep<Request> step,
                                                  HostOperation<Request, Result> operation,
                                                  Request request) {
  // A reference into the provider's own defaults, used across a suspension; `self` in this frame
  // keeps it valid.
  const auto& defaults = self->capability_defaults().*slot;
  if (defaults) {
    // The step works on the frame's `request` through a reference, so the request must not be
    // moved from until the step has finished.
    auto applying = step(*defaults, request);
    std::expected<void, LlmError> applied = co_await std::move(applying);
    // A failed step ends the operation here, before the host has seen the request.
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  // The provider is const, but its pointer leads to a non-const host, which the host's non-const
  // operations need.
  std::shared_ptr<CustomProviderHost> host = self->host();
  // The host receives the request as the step left it, or the caller's own when the slot is empty.
  auto calling = ((*host).*operation)(std::move(request));
  std::expected<Result, LlmError> outcome = co_await std::move(calling);
  co_return outcome;
}

// There is no request for a defaults step to edit, so the template above does not fit. The frame
// owns the host rather than the provider, which is enough because nothing else of the provider is
// read.
CustomProvider::Outcome<std::vector<VoiceHandle>> custom_list_voices(
    std::shared_ptr<CustomProviderHost> host) {
  auto calling = host->list_voices();
  std::expected<std::vector<VoiceHandle>, LlmError> voices = co_await std::move(calling);
  co_return voices;
}

CustomProvider::Outcome<void> custom_delete_voice(std::shared_ptr<CustomProviderHost> host,
                                                  VoiceHandle voice) {
  auto calling = host->delete_voice(std::move(voice));
  std::expected<void, LlmError> deleted = co_await std::move(calling);
  co_return deleted;
}

// A free coroutine instead of a coroutine member of HostCompletionModel: a member's frame would
// keep only a raw `this`, while this one owns the host through its parameter, so the model may go
// away before the reply arrives.
runtime::Awaitable<std::expected<ModelResponse, LlmError>> host_complete(
    std::shared_ptr<CustomProviderHost> host, ModelRequest request) {
  auto calling = host->complete(std::move(request));
  std::expected<ModelResponse, LlmError> response = co_await std::move(calling);
  co_return response;
}

// This frame's hold on the host ends once the stream is handed over; a stream that still needs the
// host has to hold it itself.
runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> host_stream(
    std::shared_ptr<CustomProviderHost> host, ModelRequest request) {
  auto opening = host->stream(std::move(request));
  std::expected<std::unique_ptr<CompletionStream>, LlmError> stream = co_await std::move(opening);
  // The result holds a move-only unique_ptr; co_return of a local variable moves it, so no
  // std::move is needed.
  co_return stream;
}

// The steps of the capabilities that have no shared step of their own.
template <class Request>
HookOutcome named_step(const CapabilityProviderDefaults<Request>& defaults, Request& request,
                       std::string_view operation) {
  // `operation` is only a view, and the step runs after this function has returned. The callers
  // pass string literals, which outlive any step.
  return defaults::apply_capability_defaults(defaults, operation, request);
}

// Each of these names becomes both the provider id and the provider_name of the configuration.
constexpr std::string_view kOllama = "ollama";
constexpr std::string_view kLmStudio = "lm_studio";

// Host "box" with port 8080 gives a base URL whose authority is box:8080 and whose path is /v1.
// Both views are copied into strings before the function returns, so the caller's buffers need not
// outlive the call.
std::shared_ptr<CustomProvider> local_preset(std::string_view provider, std::string_view host,
                                             std::uint16_t port, std::string model) {
  OpenAiCompatConfig config;
  config.provider_name = std::string(provider);
  // The host goes in as given: no brackets, no escaping.
  config.base_url = "http://" + std::string(host) + ":" + std::to_string(port) + "/v1";
  config.api_key = {};
  config.default_model = std::move(model);
  config.auth_method = AuthMethod{AuthMethod::Bearer{}};
  config.supports_model_listing = true;
  return CustomProvider::from_protocol(std::string(provider), std::move(config));
}

}  // namespace

runtime::Awaitable<std::expected<ModelResponse, LlmError>> HostCompletionModel::complete(
    ModelRequest request) {
  return host_complete(host_, std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
HostCompletionModel::stream(ModelRequest request) {
  return host_stream(host_, std::move(request));
}

// The members are initialized in their declaration order, and completion_ relies on it: host_ is
// set first, and the model is built from host_ because the parameter `host` has been moved from by
// then.
CustomProvider::CustomProvider(Token, std::shared_ptr<CustomProviderHost> host,
                               CustomProviderDefaults capability_defaults,
                               std::optional<OpenAiCompatConfig> protocol)
    : host_(std::move(host)),
      defaults_(std::move(capability_defaults)),
      completion_(
          BaseProvider::create(ProviderDefaults{}, std::make_shared<HostCompletionModel>(host_))),
      protocol_(std::move(protocol)) {}

std::shared_ptr<CustomProvider> CustomProvider::create(std::shared_ptr<CustomProviderHost> host) {
  return create(std::move(host), CustomProviderDefaults{}, std::nullopt);
}

// make_shared needs a public constructor; the private Token type points callers here instead.
// Shared ownership is required, since the capability methods call shared_from_this(), which throws
// std::bad_weak_ptr on an object no shared_ptr owns.
std::shared_ptr<CustomProvider> CustomProvider::create(std::shared_ptr<CustomProviderHost> host,
                                                       CustomProviderDefaults capability_defaults,
                                                       std::optional<OpenAiCompatConfig> protocol) {
  return std::make_shared<CustomProvider>(Token{}, std::move(host), std::move(capability_defaults),
                                          std::move(protocol));
}

std::shared_ptr<CustomProvider> CustomProvider::from_protocol(std::string provider_id,
                                                              OpenAiCompatConfig config) {
  std::shared_ptr<HttpClient> client =
      DefaultHttpClient::from_config(HttpClientConfig::provider_defaults());
  // `config` is passed without std::move because the next line still needs it whole for the
  // provider's own protocol record.
  auto host = std::make_shared<OpenAiCompatHost>(std::move(provider_id), config, std::move(client));
  return create(std::move(host), CustomProviderDefaults{}, std::move(config));
}

std::shared_ptr<CustomProvider> CustomProvider::openai_compatible(std::string provider_id,
                                                                  OpenAiCompatConfig config) {
  return from_protocol(std::move(provider_id), std::move(config));
}

std::shared_ptr<CustomProvider> CustomProvider::ollama(std::string_view host, std::uint16_t port,
                                                       std::string model) {
  return local_preset(kOllama, host, port, std::move(model));
}

std::shared_ptr<CustomProvider> CustomProvider::lm_studio(std::string_view host, std::uint16_t port,
                                                          std::string model) {
  return local_preset(kLmStudio, host, port, std::move(model));
}

// The request takes this route even though the completion defaults are empty: BaseProvider first,
// then HostCompletionModel, then the host.
runtime::Awaitable<std::expected<ModelResponse, LlmError>> CustomProvider::complete(
    ModelRequest request) {
  return completion_->complete(std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
CustomProvider::stream(ModelRequest request) {
  return completion_->stream(std::move(request));
}

// Asks the model inside completion_, whereas model_id() and http_client() ask the host directly;
// HostCompletionModel passes the question on, so the answer has the same source.
std::shared_ptr<const ModelSharedSetting> CustomProvider::shared_setting() const {
  return completion_->inner()->shared_setting();
}

// The lambda captures nothing, so it converts to the plain function pointer DefaultsStep. The
// template arguments are spelled out because deduction would not consider that conversion.
CustomProvider::Outcome<AudioResult> CustomProvider::text_to_speech(SpeechRequest request) const {
  return custom_capability<SpeechRequest, AudioResult>(
      shared_from_this(), &CustomProviderDefaults::speech_defaults,
      [](const AudioSpeechProviderDefaults& d, SpeechRequest& r) {
        return named_step(d, r, "text_to_speech");
      },
      &CustomProviderHost::text_to_speech, std::move(request));
}

CustomProvider::Outcome<AudioResult> CustomProvider::generate_music(MusicRequest request) const {
  return custom_capability<MusicRequest, AudioResult>(
      shared_from_this(), &CustomProviderDefaults::music_defaults,
      &defaults::apply_generate_music_defaults, &CustomProviderHost::generate_music,
      std::move(request));
}

// Differs from generate_music only in the host operation, so a change to music_defaults affects
// both.
CustomProvider::Outcome<AudioResult> CustomProvider::generate_sfx(MusicRequest request) const {
  return custom_capability<MusicRequest, AudioResult>(
      shared_from_this(), &CustomProviderDefaults::music_defaults,
      &defaults::apply_generate_music_defaults, &CustomProviderHost::generate_sfx,
      std::move(request));
}

CustomProvider::Outcome<VoiceHandle> CustomProvider::clone_voice(VoiceCloneRequest request) const {
  return custom_capability<VoiceCloneRequest, VoiceHandle>(
      shared_from_this(), &CustomProviderDefaults::voice_cloning_defaults,
      [](const VoiceCloningProviderDefaults& d, VoiceCloneRequest& r) {
        return named_step(d, r, "clone_voice");
      },
      &CustomProviderHost::clone_voice, std::move(request));
}

CustomProvider::Outcome<std::vector<VoiceHandle>> CustomProvider::list_voices() const {
  return custom_list_voices(host_);
}

// The voice is copied into the coroutine's frame during this call. The coroutine starts only when
// awaited, and by then the caller's reference may no longer be valid.
CustomProvider::Outcome<void> CustomProvider::delete_voice(const VoiceHandle& voice) const {
  return custom_delete_voice(host_, voice);
}

CustomProvider::Outcome<ImageResult> CustomProvider::generate_image(ImageRequest request) const {
  return custom_capability<ImageRequest, ImageResult>(
      shared_from_this(), &CustomProviderDefaults::image_generation_defaults,
      [](const ImageGenerationProviderDefaults& d, ImageRequest& r) {
        return named_step(d, r, "generate_image");
      },
      &CustomProviderHost::generate_image, std::move(request));
}

// Answers an ImageResult like generate_image but reads its own slot, so image generation defaults
// do not apply to upscaling.
CustomProvider::Outcome<ImageResult> CustomProvider::upscale_image(UpscaleRequest request) const {
  return custom_capability<UpscaleRequest, ImageResult>(
      shared_from_this(), &CustomProviderDefaults::upscale_defaults,
      [](const ImageUpscaleProviderDefaults& d, UpscaleRequest& r) {
        return named_step(d, r, "upscale_image");
      },
      &CustomProviderHost::upscale_image, std::move(request));
}

CustomProvider::Outcome<VideoResult> CustomProvider::text_to_video(VideoRequest request) const {
  return custom_capability<VideoRequest, VideoResult>(
      shared_from_this(), &CustomProviderDefaults::video_defaults,
      &defaults::apply_text_to_video_defaults, &CustomProviderHost::text_to_video,
      std::move(request));
}

// The step is not told which of the two video operations is running; only the host operation
// passed here differs.
CustomProvider::Outcome<VideoResult> CustomProvider::image_to_video(VideoRequest request) const {
  return custom_capability<VideoRequest, VideoResult>(
      shared_from_this(), &CustomProviderDefaults::video_defaults,
      &defaults::apply_text_to_video_defaults, &CustomProviderHost::image_to_video,
      std::move(request));
}

CustomProvider::Outcome<TranscriptionResult> CustomProvider::transcribe(
    TranscriptionRequest request) const {
  return custom_capability<TranscriptionRequest, TranscriptionResult>(
      shared_from_this(), &CustomProviderDefaults::transcription_defaults,
      [](const TranscriptionProviderDefaults& d, TranscriptionRequest& r) {
        return named_step(d, r, "transcribe");
      },
      &CustomProviderHost::transcribe, std::move(request));
}

// With no three_d_defaults record, as in a provider made by from_protocol, the request goes to the
// host untouched.
CustomProvider::Outcome<ThreeDResult> CustomProvider::generate_3d(ThreeDRequest request) const {
  return custom_capability<ThreeDRequest, ThreeDResult>(
      shared_from_this(), &CustomProviderDefaults::three_d_defaults,
      [](const ThreeDProviderDefaults& d, ThreeDRequest& r) {
        return named_step(d, r, "generate_3d");
      },
      &CustomProviderHost::generate_3d, std::move(request));
}

CustomProvider::Outcome<ImageResult> CustomProvider::remove_background(
    BackgroundRemovalRequest request) const {
  return custom_capability<BackgroundRemovalRequest, ImageResult>(
      shared_from_this(), &CustomProviderDefaults::background_removal_defaults,
      [](const BackgroundRemovalProviderDefaults& d, BackgroundRemovalRequest& r) {
        return named_step(d, r, "remove_background");
      },
      &CustomProviderHost::remove_background, std::move(request));
}

}  // namespace vornek::llm
