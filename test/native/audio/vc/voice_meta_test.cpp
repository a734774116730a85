/*
 * Runs a table of short metadata texts through parse_voice_meta and compares either the error text
 * or the three parsed fields. The rows pin down a small line format that resembles TOML but is
 * looser: comments are cut before quotes are looked at, unknown lines are skipped and a repeated
 * key takes its last value. Each row stands alone, so rows can be added in any order.
 */
#include "audio/vc/voice_meta.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vornek::audio::vc::testing {
namespace {

struct MetaCase {
  std::string_view name;
  std::string_view text;
  // Empty when the text must parse; then the three fields below are the result.
  std::string_view error;
  // These match the parser's own defaults, so a row names only the fields its text changes.
  std::string_view rvc_version = "v2";
  std::uint32_t speaker_id = 0;
  std::uint32_t sample_rate_hz = 40000;
};

constexpr std::string_view kRateError = "sample_rate_hz must be u32";
constexpr std::string_view kRateZero = "sample_rate_hz must be > 0";
constexpr std::string_view kSpeakerError = "speaker_id must be u32";

// 4294967295 is the largest rate accepted and one more is refused. A minus sign is refused even in
// "-0". Quotes are stripped from both ends until none is left there, so the inner quote in v"1
// survives. In "v#1" the comment is cut first, leaving an opening quote and v. An empty
// rvc_version replaces the default, while an empty rate is an error.
const MetaCase kMetaCases[] = {
    {"empty text keeps the defaults", "", ""},
    {"quoted rate before a comment", "sample_rate_hz = \"48000\"   # studio take\n", "", "v2", 0,
     48000},
    {"leading plus", "sample_rate_hz=+32000", "", "v2", 0, 32000},
    {"largest 32-bit rate", "sample_rate_hz = 4294967295", "", "v2", 0, 4294967295u},
    {"negative rate", "sample_rate_hz = -1", kRateError},
    {"rate beyond 32 bits", "sample_rate_hz = 4294967296", kRateError},
    {"rate of many digits", "sample_rate_hz = 000000000000000000000099999999999999999999", kRateError},
    {"lone plus", "sample_rate_hz = +", kRateError},
    {"empty rate", "sample_rate_hz = ''", kRateError},
    {"blank inside the rate", "sample_rate_hz = 48 000", kRateError},
    {"blank inside the quotes", "sample_rate_hz = \" 48000\"", kRateError},
    {"zero rate", "sample_rate_hz = 0", kRateZero},
    {"capital version in single quotes kept as written", "rvc_version = 'V1'", "", "V1"},
    {"version with nothing after the equals sign", "rvc_version =", "", ""},
    {"every outer quote goes, inner ones stay", "rvc_version = \"'v\"1'\"", "", "v\"1"},
    {"comment cuts inside quotes too", "rvc_version = \"v#1\"", "", "v"},
    {"speaker line without equals sign", "speaker_id 3", ""},
    {"keys are case-sensitive", "Speaker_ID = 3\nSAMPLE_RATE_HZ = 1", ""},
    {"last line wins", "speaker_id = 3\nspeaker_id = 5\n", "", "v2", 5},
    {"section headers and unknown keys are ignored",
     "[voice]\nname = \"x\"\nspeaker_id = 2\n[more]\n", "", "v2", 2},
    {"carriage returns and Unicode blanks are trimmed",
     "\xC2\xA0speaker_id\t= 7\xE3\x80\x80\r\nrvc_version = v1\r\n", "", "v1", 7},
    {"speaker beyond 32 bits", "speaker_id = 99999999999", kSpeakerError},
    {"negative speaker", "speaker_id = -0", kSpeakerError},
    {"first error ends the reading", "speaker_id = x\nsample_rate_hz = -1\n", kSpeakerError},
    {"an error after good lines drops them", "sample_rate_hz = 16000\nspeaker_id = ?", kSpeakerError},
    {"all three keys", "rvc_version = \"v1\"\nspeaker_id = 4\nsample_rate_hz = 32000\n", "", "v1", 4,
     32000},
};

TEST(VoiceMeta, ParsesTheLineFormat) {
  for (const MetaCase& row : kMetaCases) {
    SCOPED_TRACE(row.name);
    const auto meta = parse_voice_meta(row.text);
    // Rows with an error stop here, since a failed parse has no fields to compare.
    if (!row.error.empty()) {
      ASSERT_FALSE(meta.has_value());
      EXPECT_EQ(meta.error(), row.error);
      continue;
    }
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_EQ(meta->rvc_version, row.rvc_version);
    EXPECT_EQ(meta->speaker_id, row.speaker_id);
    EXPECT_EQ(meta->sample_rate_hz, row.sample_rate_hz);
  }
}

}  // namespace
}  // namespace vornek::audio::vc::testing
