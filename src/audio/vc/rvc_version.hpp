#pragma once
// RvcVersion: the generation of a voice model, which selects the content-feature model.

#include <cstdint>
#include <string_view>

namespace vornek::audio::vc {

enum class RvcVersion : std::uint8_t { V1, V2 };

//! V1 for "1" or "v1" in any case, V2 for every other text: V2 is the generation of current
//! models, so an unknown or missing version falls back to it. White space is the caller's.
RvcVersion rvc_version_from_text(std::string_view text);

}  // namespace vornek::audio::vc
