#pragma once
// VoiceConversionBackend: what a voice-conversion back-end offers over the audio life cycle: a
// WAV file converted to a target voice, the voices it has, their registration and a stream of
// PCM blocks converted block by block. The RVC back-end (rvc_backend.hpp) is the one
// implementation; the JavaScript classes hold it directly or behind this interface.
//
// Every operation may run on any worker thread, several at once; the back-end serialises what
// it must itself.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "audio/audio_backend.hpp"
#include "audio/vc/target_voice.hpp"
#include "audio/vc/vc_error.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/bounded_channel.hpp"

namespace vornek::audio::vc {

//! What registering a voice asks for; the RVC back-end refuses it without reading it.
struct VoiceRegistration {
  std::string first;
  std::string second;
};

//! Mono blocks of 32-bit float samples; the input ends when its senders are gone.
using PcmInput = runtime::BoundedReceiver<std::vector<float>>;
//! Converted blocks, or the failure of one block (the stream goes on after it).
using VcStreamItem = std::expected<std::vector<float>, VcError>;
//! The receiving end of a stream's result queue; it owns everything it needs and ends once the
//! producer has finished and every item was taken.
using VcStream = runtime::BoundedReceiver<VcStreamItem>;

class VoiceConversionBackend : public AudioBackend {
 public:
  //! "voice-conversion".
  std::string_view kind() const final { return "voice-conversion"; }

  //! The WAV file at `source_path` converted to `target_voice`: the bytes of a mono 16-bit WAV.
  virtual runtime::Awaitable<std::expected<std::vector<std::uint8_t>, VcError>> convert_voice(
      std::string source_path, std::string target_voice) = 0;
  virtual runtime::Awaitable<std::expected<std::vector<TargetVoice>, VcError>>
  list_target_voices() = 0;
  virtual runtime::Awaitable<std::expected<void, VcError>> register_target_voice(
      VoiceRegistration request) = 0;
  //! Starts converting `input` (16 kHz mono) to `target_voice`; cannot fail itself, each block's
  //! failure is an item.
  virtual runtime::Awaitable<VcStream> stream_convert_pcm(PcmInput input,
                                                          std::string target_voice) = 0;
};

}  // namespace vornek::audio::vc
