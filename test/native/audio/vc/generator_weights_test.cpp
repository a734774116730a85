/*
 * Checks how checkpoint tensor names become generator names, and how a weight load fails when
 * libtorch cannot be had. The name table covers stripped prefixes, near misses that must be
 * dropped, and odd bytes; the load test looks only at the error's kind and text.
 */
#include "audio/vc/generator_weights.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vornek::audio::vc::testing {
namespace {

struct RemapCase {
  std::string_view checkpoint;
  std::optional<std::string_view> generator;  // none: dropped
};

// An empty name and a dropped one are different results: "dec." maps to "", while "dec" maps to
// nothing. The last row gives its lengths explicitly because a view built from a plain literal
// would end at the zero byte.
const RemapCase kRemapCases[] = {
    {"dec.ups.0.weight", "ups.0.weight"},
    {"dec.", ""},
    {"dec.dec.x", "dec.x"},
    {"enc_p.emb_pitch.weight", "emb_pitch.weight"},
    {"enc_p.emb_pitch.bias", "emb_pitch.bias"},
    {"enc_p.emb_g.weight", "emb_g.weight"},
    {"enc_p.emb_g.bias", "emb_g.bias"},
    {"enc_p.emb_g.weight2", std::nullopt},
    {"enc_p.emb_g.weigh", std::nullopt},
    {"enc_p.emb_phone.weight", std::nullopt},
    {"enc_p.", std::nullopt},
    {"emb_g.weight", std::nullopt},
    {"Dec.ups.0.weight", std::nullopt},
    {"dec", std::nullopt},
    {" dec.ups.0.weight", std::nullopt},
    {"flow.flows.0.enc.in_layers.0.weight", std::nullopt},
    {"", std::nullopt},
    {std::string_view("dec.\0x", 6), std::string_view("\0x", 2)},
};

TEST(VcGeneratorWeights, RemapsOnExactBytes) {
  for (const RemapCase& row : kRemapCases) {
    SCOPED_TRACE(std::string(row.checkpoint));
    const std::optional<std::string> mapped = remap_generator_tensor_name(row.checkpoint);
    EXPECT_EQ(mapped, row.generator);
  }
}

// This binary has no libtorch library beside it: the load stops before reading the file.
TEST(VcGeneratorWeights, WithoutTheLibraryTheLoadFailsAsAModelLoad) {
  auto loaded = load_generator_weights("/nonexistent/model.pth", 0, VoiceMeta{});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), VcError::Kind::ModelLoad);
  EXPECT_TRUE(loaded.error().text().starts_with("libtorch: ")) << loaded.error().text();
  // The error speaks of the library alone and must not mention the model's path.
  EXPECT_EQ(loaded.error().text().find("/nonexistent"), std::string::npos);
}

}  // namespace
}  // namespace vornek::audio::vc::testing
