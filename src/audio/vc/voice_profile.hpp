#pragma once
// VoiceProfile: a target voice loaded into memory, shared by the back-end's profile cache and by
// every conversion that uses it. Immutable once built.

#include <cstdint>
#include <memory>

#include "audio/vc/retrieval_index.hpp"
#include "audio/vc/rvc_version.hpp"
#include "audio/vc/vc_torch_api.hpp"

namespace vornek::audio::vc {

struct VoiceProfile {
  std::shared_ptr<const NsfHifiGanGenerator> generator;
  RetrievalIndex index;
  std::uint32_t speaker_id = 0;
  std::uint32_t sample_rate_hz = 0;  //!< the rate of every converted sample of this voice
  RvcVersion rvc_version = RvcVersion::V2;
};

}  // namespace vornek::audio::vc
