#pragma once
// VoiceMeta: the optional "meta.toml" beside a voice's weights. It is read line by line with a
// deliberately small grammar (`key = value`, "#" comments, quotes stripped): users write it by
// hand, and the three keys it may set do not justify a full TOML parser.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vornek::audio::vc {

//! What a voice's "meta.toml" may set; every field starts at its default.
struct VoiceMeta {
  //! The content-model generation as written ("v1", "1", "v2", ...); read by the caller.
  std::string rvc_version = "v2";
  //! The speaker index handed to the generator.
  std::uint32_t speaker_id = 0;
  //! The generator's output sample rate in Hz; never 0.
  std::uint32_t sample_rate_hz = 40000;
};

//! Reads the text of a "meta.toml". Unknown keys and lines without "=" are ignored, a later line
//! overrides an earlier one. The first bad value ends the reading with one of the fixed texts
//! "sample_rate_hz must be u32", "sample_rate_hz must be > 0" or "speaker_id must be u32".
std::expected<VoiceMeta, std::string> parse_voice_meta(std::string_view text);

}  // namespace vornek::audio::vc
