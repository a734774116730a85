#pragma once
// MusicBackend: what every text-to-music back-end offers over the audio life cycle, so that the
// JavaScript audio classes hold any of them behind one shared handle: a finished clip
// (MusicOutput) or a stream of sample chunks (AudioChunk), for music and for sound effects.
//
// Back-ends are shared by reference counting and any operation may run on any worker thread,
// several at once; each back-end serialises what it must itself, the interface holds no lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_backend.hpp"
#include "audio/music/audio_format.hpp"
#include "audio/music/music_error.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/bounded_channel.hpp"

namespace vornek::audio::music {

//! One finished clip.
struct MusicOutput {
  std::vector<std::uint8_t> bytes;  //!< the whole file; for Wav, 16-bit PCM (audio/wav_writer)
  //! Sample frames ÷ sample rate; every music back-end sets it.
  std::optional<float> duration_seconds;
  std::uint32_t sample_rate = 0;  //!< per second and channel
  std::uint16_t channels = 1;     //!< interleaved in `bytes`
  AudioFormat format = AudioFormat::Wav;
  bool operator==(const MusicOutput&) const = default;
};

//! One piece of a streamed clip. It carries neither rate nor channel count: the consumer knows
//! them from the back-end.
struct AudioChunk {
  std::vector<float> samples;  //!< the decoder's output as it is, channels interleaved
  //! Seconds since the stream's worker started, when the back-end measures it.
  std::optional<float> elapsed_seconds;
  bool is_final = false;  //!< on the clip's last chunk, and only there
  bool operator==(const AudioChunk&) const = default;
};

//! A stream's item: a chunk, or the failure that ends the stream (always its last item).
using MusicStreamItem = std::expected<AudioChunk, MusicError>;
//! The receiving end of a back-end's bounded queue. It owns everything it needs, neither the
//! back-end nor the request's arguments, and ends once the producer has gone and it is drained.
using MusicStream = runtime::BoundedReceiver<MusicStreamItem>;
//! How many unread items a music back-end queues before its producer waits.
inline constexpr std::size_t kMusicStreamCapacity = 4;

class MusicBackend : public AudioBackend {
 public:
  //! "music", for every music back-end.
  std::string_view kind() const final { return "music"; }

  // Every back-end of this build treats the music and sound-effect forms alike; the interface
  // keeps both so that one may differ. `duration_seconds` is the requested length, which the
  // back-end validates.
  virtual runtime::Awaitable<std::expected<MusicOutput, MusicError>> generate_music(
      std::string prompt, float duration_seconds) = 0;
  virtual runtime::Awaitable<std::expected<MusicOutput, MusicError>> generate_sfx(
      std::string prompt, float duration_seconds) = 0;
  //! A back-end may fail the call itself, or start the stream and report every failure as its
  //! last item.
  virtual runtime::Awaitable<std::expected<MusicStream, MusicError>> stream_generate_music(
      std::string prompt, float duration_seconds) = 0;
  virtual runtime::Awaitable<std::expected<MusicStream, MusicError>> stream_generate_sfx(
      std::string prompt, float duration_seconds) = 0;
};

}  // namespace vornek::audio::music
