#include "audio/music/music_error.hpp"

namespace vornek::audio::music {
namespace {

// 190 characters, fixed: no back-end of this build reports it, but the JavaScript layer keeps
// its class at position 0. The build flag is the one that builds the libtorch engines.
constexpr const char* kMusicEngineMissingText =
    "vornek_audio_music was built without the engine feature for this backend; rebuild with the "
    "appropriate feature flag (e.g. MusicGen's VORNEK_TORCH) to enable on-device music or SFX "
    "generation";

}  // namespace

std::string MusicError::message() const {
  switch (kind_) {
    case Kind::EngineNotAvailable:
      return kMusicEngineMissingText;
    case Kind::HfHub:
      return "hf-hub fetch failed for " + repo_ + ": " + text_;
    case Kind::Io:
      return "io error: " + text_;
    case Kind::Tensor:
      return "libtorch error: " + text_;
    case Kind::InvalidInput:
      return "invalid input: " + text_;
    case Kind::NotYetImplemented:
    case Kind::Other:
      break;
  }
  return text_;
}

AudioError to_audio_error(const MusicError& error) {
  return AudioError::io(common::FileError{0, error.message()});
}

}  // namespace vornek::audio::music
