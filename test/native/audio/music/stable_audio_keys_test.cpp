/*
 * Checks how checkpoint tensor names are rewritten to the names the model uses, and what is logged
 * on the way. One table of names serves both the plain function and the stateful remapper, so the
 * two must agree. The remapper counts the names it passes through unchanged and puts that count
 * into its closing report, so the renames have to come before the report. A capture opened ahead
 * of the remapper collects the log lines for comparison.
 */
#include "audio/music/stable_audio_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../llm/event_capture.hpp"

namespace {

using vornek::audio::music::stable_audio_key;
using vornek::audio::music::StableAudioKeyRemap;

// A checkpoint name and the name it must become. Equal strings mark a name that no rule matches,
// and the logging test relies on that.
struct StableAudioKeyCase {
  const char* name;
  const char* renamed;
};

// Every rule, the names no rule matches, a bare prefix, and prefixes that appear elsewhere than
// at the start or in another case.
const StableAudioKeyCase k_stable_audio_key_cases[] = {
    {"pretransform.model.encoder.pre_conv.weight", "oobleck.encoder.pre_conv.weight"},
    {"pretransform.model.decoder.final_conv.bias", "oobleck.decoder.final_conv.bias"},
    {"pretransform.model.bottleneck.scale", "oobleck.bottleneck.scale"},
    {"model.diffusion_model.transformer.project_in.weight", "dit.transformer.project_in.weight"},
    {"conditioner.conditioners.prompt.model.shared.weight",
     "conditioner.text_encoder.shared.weight"},
    {"conditioner.conditioners.prompt.t5_proj.weight", "conditioner.t5_proj.weight"},
    {"model.diffusion_model.", "dit."},
    {"pretransform.model.encoder.", "oobleck.encoder."},
    {"conditioner.conditioners.seconds_total.embedder.weight",
     "conditioner.conditioners.seconds_total.embedder.weight"},
    {"model_ema.x", "model_ema.x"},
    {"x.pretransform.model.encoder.y", "x.pretransform.model.encoder.y"},
    {"model.diffusion_model", "model.diffusion_model"},
    {"Model.diffusion_model.x", "Model.diffusion_model.x"},
    {"conditioner.conditioners.prompt.other", "conditioner.conditioners.prompt.other"},
    {"", ""},
};

TEST(StableAudioKeys, RenamesByTheFirstMatchingPrefix) {
  for (const StableAudioKeyCase& c : k_stable_audio_key_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stable_audio_key(c.name), c.renamed);
  }
}

TEST(StableAudioKeys, CountsAndLogsThePassThroughs) {
  vornek::llm::testing::EventCapture capture("debug");
  // One remapper takes the whole table, so its count builds up over the cases.
  StableAudioKeyRemap remap;
  std::vector<std::string> expected_lines;
  std::uint32_t expected_unmapped = 0;
  for (const StableAudioKeyCase& c : k_stable_audio_key_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remap.rename(c.name), c.renamed);
    // An unchanged name must add one to the count and log one line that quotes the key, the empty
    // name included.
    if (std::string(c.name) == c.renamed) {
      ++expected_unmapped;
      expected_lines.push_back(
          "DEBUG vornek_audio_music::backends::stable_audio::weights stable-audio weight key did "
          "not match any remap rule; passing through key=\"" +
          std::string(c.name) + "\"");
    }
  }
  EXPECT_EQ(remap.unmapped(), expected_unmapped);
  // Guards the table itself: 7 of its 15 rows pass through. A new pass-through row changes this
  // number and the one in the report line below.
  EXPECT_EQ(expected_unmapped, 7u);
  // The total is whatever the caller hands over, not the number of renames: 12 is reported
  // although 15 names went through.
  remap.report_loaded(12);
  expected_lines.push_back(
      "DEBUG vornek_audio_music::backends::stable_audio::weights stable-audio weights loaded "
      "total=12 unmapped=7");
  EXPECT_EQ(capture.take(), expected_lines);
}

TEST(StableAudioKeys, AnEmptyCheckpointReportsZeros) {
  vornek::llm::testing::EventCapture capture("debug");
  StableAudioKeyRemap remap;
  remap.report_loaded(0);
  EXPECT_EQ(capture.take(),
            (std::vector<std::string>{"DEBUG vornek_audio_music::backends::stable_audio::weights "
                                      "stable-audio weights loaded total=0 unmapped=0"}));
}

// The filter affects only the log: the name still passes through and is still counted.
TEST(StableAudioKeys, TheDefaultFilterHidesTheEvents) {
  vornek::llm::testing::EventCapture capture("warn");
  StableAudioKeyRemap remap;
  EXPECT_EQ(remap.rename("model_ema.x"), "model_ema.x");
  remap.report_loaded(1);
  EXPECT_EQ(remap.unmapped(), 1u);
  EXPECT_TRUE(capture.take().empty());
}

}  // namespace
