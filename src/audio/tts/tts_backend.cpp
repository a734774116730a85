/*
 * Gives the optional operations of the back-end interface their defaults, which ignore their
 * arguments and end in an Unsupported error. A back-end overrides those it can carry out. The
 * coroutine bodies call the virtual id() when they run, so the back-end must still exist when the
 * result is awaited.
 */
#include "audio/tts/tts_backend.hpp"

#include <asio/awaitable.hpp>

namespace vornek::audio::tts {
namespace {

// For an id "x", list_voices gives "list_voices not supported by backend `x`", which message()
// puts after its own prefix.
TtsError voice_refusal(const char* operation, std::string_view id) {
  return TtsError::unsupported(std::string(operation) + " not supported by backend `" +
                               std::string(id) + "`");
}

}  // namespace

runtime::Awaitable<std::expected<std::vector<VoiceInfo>, TtsError>> TtsBackend::list_voices() {
  co_return std::unexpected(voice_refusal("list_voices", id()));
}

runtime::Awaitable<std::expected<VoiceInfo, TtsError>> TtsBackend::clone_voice(VoiceCloneRequest) {
  co_return std::unexpected(voice_refusal("clone_voice", id()));
}

runtime::Awaitable<std::expected<VoiceInfo, TtsError>> TtsBackend::design_voice(
    VoiceDesignRequest) {
  co_return std::unexpected(voice_refusal("design_voice", id()));
}

runtime::Awaitable<std::expected<void, TtsError>> TtsBackend::delete_voice(std::string) {
  co_return std::unexpected(voice_refusal("delete_voice", id()));
}

runtime::Awaitable<std::expected<std::shared_ptr<AudioChunkStream>, TtsError>>
TtsBackend::synthesize_stream(std::string, TtsOptions) {
  co_return std::unexpected(TtsError::unsupported("streaming synthesis"));
}

}  // namespace vornek::audio::tts
