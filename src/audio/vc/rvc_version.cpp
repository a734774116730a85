/*
 * Maps version text to the enum by exact comparison, so "v1" with a trailing space gives V2.
 */
#include "audio/vc/rvc_version.hpp"

namespace vornek::audio::vc {

RvcVersion rvc_version_from_text(std::string_view text) {
  const bool v1 =
      text == "1" || (text.size() == 2 && (text[0] == 'v' || text[0] == 'V') && text[1] == '1');
  return v1 ? RvcVersion::V1 : RvcVersion::V2;
}

}  // namespace vornek::audio::vc
