#pragma once
// AudioFormat: the container or encoding of a finished clip, with the text form JavaScript
// shows. Every music back-end of this build produces Wav; the other values keep their places.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vornek::audio::music {

enum class AudioFormat : std::uint8_t { Wav, Mp3, Flac, Opus, Pcm };

//! The text form of each format, by position.
inline constexpr std::array<std::string_view, 5> kAudioFormatNames = {"wav", "mp3", "flac", "opus",
                                                                      "pcm"};

constexpr std::string_view audio_format_name(AudioFormat format) {
  return kAudioFormatNames[static_cast<std::size_t>(format)];
}

}  // namespace vornek::audio::music
