#pragma once
// TargetVoice: one entry of the voice list, as the voice directory's scan reports it.

#include <cstdint>
#include <optional>
#include <string>

namespace vornek::audio::vc {

struct TargetVoice {
  //! The name of the voice's directory.
  std::string id;
  //! A display name; the scan never fills it in.
  std::optional<std::string> label;
  //! The voice's output sample rate in Hz.
  std::uint32_t sample_rate_hz = 0;
};

}  // namespace vornek::audio::vc
