/*
 * Checks the sizes, the tensor list and the refusals of the MusicGen configuration code without
 * loading a model. A table of presets drives the first two tests, which compare each configuration
 * with hand-written numbers and then the list from musicgen_tensors with expected names, shapes
 * and positions. The other two start from a config that is accepted and change a field or two, to
 * see the list or the error follow. What ties them together is that check_musicgen_config decides
 * whether a config is usable, and musicgen_tensors gives an empty list for one it refuses.
 */
#include "audio/music/musicgen_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "musicgen_fixture.hpp"

namespace {

using vornek::audio::music::check_musicgen_config;
using vornek::audio::music::musicgen_tensors;
using vornek::audio::music::MusicGenConfig;
using vornek::audio::music::MusicGenVariant;
using vornek::tensor::TensorSpec;
using Shape = std::vector<std::int64_t>;

// Pairs a built configuration with the values expected of it, written out as literals so that the
// comparison does not depend on the code under test. The remaining expected sizes are the same for
// all four presets and stand in the tests themselves.
struct Preset {
  const char* name;
  MusicGenConfig config;
  std::int64_t hidden, heads, ffn, layers;
  std::uint32_t rate;
  std::int64_t hop;
};

// A new row has to keep hidden / heads at 64 (1536 / 24, for example) and rate / hop at 50 (16000
// / 320), since the first test asserts both for each row.
const Preset k_presets[] = {
    {"small", MusicGenConfig::musicgen(MusicGenVariant::Small), 1024, 16, 4096, 24, 32000, 640},
    {"medium", MusicGenConfig::musicgen(MusicGenVariant::Medium), 1536, 24, 6144, 48, 32000, 640},
    {"large", MusicGenConfig::musicgen(MusicGenVariant::Large), 2048, 32, 8192, 48, 32000, 640},
    {"audiogen", MusicGenConfig::audiogen(), 1536, 24, 6144, 48, 16000, 320},
};

// Indexes a tensor list by name, which loses the load order; order checks need the list itself.
// emplace keeps the first shape if a name comes twice, so duplicates do not show here and are
// caught by the set in the tensor list test.
std::map<std::string, Shape> shapes_of(const std::vector<TensorSpec>& list) {
  std::map<std::string, Shape> shapes;
  for (const TensorSpec& t : list) shapes.emplace(t.name, t.shape);
  return shapes;
}

TEST(MusicGenConfig, PresetsHoldThePublishedSizes) {
  for (const Preset& p : k_presets) {
    SCOPED_TRACE(p.name);
    const MusicGenConfig& c = p.config;
    EXPECT_EQ(c.decoder.hidden_size, p.hidden);
    EXPECT_EQ(c.decoder.num_attention_heads, p.heads);
    EXPECT_EQ(c.decoder.ffn_dim, p.ffn);
    EXPECT_EQ(c.decoder.num_hidden_layers, p.layers);
    // Integer division would hide a remainder, but hidden_size and the head count are already
    // compared exactly above.
    EXPECT_EQ(c.decoder.hidden_size / c.decoder.num_attention_heads, 64);
    EXPECT_EQ(c.decoder.vocab_size, 2048);
    EXPECT_EQ(c.decoder.max_position_embeddings, 2048);
    EXPECT_EQ(c.decoder.num_codebooks, 4);
    // The start token equals vocab_size, one past the last real code, 2047. That is why the
    // embedding tables checked below have 2049 rows while the output heads have only 2048.
    EXPECT_EQ(c.decoder.decoder_start_token_id, 2048);
    EXPECT_FALSE(c.decoder.scale_embedding);
    EXPECT_EQ(c.text_encoder.d_model, 768);
    EXPECT_EQ(c.text_encoder.num_layers, 12);
    EXPECT_EQ(c.text_encoder.vocab_size, 32128);
    EXPECT_EQ(c.audio_codec.sampling_rate, p.rate);
    EXPECT_EQ(c.audio_codec.hop_length(), p.hop);
    // 50 code frames a second at either rate.
    EXPECT_EQ(c.audio_codec.sampling_rate / c.audio_codec.hop_length(), 50);
    EXPECT_EQ(c.audio_codec.codebook_size, 2048);
    EXPECT_EQ(c.audio_codec.num_codebooks, 4);
    auto ok = check_musicgen_config(c);
    // gtest evaluates the streamed message only when the expectation fails, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
  }
}

// Counted by hand from the layouts: T5-base's 99 tensors; the codec's 50 in each stack (four
// levels of a residual block and a resampling convolution, three tensors a convolution, the
// 8 of the LSTM) and 4 codebooks; 16 a decoder layer, 4 embeddings, 2 for the final norm, 4
// heads and the projection's 2.
TEST(MusicGenConfig, PresetTensorListsHoldEveryLayerInLoadOrder) {
  for (const Preset& p : k_presets) {
    SCOPED_TRACE(p.name);
    const std::vector<TensorSpec> list = musicgen_tensors(p.config);
    // For 24 layers this is 215 + 16 * 24 = 599 tensors, and for 48 layers 215 + 768 = 983. Only
    // the decoder's depth varies between presets.
    EXPECT_EQ(list.size(), static_cast<std::size_t>(99 + 104 + 4 + 16 * p.layers + 2 + 4 + 2));
    std::set<std::string> names;
    // insert reports false in second for a name already seen, so a repeated tensor is named in the
    // failure.
    for (const TensorSpec& t : list) EXPECT_TRUE(names.insert(t.name).second) << t.name;

    const std::int64_t h = p.hidden;
    // Layers count from 0, so the last is 23 for 24 layers. Looking up the last one shows that the
    // list reaches the full depth.
    const std::string last = std::to_string(p.layers - 1);
    // A sample of shapes from each part, not the full list. Linear weights are {out, in}, so fc1
    // and fc2 mirror each other; plain convolutions are {out, in, kernel}. The LSTM's 4096 is four
    // gates of 1024. The kernel written as p.hop / 80 is 8 for a hop of 640 and 4 for 320, the one
    // codec shape here that differs between presets.
    const std::map<std::string, Shape> expected = {
        {"text_encoder.shared.weight", {32128, 768}},
        {"text_encoder.encoder.final_layer_norm.weight", {768}},
        {"audio_encoder.encoder.layers.0.conv.weight_v", {64, 1, 7}},
        {"audio_encoder.encoder.layers.1.block.1.conv.weight_v", {32, 64, 3}},
        {"audio_encoder.encoder.layers.3.conv.weight_v", {128, 64, p.hop / 80}},
        {"audio_encoder.encoder.layers.12.conv.weight_g", {1024, 1, 1}},
        {"audio_encoder.encoder.layers.12.conv.weight_v", {1024, 512, 16}},
        {"audio_encoder.encoder.layers.13.lstm.weight_hh_l1", {4096, 1024}},
        {"audio_encoder.encoder.layers.15.conv.weight_v", {128, 1024, 7}},
        {"audio_encoder.decoder.layers.0.conv.weight_v", {1024, 128, 7}},
        {"audio_encoder.decoder.layers.1.lstm.weight_ih_l0", {4096, 1024}},
        {"audio_encoder.decoder.layers.1.lstm.bias_hh_l1", {4096}},
        // Transposed: the gain and the direction's first axis are the input channels.
        {"audio_encoder.decoder.layers.3.conv.weight_g", {1024, 1, 1}},
        {"audio_encoder.decoder.layers.3.conv.weight_v", {1024, 512, 16}},
        {"audio_encoder.decoder.layers.3.conv.bias", {512}},
        {"audio_encoder.decoder.layers.4.block.1.conv.weight_v", {256, 512, 3}},
        {"audio_encoder.decoder.layers.4.block.3.conv.weight_v", {512, 256, 1}},
        {"audio_encoder.decoder.layers.12.conv.weight_v", {128, 64, p.hop / 80}},
        {"audio_encoder.decoder.layers.13.block.1.conv.weight_v", {32, 64, 3}},
        {"audio_encoder.decoder.layers.15.conv.weight_v", {1, 64, 7}},
        {"audio_encoder.decoder.layers.15.conv.bias", {1}},
        {"audio_encoder.quantizer.layers.3.codebook.embed", {2048, 128}},
        {"decoder.model.decoder.embed_tokens.3.weight", {2049, h}},
        {"decoder.model.decoder.layers." + last + ".encoder_attn.q_proj.weight", {h, h}},
        {"decoder.model.decoder.layers." + last + ".fc1.weight", {p.ffn, h}},
        {"decoder.model.decoder.layers." + last + ".fc2.weight", {h, p.ffn}},
        {"decoder.model.decoder.layers." + last + ".final_layer_norm.bias", {h}},
        {"decoder.model.decoder.layer_norm.weight", {h}},
        {"decoder.lm_heads.3.weight", {2048, h}},
        {"enc_to_dec_proj.weight", {h, 768}},
        {"enc_to_dec_proj.bias", {h}},
    };
    const auto shapes = shapes_of(list);
    for (const auto& [name, shape] : expected) {
      const auto found = shapes.find(name);
      // This must be an ASSERT, because the next line dereferences found and end() may not be
      // dereferenced.
      ASSERT_NE(found, shapes.end()) << name;
      EXPECT_EQ(found->second, shape) << name;
    }
    // Names just outside the layout: index 2 lies between the LSTM at 1 and the transposed
    // convolution at 3 and has no weights, and with four codebooks the last index is 3.
    for (const char* absent : {"audio_encoder.decoder.layers.2.conv.weight_g",
                               "audio_encoder.quantizer.layers.4.codebook.embed",
                               "decoder.model.decoder.embed_tokens.4.weight"}) {
      EXPECT_FALSE(shapes.contains(absent)) << absent;
    }

    // The load order: text encoder, codec, decoder, heads, projection; a layer in its own order.
    auto at = [&](const std::string& name) {
      // Gives the position of a name in the list. A missing name gives list.size(), which fails a
      // less-than check when it stands on the left.
      return std::find_if(list.begin(), list.end(),
                          [&](const TensorSpec& t) { return t.name == name; }) -
             list.begin();
    };
    EXPECT_EQ(list.front().name, "text_encoder.shared.weight");
    EXPECT_LT(at("text_encoder.encoder.final_layer_norm.weight"),
              at("audio_encoder.encoder.layers.0.conv.weight_g"));
    EXPECT_LT(at("audio_encoder.encoder.layers.15.conv.bias"),
              at("audio_encoder.decoder.layers.0.conv.weight_g"));
    // The codebooks come after both convolution stacks.
    EXPECT_LT(at("audio_encoder.decoder.layers.15.conv.bias"),
              at("audio_encoder.quantizer.layers.0.codebook.embed"));
    EXPECT_LT(at("audio_encoder.quantizer.layers.3.codebook.embed"),
              at("decoder.model.decoder.embed_tokens.0.weight"));
    const std::string layer = "decoder.model.decoder.layers.0.";
    // Thirteen of a layer's 16 tensors, in list order. The attention projections go k, v, q, out,
    // not the more familiar q, k, v.
    const char* layer_order[] = {"self_attn.k_proj.weight",
                                 "self_attn.v_proj.weight",
                                 "self_attn.q_proj.weight",
                                 "self_attn.out_proj.weight",
                                 "self_attn_layer_norm.weight",
                                 "self_attn_layer_norm.bias",
                                 "encoder_attn.k_proj.weight",
                                 "encoder_attn.out_proj.weight",
                                 "encoder_attn_layer_norm.bias",
                                 "fc1.weight",
                                 "fc2.weight",
                                 "final_layer_norm.weight",
                                 "final_layer_norm.bias"};
    // Compares neighbours, so i starts at 1; together the pairs fix the order of the whole chain.
    for (std::size_t i = 1; i < std::size(layer_order); ++i) {
      EXPECT_LT(at(layer + layer_order[i - 1]), at(layer + layer_order[i])) << layer_order[i];
    }
    EXPECT_LT(at("decoder.model.decoder.layer_norm.bias"), at("decoder.lm_heads.0.weight"));
    EXPECT_EQ(list[list.size() - 2].name, "enc_to_dec_proj.weight");
    EXPECT_EQ(list.back().name, "enc_to_dec_proj.bias");
  }
}

// The projection maps text states to the decoder's width, so it is needed only when d_model and
// hidden_size differ, as they do in the tiny config before the change.
TEST(MusicGenConfig, TheProjectionIsListedOnlyWhenTheWidthsDiffer) {
  MusicGenConfig c = vornek::audio::music::testing::tiny_musicgen_config();
  EXPECT_TRUE(shapes_of(musicgen_tensors(c)).contains("enc_to_dec_proj.weight"));
  c.text_encoder.d_model = c.decoder.hidden_size;
  const auto shapes = shapes_of(musicgen_tensors(c));
  EXPECT_FALSE(shapes.contains("enc_to_dec_proj.weight"));
  EXPECT_FALSE(shapes.contains("enc_to_dec_proj.bias"));
  // The text encoder's tables must follow the changed d_model: 64 rows, now 32 wide like the
  // decoder.
  EXPECT_EQ(shapes.at("text_encoder.shared.weight"), (Shape{64, 32}));
}

TEST(MusicGenConfig, RefusesConfigurationsTheModelCannotBeBuiltFrom) {
  // The lambdas capture nothing, so they convert to the plain function pointer in change. text is
  // only a part of the expected message.
  struct Case {
    const char* name;
    void (*change)(MusicGenConfig&);
    const char* text;
  };
  const Case cases[] = {
      {"no heads", [](MusicGenConfig& c) { c.decoder.num_attention_heads = 0; },
       "num_attention_heads must be > 0"},
      {"uneven heads", [](MusicGenConfig& c) { c.decoder.hidden_size = 1000; },
       "hidden_size 1000 does not split into 16 heads"},
      {"no codebooks",
       [](MusicGenConfig& c) {
         // Both counts go to zero so that the two sides still agree; otherwise the mismatch
         // between codec and decoder could be what gets reported.
         c.decoder.num_codebooks = 0;
         c.audio_codec.num_codebooks = 0;
       },
       "num_codebooks must be > 0"},
      {"vocabulary past 32 bits",
       [](MusicGenConfig& c) { c.decoder.vocab_size = std::numeric_limits<std::int64_t>::max(); },
       "vocab_size 9223372036854775807 does not fit the 32-bit codes"},
      {"start token past 32 bits",
       [](MusicGenConfig& c) { c.decoder.decoder_start_token_id = std::int64_t{1} << 32; },
       "decoder_start_token_id 4294967296 does not fit in 32 bits"},
      {"start token past the tables",
       [](MusicGenConfig& c) { c.decoder.decoder_start_token_id = 2049; },
       "decoder_start_token_id 2049 is past the 2049 rows"},
      {"codebooks disagree", [](MusicGenConfig& c) { c.audio_codec.num_codebooks = 3; },
       "EnCodec decodes 3 codebooks, the decoder predicts 4"},
      {"code width", [](MusicGenConfig& c) { c.audio_codec.codebook_dim = 64; },
       "codebook_dim 64 must equal hidden_size 128"},
      {"no ratios", [](MusicGenConfig& c) { c.audio_codec.upsampling_ratios.clear(); },
       "needs 1 to 30 upsampling ratios (got 0)"},
      {"zero ratio",
       [](MusicGenConfig& c) {
         c.audio_codec.upsampling_ratios = {8, 0};
       },
       "upsampling ratio 0 must be > 0"},
      {"hop past 31 bits",
       [](MusicGenConfig& c) {
         // Each ratio is valid alone, but 2^16 * 2^16 = 2^32 is past the limit, so the product has
         // to be checked as well as the factors.
         c.audio_codec.upsampling_ratios = {1 << 16, 1 << 16};
       },
       "multiply past 2^31"},
      {"dilations past 31 bits", [](MusicGenConfig& c) { c.audio_codec.num_residual_layers = 40; },
       "residual dilations grow past 2^31 samples over 40 residual layers"},
      {"nothing left after compress", [](MusicGenConfig& c) { c.audio_codec.num_filters = 1; },
       "num_filters 1 leaves no channel after compress 2"},
      {"no LSTM layer", [](MusicGenConfig& c) { c.audio_codec.num_lstm_layers = 0; },
       "num_lstm_layers must be > 0"},
      {"no text width", [](MusicGenConfig& c) { c.text_encoder.d_model = 0; },
       "T5 encoder d_model must be > 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh preset for each case keeps one change from leaking into the next. The numbers in the
    // expected texts, such as 16 heads and 2049 rows, come from the small preset.
    MusicGenConfig c = MusicGenConfig::musicgen(MusicGenVariant::Small);
    k.change(c);
    auto refused = check_musicgen_config(c);
    // Stops here if the config was accepted, since error() below needs a refused result.
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find(k.text), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(musicgen_tensors(c).empty());
  }
}

}  // namespace
