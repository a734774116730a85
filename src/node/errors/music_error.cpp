#include "node/errors/music_error.hpp"

#include <array>
#include <string_view>

#include "audio/music/music_error.hpp"

namespace vornek::node::errors {

namespace {

using MusicKind = audio::music::MusicError::Kind;

// The class of each kind, in the kinds' order.
constexpr std::array<std::string_view, 7> kMusicErrorClasses = {
    "MusicEngineNotAvailableError",  // EngineNotAvailable
    "MusicNotYetImplementedError",   // NotYetImplemented
    "MusicHfHubError",               // HfHub
    "MusicIoError",                  // Io
    "MusicCandleError",              // Tensor
    "MusicInvalidInputError",        // InvalidInput
    "MusicError",                    // Other
};
static_assert(static_cast<std::size_t>(MusicKind::Other) + 1 == kMusicErrorClasses.size());

}  // namespace

napi::Error music_error_to_napi(const audio::music::MusicError& error) {
  napi::Error out(napi::Status::GenericFailure, error.message());
  out.class_name = kMusicErrorClasses[static_cast<std::size_t>(error.kind())];
  return out;
}

}  // namespace vornek::node::errors
