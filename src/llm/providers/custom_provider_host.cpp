/*
 * Supplies the fallback for each host operation that is optional to implement: a coroutine that
 * ends in an unsupported error naming the operation. A host replaces a fallback by overriding the
 * virtual method. The error arrives through the same awaitable as a real result, so a caller
 * handles both in one place.
 */
#include "llm/providers/custom_provider_host.hpp"

#include <asio/awaitable.hpp>

#include <utility>

namespace vornek::llm {

namespace {

// T sets only the result type; the error does not depend on it. For "generate_sfx" the message
// reads "CustomProvider::generate_sfx not implemented". The pointer is read when the coroutine
// runs, not when it is created, so pass a string literal or something that lives as long.
template <class T>
CustomProviderHost::Outcome<T> not_implemented(const char* operation) {
  co_return std::unexpected(
      LlmError::unsupported("CustomProvider::" + std::string(operation) + " not implemented"));
}

}  // namespace

// Each default drops its request unread: the coroutine below never sees it.

CustomProviderHost::Outcome<EmbeddingResponse> CustomProviderHost::embed(std::vector<std::string>) {
  // CustomProvider has no embed method of its own, so this is reached through the host itself.
  return not_implemented<EmbeddingResponse>("embed");
}
CustomProviderHost::Outcome<AudioResult> CustomProviderHost::text_to_speech(SpeechRequest) {
  return not_implemented<AudioResult>("text_to_speech");
}
CustomProviderHost::Outcome<AudioResult> CustomProviderHost::generate_music(MusicRequest) {
  return not_implemented<AudioResult>("generate_music");
}
CustomProviderHost::Outcome<AudioResult> CustomProviderHost::generate_sfx(MusicRequest) {
  return not_implemented<AudioResult>("generate_sfx");
}
CustomProviderHost::Outcome<VoiceHandle> CustomProviderHost::clone_voice(VoiceCloneRequest) {
  return not_implemented<VoiceHandle>("clone_voice");
}
CustomProviderHost::Outcome<std::vector<VoiceHandle>> CustomProviderHost::list_voices() {
  return not_implemented<std::vector<VoiceHandle>>("list_voices");
}
CustomProviderHost::Outcome<void> CustomProviderHost::delete_voice(VoiceHandle) {
  return not_implemented<void>("delete_voice");
}
CustomProviderHost::Outcome<ImageResult> CustomProviderHost::generate_image(ImageRequest) {
  return not_implemented<ImageResult>("generate_image");
}
CustomProviderHost::Outcome<ImageResult> CustomProviderHost::upscale_image(UpscaleRequest) {
  return not_implemented<ImageResult>("upscale_image");
}
CustomProviderHost::Outcome<VideoResult> CustomProviderHost::text_to_video(VideoRequest) {
  return not_implemented<VideoResult>("text_to_video");
}
// Reports its own name, although CustomProvider runs the text-to-video defaults for it.
CustomProviderHost::Outcome<VideoResult> CustomProviderHost::image_to_video(VideoRequest) {
  return not_implemented<VideoResult>("image_to_video");
}
CustomProviderHost::Outcome<TranscriptionResult> CustomProviderHost::transcribe(
    TranscriptionRequest) {
  return not_implemented<TranscriptionResult>("transcribe");
}
CustomProviderHost::Outcome<ThreeDResult> CustomProviderHost::generate_3d(ThreeDRequest) {
  return not_implemented<ThreeDResult>("generate_3d");
}
// When the provider holds defaults for this capability, their step runs first, and its failure is
// reported instead of this error.
CustomProviderHost::Outcome<ImageResult> CustomProviderHost::remove_background(
    BackgroundRemovalRequest) {
  return not_implemented<ImageResult>("remove_background");
}

}  // namespace vornek::llm
