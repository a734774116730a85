#pragma once
// Provider defaults of the capability operations (speech, music and sound effects, voice cloning,
// images, upscaling, video, transcription, 3D models, background removal): the before-request
// hook shared by every kind of request, called with the request's JSON form, and one typed hook
// of the capability's request. Media defaults hold nothing static (no prompt, tools or format):
// nothing is merged into a request except what the hooks do. Hooks follow the rules of
// provider_defaults.hpp.

#include <memory>
#include <string_view>

#include "llm/compute/compute_requests.hpp"
#include "llm/providers/provider_defaults.hpp"

namespace vornek::llm {

//! The defaults of one capability, whose request kind is `Request`.
template <class Request>
struct CapabilityProviderDefaults {
  BaseProviderDefaults base = {};                          //!< the JSON hook
  std::shared_ptr<const BeforeHook<Request>> before = {};  //!< called last; null: no hook
};

using AudioSpeechProviderDefaults = CapabilityProviderDefaults<SpeechRequest>;
using AudioMusicProviderDefaults = CapabilityProviderDefaults<MusicRequest>;
using VoiceCloningProviderDefaults = CapabilityProviderDefaults<VoiceCloneRequest>;
using ImageGenerationProviderDefaults = CapabilityProviderDefaults<ImageRequest>;
using ImageUpscaleProviderDefaults = CapabilityProviderDefaults<UpscaleRequest>;
using VideoProviderDefaults = CapabilityProviderDefaults<VideoRequest>;
using TranscriptionProviderDefaults = CapabilityProviderDefaults<TranscriptionRequest>;
using ThreeDProviderDefaults = CapabilityProviderDefaults<ThreeDRequest>;
using BackgroundRemovalProviderDefaults = CapabilityProviderDefaults<BackgroundRemovalRequest>;

namespace defaults {

//! Applies `defaults` to `request` under the name `operation`: when there is a before-request
//! hook, the request goes to JSON (request_to_json), through the hook, and is read back whole
//! (request_from_json) to replace it; then the typed hook, when there is one. Without hooks the
//! request is never converted.
//!
//! Fails with a hook's own error; with a Serialization error carrying the reader's message
//! (no position) when the hook left JSON that does not read as the request; with a Serialization
//! error carrying the writer's message when the request cannot be written (the hook is then not
//! called). A failed JSON step leaves the request untouched. All three arguments must outlive
//! the awaitable. Instantiated for the nine request records.
template <class Request>
HookOutcome apply_capability_defaults(const CapabilityProviderDefaults<Request>& defaults,
                                      std::string_view operation, Request& request);

//! The video step, named "text_to_video" for text-to-video and image-to-video alike.
HookOutcome apply_text_to_video_defaults(const VideoProviderDefaults& defaults,
                                         VideoRequest& request);
//! The music step, named "generate_music" for music and sound effects alike.
HookOutcome apply_generate_music_defaults(const AudioMusicProviderDefaults& defaults,
                                          MusicRequest& request);

}  // namespace defaults

}  // namespace vornek::llm
