#pragma once
// TargetVoice: one voice of the list that voice conversion offers.

#include <cstdint>
#include <optional>
#include <string>

namespace vornek::audio::vc {

struct TargetVoice {
  std::string id;                    //!< the name of the voice's directory
  std::optional<std::string> label;  //!< absent for voices found on disk
  std::uint32_t sample_rate_hz = 0;  //!< the rate of the converted audio
  bool operator==(const TargetVoice&) const = default;
};

}  // namespace vornek::audio::vc
