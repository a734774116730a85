/*
 * Puts a capability request through at most two hooks, the JSON hook first and the typed one after
 * it, so the typed hook sees what the JSON hook left and has the last word. The JSON hook works on
 * a converted copy that is read back into the request; the typed hook gets the request itself. The
 * first error ends the sequence. The request is passed by reference through all the coroutines,
 * which change it in place.
 */
#include "llm/providers/media_defaults.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace vornek::llm {

namespace {

// The request as the hook left its JSON form; replaced only when the whole read succeeds.
template <class Request>
HookOutcome media_through_before_request(const BaseProviderDefaults& base,
                                         std::string_view operation, Request& request) {
  auto encoded = request_to_json(request);
  if (!encoded)
    co_return std::unexpected(LlmError::serialization(std::string(encoded.error().message())));
  // Lives in this frame across the await, since the hook edits it there; when the hook fails, its
  // edits vanish with the frame.
  codec::JsonValue object = std::move(*encoded);
  auto hooking = base.apply_before_request(operation, object);
  std::expected<void, LlmError> hooked = co_await std::move(hooking);
  if (!hooked) co_return hooked;
  // A JSON value carries no text positions, so the message is the reader's alone.
  auto read = request_from_json<Request>(std::move(object));
  if (!read) co_return std::unexpected(LlmError::serialization(read.error().message()));
  // A replacement, not a merge: a member the hook removed from the JSON is not restored from the
  // old request.
  request = std::move(*read);
  co_return std::expected<void, LlmError>();
}

// The hook is held by the frame, as for the completion defaults.
template <class Request>
HookOutcome media_call_before(std::shared_ptr<const BeforeHook<Request>> hook, Request& request) {
  // The awaitable may still use the callable's captures while suspended, which is why `hook` has
  // to outlive the await below.
  auto calling = (*hook)(request);
  std::expected<void, LlmError> outcome = co_await std::move(calling);
  co_return outcome;
}

}  // namespace

namespace defaults {

template <class Request>
HookOutcome apply_capability_defaults(const CapabilityProviderDefaults<Request>& defaults,
                                      std::string_view operation, Request& request) {
  if (defaults.base.before_request) {
    auto hooking = media_through_before_request(defaults.base, operation, request);
    std::expected<void, LlmError> hooked = co_await std::move(hooking);
    if (!hooked) co_return hooked;
  }
  // A failure here does not roll back: if the JSON hook already succeeded, its changes stay in
  // `request` although the caller gets an error.
  if (defaults.before) {
    auto hooking = media_call_before(defaults.before, request);
    std::expected<void, LlmError> hooked = co_await std::move(hooking);
    if (!hooked) co_return hooked;
  }
  co_return std::expected<void, LlmError>();
}

// The template's body is visible in this file alone, so other files link against these
// instantiations. A new request kind needs its own line here, or its callers fail to link.
template HookOutcome apply_capability_defaults(const AudioSpeechProviderDefaults&, std::string_view,
                                               SpeechRequest&);
template HookOutcome apply_capability_defaults(const AudioMusicProviderDefaults&, std::string_view,
                                               MusicRequest&);
template HookOutcome apply_capability_defaults(const VoiceCloningProviderDefaults&,
                                               std::string_view, VoiceCloneRequest&);
template HookOutcome apply_capability_defaults(const ImageGenerationProviderDefaults&,
                                               std::string_view, ImageRequest&);
template HookOutcome apply_capability_defaults(const ImageUpscaleProviderDefaults&,
                                               std::string_view, UpscaleRequest&);
template HookOutcome apply_capability_defaults(const VideoProviderDefaults&, std::string_view,
                                               VideoRequest&);
template HookOutcome apply_capability_defaults(const TranscriptionProviderDefaults&,
                                               std::string_view, TranscriptionRequest&);
template HookOutcome apply_capability_defaults(const ThreeDProviderDefaults&, std::string_view,
                                               ThreeDRequest&);
template HookOutcome apply_capability_defaults(const BackgroundRemovalProviderDefaults&,
                                               std::string_view, BackgroundRemovalRequest&);

HookOutcome apply_text_to_video_defaults(const VideoProviderDefaults& defaults,
                                         VideoRequest& request) {
  // No coroutine of its own: the awaitable is passed on as it is. The name is a literal, so the
  // view to it stays valid however long the awaitable is suspended.
  return apply_capability_defaults(defaults, "text_to_video", request);
}

HookOutcome apply_generate_music_defaults(const AudioMusicProviderDefaults& defaults,
                                          MusicRequest& request) {
  return apply_capability_defaults(defaults, "generate_music", request);
}

}  // namespace defaults

}  // namespace vornek::llm
