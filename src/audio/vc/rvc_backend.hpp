#pragma once
// RvcBackend: retrieval-based voice conversion. A conversion takes 16 kHz mono speech through
// five stages: pitch (the RMVPE model), coarse pitch bins, content features (HuBERT), a blend of
// the features towards the voice's stored ones (its retrieval index) and the voice's waveform
// generator. The two base models are shared by every voice, fetched from the Hub and loaded on
// first use; each voice's generator and index come from its directory (voice_directory.hpp) and
// stay in the back-end's profile cache once loaded.
//
// Copies of a back-end share its model slots and its profile cache (reference counted); the
// settings are copied. Every operation is asynchronous; file reads, model loads and the model
// runs happen on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/vc/rvc_version.hpp"
#include "audio/vc/vc_error.hpp"
#include "audio/vc/voice_conversion_backend.hpp"
#include "audio/vc/voice_profile.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::audio::vc {

//! The text every registration is refused with.
inline constexpr std::string_view kRegistrationRefusal =
    "on-the-fly RVC voice registration requires training; precomputed voice profiles must be "
    "placed under $VORNEK_RVC_VOICE_DIR/<voice_id>/ (containing model.pth, index.bin, and "
    "optional meta.toml)";

//! Samples per block of a PCM stream (2 s at 16 kHz), and the stream's result queue.
inline constexpr std::size_t kStreamBlockSamples = 32000;
inline constexpr std::size_t kStreamCapacity = 8;

struct RvcShared;

class RvcBackend final : public VoiceConversionBackend {
 public:
  //! Defaults: 8 neighbours, blend 0.75, version 2, no model loaded, an empty cache. `device`
  //! selects where the models compute; 0, the CPU, is the one this build has.
  explicit RvcBackend(std::uint8_t device = 0);

  std::size_t top_k = 8;
  float retrieval_blend = 0.75f;
  std::uint8_t device = 0;
  RvcVersion rvc_version = RvcVersion::V2;

  std::string_view id() const override { return "rvc"; }

  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, VcError>> convert_voice(
      std::string source_path, std::string target_voice) override;
  runtime::Awaitable<std::expected<std::vector<TargetVoice>, VcError>> list_target_voices()
      override;
  runtime::Awaitable<std::expected<void, VcError>> register_target_voice(
      VoiceRegistration request) override;
  runtime::Awaitable<VcStream> stream_convert_pcm(PcmInput input,
                                                  std::string target_voice) override;

  //! One buffer of 16 kHz mono samples in the voice `voice_id`: samples at the voice's rate.
  runtime::Awaitable<std::expected<std::vector<float>, VcError>> convert_samples(
      std::vector<float> samples, std::string voice_id) const;

  //! The voice's profile, from the cache or loaded from its directory and cached.
  runtime::Awaitable<std::expected<std::shared_ptr<const VoiceProfile>, VcError>>
  load_voice_profile(std::string voice_id) const;

  //! Whether two back-ends share their slots and cache (copies of one another).
  bool shares_state_with(const RvcBackend& other) const noexcept { return shared_ == other.shared_; }

 private:
  std::shared_ptr<RvcShared> shared_;
};

}  // namespace vornek::audio::vc
