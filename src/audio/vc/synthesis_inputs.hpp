#pragma once
// The generator's inputs on one frame grid. Content comes every 20 ms, pitch every 10 ms: each
// content frame is repeated onto the two pitch frames it covers, and the grid is as long as the
// shorter track.

#include <cstdint>
#include <expected>
#include <span>

#include "audio/vc/vc_error.hpp"
#include "audio/vc/vc_torch_api.hpp"

namespace vornek::audio::vc {

struct SynthesisInputs {
  HostTensor content;   //!< [1, C, n]
  HostIndices pitch;    //!< [1, n], coarse bins
  HostTensor pitch_hz;  //!< [1, n]
  HostIndices speaker;  //!< [1]
};

//! From the blended content [1, T, C], the f0 track and its coarse bins (one per f0 value).
//! Failure: content of another rank (a tensor-library error), or no frame to synthesise.
std::expected<SynthesisInputs, VcError> synthesis_inputs(const HostTensor& blended,
                                                         std::span<const float> f0,
                                                         std::span<const std::uint32_t> coarse,
                                                         std::uint32_t speaker_id);

}  // namespace vornek::audio::vc
