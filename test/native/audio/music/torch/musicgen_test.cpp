// The MusicGen model on its tiny checkpoint (musicgen_fixture.hpp), read as the back-end reads
// the published file: the position table and the causal mask on known values, the decoder's
// causality and its attention to the text, the table's growth, the load's refusals and the
// interface's checks of its inputs.

#include "audio/music/torch/musicgen.hpp"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../../temp_dir.hpp"
#include "../musicgen_fixture.hpp"
#include "audio/music/music_torch_api.hpp"
#include "audio/music/musicgen_generation.hpp"
#include "tensor/safetensors_file.hpp"
#include "tensor/torch/weight_map.hpp"
#include "tokenizer/tokenizer.hpp"

extern "C" const VornekTorchMusicEntry vornek_torch_music_entry;

namespace {

using vornek::audio::music::HostArray;
using vornek::audio::music::MusicGenConfig;
using vornek::audio::music::TorchMusicGen;
using vornek::audio::music::testing::tiny_audiogen_config;
using vornek::audio::music::testing::tiny_musicgen_config;
using vornek::audio::music::testing::write_musicgen_checkpoint;
using vornek::audio::music::torch_side::causal_mask;
using vornek::audio::music::torch_side::MusicGenAttention;
using vornek::audio::music::torch_side::MusicGenLm;
using vornek::audio::music::torch_side::sinusoidal_positions;
using vornek::tensor::torch_side::WeightMapImpl;
using vornek::tensor::torch_side::Weights;

constexpr float k_inf = std::numeric_limits<float>::infinity();

TEST(MusicGenPositions, TableHoldsTheCosinesThenTheSinesAndAZeroColumnForAnOddWidth) {
  const at::Tensor t = sinusoidal_positions(3, 1024, at::kCPU);
  ASSERT_EQ(t.sizes(), (at::IntArrayRef{3, 1024}));
  ASSERT_EQ(t.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::equal(t[0].narrow(0, 0, 512), at::ones({512})));
  EXPECT_TRUE(at::equal(t[0].narrow(0, 512, 512), at::zeros({512})));
  // The frequencies run from 1 down to 1/10000 over the 512 columns.
  const auto v = t.accessor<float, 2>();
  const double f256 = std::pow(10000.0, -256.0 / 511.0);
  EXPECT_FLOAT_EQ(v[1][0], std::cos(1.0f));
  EXPECT_FLOAT_EQ(v[1][512], std::sin(1.0f));
  EXPECT_FLOAT_EQ(v[2][0], std::cos(2.0f));
  EXPECT_NEAR(v[2][256], std::cos(2.0 * f256), 1e-6);
  EXPECT_NEAR(v[2][768], std::sin(2.0 * f256), 1e-6);
  EXPECT_NEAR(v[2][1023], std::sin(2.0e-4), 1e-7);

  struct Odd {
    std::int64_t width;
    std::vector<float> row1;
  };
  const Odd odd[] = {
      {5, {std::cos(1.0f), std::cos(1e-4f), std::sin(1.0f), std::sin(1e-4f), 0.0f}},
      // One frequency: 1, where the step's 0 / 0 would have given NaN.
      {3, {std::cos(1.0f), std::sin(1.0f), 0.0f}},
      {1, {0.0f}},
  };
  for (const Odd& o : odd) {
    SCOPED_TRACE(o.width);
    const at::Tensor u = sinusoidal_positions(2, o.width, at::kCPU);
    ASSERT_EQ(u.sizes(), (at::IntArrayRef{2, o.width}));
    EXPECT_EQ(u[0][o.width - 1].item<float>(), 0.0f);
    for (std::int64_t c = 0; c < o.width; ++c) {
      EXPECT_NEAR(u[1][c].item<float>(), o.row1[static_cast<std::size_t>(c)], 1e-6) << c;
    }
  }
}

TEST(MusicGenPositions, CausalMaskBlocksEverySourcePositionAfterTheTargetsOwn) {
  const at::Tensor square = causal_mask(3, 3, at::kCPU);
  EXPECT_TRUE(at::equal(
      square,
      at::tensor({0.0f, -k_inf, -k_inf, 0.0f, 0.0f, -k_inf, 0.0f, 0.0f, 0.0f}).reshape({3, 3})));
  // Two targets at the end of four sources.
  const at::Tensor wide = causal_mask(2, 4, at::kCPU);
  EXPECT_TRUE(at::equal(
      wide, at::tensor({0.0f, 0.0f, 0.0f, -k_inf, 0.0f, 0.0f, 0.0f, 0.0f}).reshape({2, 4})));
}

// The decoder written out in double from its definition: summed code embeddings plus the
// cosine-then-sine positions, pre-norm layers (norm epsilon 1e-5) of causal self-attention with
// queries scaled by 1/√head width, attention to the text, an erf GELU between fc1 and fc2, the
// final norm and one head per codebook. Heads are cut out column by column, so that a split of
// the width in another order, a missing scale, a mask on the wrong side, a norm after its block
// or a weight used the other way round each move the logits well past the tolerance.
namespace decoder_reference {

at::Tensor norm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  const at::Tensor centred = x - x.mean(-1, /*keepdim=*/true);
  const at::Tensor variance = (centred * centred).mean(-1, /*keepdim=*/true);
  return centred / at::sqrt(variance + 1e-5) * weight + bias;
}

at::Tensor attention(const at::Tensor& x, const at::Tensor& y, bool causal, std::int64_t heads,
                     const std::map<std::string, at::Tensor>& w, const std::string& scope) {
  const at::Tensor q = at::matmul(x, w.at(scope + "q_proj.weight").t());
  const at::Tensor k = at::matmul(y, w.at(scope + "k_proj.weight").t());
  const at::Tensor v = at::matmul(y, w.at(scope + "v_proj.weight").t());
  const std::int64_t width = q.size(-1) / heads;
  std::vector<at::Tensor> outs;
  for (std::int64_t h = 0; h < heads; ++h) {
    at::Tensor scores =
        at::matmul(q.narrow(-1, h * width, width), k.narrow(-1, h * width, width).t()) /
        std::sqrt(static_cast<double>(width));
    if (causal) {
      for (std::int64_t r = 0; r < scores.size(0); ++r) {
        for (std::int64_t c = r + 1; c < scores.size(1); ++c) scores[r][c] = -1e300;
      }
    }
    const at::Tensor e = at::exp(scores - std::get<0>(scores.max(-1, /*keepdim=*/true)));
    outs.push_back(at::matmul(e / e.sum(-1, /*keepdim=*/true), v.narrow(-1, h * width, width)));
  }
  return at::matmul(at::cat(outs, -1), w.at(scope + "out_proj.weight").t());
}

// (rows, width) for an even width: cos(p · 10000^(−i / (width/2 − 1))) then the sines.
at::Tensor positions(std::int64_t rows, std::int64_t width) {
  const std::int64_t half = width / 2;
  at::Tensor table = at::zeros({rows, width}, at::kDouble);
  for (std::int64_t p = 0; p < rows; ++p) {
    for (std::int64_t i = 0; i < half; ++i) {
      const double angle = double(p) * std::pow(10000.0, -double(i) / double(half - 1));
      table[p][i] = std::cos(angle);
      table[p][half + i] = std::sin(angle);
    }
  }
  return table;
}

// ids (K, T), text (S, H) → K logits (T, vocab), all in double.
std::vector<at::Tensor> logits(const at::Tensor& ids, const at::Tensor& text,
                               const vornek::audio::music::MusicGenDecoderConfig& c,
                               const std::map<std::string, at::Tensor>& w) {
  const std::string d = "decoder.model.decoder.";
  const std::int64_t t = ids.size(1);
  at::Tensor x = positions(t, c.hidden_size);
  for (std::int64_t p = 0; p < t; ++p) {
    for (std::int64_t k = 0; k < c.num_codebooks; ++k) {
      x[p] += w.at(fmt::format("{}embed_tokens.{}.weight", d, k))[ids[k][p].item<std::int64_t>()];
    }
  }
  for (std::int64_t l = 0; l < c.num_hidden_layers; ++l) {
    const std::string layer = fmt::format("{}layers.{}.", d, l);
    auto normed = [&](const std::string& name) {
      return norm(x, w.at(layer + name + ".weight"), w.at(layer + name + ".bias"));
    };
    at::Tensor h = normed("self_attn_layer_norm");
    x = x + attention(h, h, true, c.num_attention_heads, w, layer + "self_attn.");
    x = x + attention(normed("encoder_attn_layer_norm"), text, false, c.num_attention_heads, w,
                      layer + "encoder_attn.");
    const at::Tensor inner = at::matmul(normed("final_layer_norm"), w.at(layer + "fc1.weight").t());
    const at::Tensor gelu = 0.5 * inner * (1.0 + at::erf(inner / std::sqrt(2.0)));
    x = x + at::matmul(gelu, w.at(layer + "fc2.weight").t());
  }
  x = norm(x, w.at(d + "layer_norm.weight"), w.at(d + "layer_norm.bias"));
  std::vector<at::Tensor> out;
  for (std::int64_t k = 0; k < c.num_codebooks; ++k) {
    out.push_back(at::matmul(x, w.at(fmt::format("decoder.lm_heads.{}.weight", k)).t()));
  }
  return out;
}

}  // namespace decoder_reference

TEST(MusicGenDecoder, MatchesTheLayersWrittenOutInDouble) {
  struct Case {
    const char* name;
    std::int64_t layers;
    //! The first codebook's embeddings cancel the positions but for a spread of about 3e-3, so
    //! that the final norm's epsilon is of the size of its input's variance.
    bool barely_varying;
    double tolerance;
  };
  const Case cases[] = {{"two layers", 2, false, 1e-5}, {"barely varying", 0, true, 1e-3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c10::InferenceMode inference;
    MusicGenConfig config = tiny_musicgen_config();
    vornek::audio::music::MusicGenDecoderConfig& c = config.decoder;
    c.hidden_size = 8;
    c.num_attention_heads = 2;
    c.ffn_dim = 12;
    c.num_hidden_layers = k.layers;
    c.vocab_size = 6;
    c.decoder_start_token_id = 6;
    c.num_codebooks = 2;
    config.audio_codec.num_codebooks = 2;
    const std::int64_t steps = 5;
    at::Generator gen = at::detail::createCPUGenerator(11);
    at::Tensor ids = at::randint(0, 7, {1, 2, steps}, gen, at::kLong);
    if (k.barely_varying) {
      ids[0][0].copy_(at::arange(steps, at::kLong));
      ids[0][1].fill_(6);
    }
    WeightMapImpl map(at::kFloat);
    std::map<std::string, at::Tensor> weights;
    for (const auto& t : vornek::audio::music::musicgen_tensors(config)) {
      if (!t.name.starts_with("decoder.")) continue;
      at::Tensor value = at::randn(t.shape, gen, at::kFloat) * 0.5;
      if (t.name.ends_with("layer_norm.weight")) value = value * 0.2 + 1.0;
      // Pre-activations of a few units, where the erf and tanh forms of GELU part.
      if (t.name.ends_with("fc1.weight")) value = value * 4.0;
      if (k.barely_varying && t.name.ends_with("embed_tokens.0.weight")) {
        const at::Tensor rows = value.narrow(0, 0, steps);
        rows.copy_(rows * 6e-3 - decoder_reference::positions(steps, c.hidden_size));
      }
      if (k.barely_varying && t.name.ends_with("embed_tokens.1.weight")) value[6].zero_();
      map.insert_tensor(t.name, value);
      weights.emplace(t.name, value.to(at::kDouble));
    }
    auto lm = MusicGenLm::load(Weights(map, "decoder"), c);
    ASSERT_TRUE(lm) << lm.error().message();

    const at::Tensor text = at::randn({1, 3, 8}, gen, at::kFloat);
    const auto got = lm->forward(ids, text);
    ASSERT_TRUE(got) << got.error().message();
    const auto want = decoder_reference::logits(ids[0], text[0].to(at::kDouble), c, weights);
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t b = 0; b < want.size(); ++b) {
      SCOPED_TRACE(b);
      ASSERT_EQ((*got)[b].sizes(), (at::IntArrayRef{1, steps, 6}));
      const double error = ((*got)[b][0].to(at::kDouble) - want[b]).abs().max().item<double>();
      EXPECT_LT(error, k.tolerance) << "largest logit " << want[b].abs().max().item<double>();
    }
  }
}

at::Tensor random_ids(std::int64_t k, std::int64_t steps, std::uint64_t seed) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  return at::randint(0, 2049, {1, k, steps}, gen, at::kLong);
}

at::Tensor random_states(std::int64_t s, std::int64_t width, std::uint64_t seed) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  return at::randn({1, s, width}, gen);
}

HostArray host_of(const at::Tensor& t) {
  const at::Tensor c = t.to(at::kFloat).contiguous();
  return {c.sizes().vec(), {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()}};
}

std::vector<std::uint32_t> codes_of(const at::Tensor& ids) {
  const at::Tensor c = ids.to(at::kInt).contiguous();
  const auto* p = c.data_ptr<std::int32_t>();
  return {p, p + c.numel()};
}

class MusicGenModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vornek::testing::TempDir("vornek-musicgen");
    auto written = write_musicgen_checkpoint(musicgen_file(), tiny_musicgen_config(), 3);
    ASSERT_TRUE(written) << written.error().message();
    written = write_musicgen_checkpoint(audiogen_file(), tiny_audiogen_config(), 4);
    ASSERT_TRUE(written) << written.error().message();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path musicgen_file() { return dir_->file("musicgen.safetensors"); }
  static std::filesystem::path audiogen_file() { return dir_->file("audiogen.safetensors"); }

  // The file's tensors under their own names, as the back-end reads them, but those omitted.
  static std::unique_ptr<WeightMapImpl> read_map(const std::filesystem::path& file,
                                                 const std::set<std::string>& omitted = {}) {
    auto map = std::make_unique<WeightMapImpl>(at::kFloat);
    auto opened = vornek::tensor::SafetensorsFile::open(file);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return map;
    for (const auto& entry : opened->tensors()) {
      if (omitted.contains(entry.name)) continue;
      auto inserted = map->insert(entry.name, {entry.dtype, entry.shape, opened->bytes(entry)});
      EXPECT_TRUE(inserted) << inserted.error().message();
    }
    return map;
  }

  static std::expected<std::unique_ptr<TorchMusicGen>, vornek::tensor::TensorError> build(
      const MusicGenConfig& config, const WeightMapImpl& map) {
    return vornek_torch_music_entry.open()->build_musicgen(config, map, "");
  }

  static std::unique_ptr<TorchMusicGen> built(const MusicGenConfig& config,
                                              const WeightMapImpl& map) {
    auto model = build(config, map);
    EXPECT_TRUE(model) << model.error().message();
    return model ? std::move(*model) : nullptr;
  }

  static MusicGenLm decoder_of(const MusicGenConfig& config, const WeightMapImpl& map) {
    auto lm = MusicGenLm::load(Weights(map, "decoder"), config.decoder);
    if (!lm) throw std::runtime_error(lm.error().message());
    return std::move(*lm);
  }

  static vornek::testing::TempDir* dir_;
};

vornek::testing::TempDir* MusicGenModel::dir_ = nullptr;

TEST_F(MusicGenModel, DecoderSeesNoLaterCodeAndAttendsToTheText) {
  c10::InferenceMode inference;
  const MusicGenConfig config = tiny_musicgen_config();
  const auto map = read_map(musicgen_file());
  MusicGenLm lm = decoder_of(config, *map);
  const at::Tensor ids = random_ids(4, 5, 1);
  const at::Tensor states = random_states(3, 32, 2);
  const auto base = lm.forward(ids, states);
  ASSERT_TRUE(base) << base.error().message();
  ASSERT_EQ(base->size(), 4u);
  for (const at::Tensor& l : *base) {
    ASSERT_EQ(l.sizes(), (at::IntArrayRef{1, 5, 2048}));
    ASSERT_TRUE(at::isfinite(l).all().item<bool>());
  }

  // Other codes at the last step change that step's logits only.
  at::Tensor later = ids.clone();
  later.select(2, 4).fill_(7);
  const auto changed = lm.forward(later, states);
  ASSERT_TRUE(changed) << changed.error().message();
  // Other text changes every step's.
  const auto other_text = lm.forward(ids, random_states(3, 32, 3));
  ASSERT_TRUE(other_text) << other_text.error().message();
  const auto last = lm.last_logits(ids, states);
  ASSERT_TRUE(last) << last.error().message();
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const at::Tensor& b = (*base)[k];
    EXPECT_TRUE(at::allclose(b.narrow(1, 0, 4), (*changed)[k].narrow(1, 0, 4), 0, 1e-5));
    EXPECT_FALSE(at::allclose(b.select(1, 4), (*changed)[k].select(1, 4), 0, 1e-3));
    EXPECT_FALSE(at::allclose(b.select(1, 0), (*other_text)[k].select(1, 0), 0, 1e-3));
    // The heads at the last position alone give the same values.
    EXPECT_TRUE(at::allclose((*last)[k], b.select(1, 4), 0, 1e-5));
  }
}

TEST_F(MusicGenModel, PositionTableGrowsToTwiceItsRowsOrTheSequenceAndStaysGrown) {
  MusicGenConfig config = tiny_musicgen_config();
  config.decoder.max_position_embeddings = 4;
  const auto map = read_map(musicgen_file());
  const auto model = built(config, *map);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->position_rows(), 4u);
  const HostArray states = host_of(random_states(2, 32, 5));
  struct Step {
    std::size_t steps, rows;
  };
  const Step steps[] = {{3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {40, 40}, {2, 40}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.steps);
    const auto ids = codes_of(random_ids(4, static_cast<std::int64_t>(s.steps), 6));
    auto logits = model->last_logits(ids, s.steps, states);
    ASSERT_TRUE(logits) << logits.error().message();
    EXPECT_EQ(model->position_rows(), s.rows);
  }

  // The grown table is the one a larger model starts with.
  config.decoder.max_position_embeddings = 64;
  const auto fresh = built(config, *map);
  ASSERT_NE(fresh, nullptr);
  const auto ids = codes_of(random_ids(4, 12, 7));
  auto grown_logits = model->last_logits(ids, 12, states);
  auto fresh_logits = fresh->last_logits(ids, 12, states);
  ASSERT_TRUE(grown_logits && fresh_logits);
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_EQ((*grown_logits)[k].size(), 2048u);
    for (std::size_t v = 0; v < 2048; ++v) {
      ASSERT_FLOAT_EQ((*grown_logits)[k][v], (*fresh_logits)[k][v]) << k << ", " << v;
    }
  }
}

TEST_F(MusicGenModel, RunsEachPartOnTheTinyCheckpoint) {
  const auto map = read_map(musicgen_file());
  const auto model = built(tiny_musicgen_config(), *map);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->position_rows(), 2048u);

  auto text = model->encode_text(std::vector<std::uint32_t>{5, 9, 1});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->shape, (std::vector<std::int64_t>{1, 3, 32}));
  for (const float v : text->values) ASSERT_TRUE(std::isfinite(v));

  std::vector<std::uint32_t> ids(4 * 3, 2048);
  ids[1] = 17;
  auto logits = model->last_logits(ids, 3, *text);
  ASSERT_TRUE(logits) << logits.error().message();
  ASSERT_EQ(logits->size(), 4u);
  for (const auto& l : *logits) {
    ASSERT_EQ(l.size(), 2048u);
    for (const float v : l) ASSERT_TRUE(std::isfinite(v));
  }

  struct Codec {
    const char* name;
    MusicGenConfig config;
    std::filesystem::path file;
    std::size_t hop;
  };
  const Codec codecs[] = {{"musicgen", tiny_musicgen_config(), musicgen_file(), 640},
                          {"audiogen", tiny_audiogen_config(), audiogen_file(), 320}};
  for (const Codec& c : codecs) {
    SCOPED_TRACE(c.name);
    const auto codec_map = read_map(c.file);
    const auto codec_model = built(c.config, *codec_map);
    ASSERT_NE(codec_model, nullptr);
    const std::size_t frames = 3;
    const auto codes =
        codes_of(at::randint(0, 2048, {1, 4, 3}, at::detail::createCPUGenerator(8), at::kLong));
    auto audio = codec_model->decode_codes(codes, frames);
    ASSERT_TRUE(audio) << audio.error().message();
    ASSERT_EQ(audio->size(), frames * c.hop);
    float lowest = audio->front(), highest = audio->front();
    for (const float v : *audio) {
      ASSERT_TRUE(std::isfinite(v));
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
    // A waveform of a moderate size that moves.
    EXPECT_LT(std::max(-lowest, highest), 10.0f);
    EXPECT_GT(highest - lowest, 1e-3f);
    auto again = codec_model->decode_codes(codes, frames);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *audio);
    auto none = codec_model->decode_codes({}, 0);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
  }
}

// The whole generation on the real model: the delay pattern, guidance and sampling over the
// decoder's logits, then the codec. Seeded once per call, so a second call gives the same clip.
TEST_F(MusicGenModel, GeneratesTheSameClipOfTheRequestedLengthTwice) {
  auto tokenizer = vornek::tokenizer::Tokenizer::from_file(std::string(VORNEK_MUSIC_FIXTURES) +
                                                           "/t5_tokenizer.json");
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  struct Shape {
    const char* name;
    MusicGenConfig config;
    std::filesystem::path file;
    std::size_t samples;  // 0.1 s: 5 frames
  };
  const Shape shapes[] = {{"musicgen", tiny_musicgen_config(), musicgen_file(), 5 * 640},
                          {"audiogen", tiny_audiogen_config(), audiogen_file(), 5 * 320}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const auto map = read_map(s.file);
    const auto model = built(s.config, *map);
    ASSERT_NE(model, nullptr);
    auto first =
        vornek::audio::music::generate_samples(*tokenizer, *model, s.config, "a drum loop", 0.1f);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), s.samples);
    for (const float v : *first) ASSERT_TRUE(std::isfinite(v));
    auto second =
        vornek::audio::music::generate_samples(*tokenizer, *model, s.config, "a drum loop", 0.1f);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, *first);
  }
}

// The generation as it ran before the decoder kept keys and values: at every step two passes
// over the whole sequence so far, one per half of the guidance, each attending to its own text.
std::expected<vornek::audio::music::GeneratedCodes, vornek::tensor::TensorError>
full_recompute_codes(TorchMusicGen& model, const MusicGenConfig& config,
                     std::span<const std::uint32_t> prompt, std::size_t steps,
                     vornek::audio::music::TokenSampler& sampler) {
  namespace m = vornek::audio::music;
  const auto start = static_cast<std::uint32_t>(config.decoder.decoder_start_token_id);
  const std::uint32_t pad[] = {static_cast<std::uint32_t>(config.text_encoder.pad_token_id)};
  auto conditional = model.encode_text(prompt);
  if (!conditional) return std::unexpected(conditional.error());
  auto unconditional = model.encode_text(pad);
  if (!unconditional) return std::unexpected(unconditional.error());
  m::DelayedCodes lists = m::init_delayed_codes(4, start);
  for (std::size_t step = 0; step < steps; ++step) {
    const std::vector<std::uint32_t> input = m::delayed_decoder_input(lists, step, start);
    auto c = model.last_logits(input, step + 1, *conditional);
    if (!c) return std::unexpected(c.error());
    auto u = model.last_logits(input, step + 1, *unconditional);
    if (!u) return std::unexpected(u.error());
    const std::size_t active = std::min<std::size_t>(step + 1, 4);
    auto tokens = m::guided_sample(*c, *u, active, 3.0, start, sampler);
    if (!tokens) return std::unexpected(tokens.error());
    for (std::size_t k = 0; k < active; ++k) lists[k].push_back((*tokens)[k]);
  }
  return m::undelay_generated_codes(lists);
}

// A seeded sampler that keeps every guided logits vector it is given.
class KeepingSampler final : public vornek::audio::music::TokenSampler {
 public:
  explicit KeepingSampler(const vornek::audio::music::GenerationParams& p)
      : inner_({.temperature = p.temperature, .top_k = p.top_k, .top_p = p.top_p, .seed = p.seed}) {
  }
  std::expected<std::uint32_t, vornek::tensor::TensorError> choose(
      std::span<const float> logits) override {
    seen.emplace_back(logits.begin(), logits.end());
    return inner_.choose(logits);
  }
  std::vector<std::vector<float>> seen;

 private:
  vornek::audio::music::LogitsSampler inner_;
};

// The decoder fed one position a step against its key/value cache, both halves of the guidance
// in one batch, draws the codes of the full recompute. The logits agree within float rounding,
// not bit for bit: a batch of two rows, a single query row and the text padded to the prompt's
// length take other kernels and summation orders than the passes over the whole sequence one
// half at a time. At these widths (at most 64) the guided logits differ by about 1.5e-6 here;
// 1e-4 leaves room for other CPUs' kernels, while a fault moves them by far more (attending to
// the padded text without its mask: 0.4). The codes must then be the same: greedy, each draw's
// best logit stands more than twice the tolerance clear of the next (checked, so that this
// fixture cannot tie; its closest gap is about 1e-3); sampled, a draw could change only where the
// seeded uniform falls within about 1e-6 of a boundary of the cumulative weights.
TEST_F(MusicGenModel, CachedGuidanceDrawsTheCodesOfTheFullRecompute) {
  namespace m = vornek::audio::music;
  constexpr float tolerance = 1e-4f;
  m::GenerationParams sampled;
  m::GenerationParams greedy;
  greedy.temperature.reset();
  m::GenerationParams reseeded;
  reseeded.seed = 7;
  struct Case {
    const char* name;
    m::GenerationParams params;
    //! 2048 as published; a short table grows, and the cache's first storage with it, during
    //! the generation.
    std::int64_t position_rows;
  };
  const Case cases[] = {
      {"seeded sampling", sampled, 2048},
      {"greedy", greedy, 2048},
      {"past the first storage and table", reseeded, 8},
  };
  const std::uint32_t prompt[] = {5, 9, 12, 30, 1};
  const auto map = read_map(musicgen_file());
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    MusicGenConfig config = tiny_musicgen_config();
    config.decoder.max_position_embeddings = c.position_rows;
    const auto cached_model = built(config, *map);
    const auto full_model = built(config, *map);
    ASSERT_TRUE(cached_model && full_model);
    c.params.max_steps = 20 + 3;

    KeepingSampler cached_sampler(c.params);
    const auto cached = m::generate_codes(*cached_model, config, prompt, c.params.max_steps,
                                          c.params.guidance_scale, cached_sampler);
    ASSERT_TRUE(cached) << cached.error().message();
    KeepingSampler full_sampler(c.params);
    const auto full =
        full_recompute_codes(*full_model, config, prompt, c.params.max_steps, full_sampler);
    ASSERT_TRUE(full) << full.error().message();

    EXPECT_EQ(cached->codes, full->codes);
    EXPECT_EQ(cached->frames, 20u);
    EXPECT_EQ(cached_model->position_rows(), full_model->position_rows());
    ASSERT_EQ(cached_sampler.seen.size(), full_sampler.seen.size());
    float largest = 0;
    for (std::size_t d = 0; d < full_sampler.seen.size(); ++d) {
      const std::vector<float>& want = full_sampler.seen[d];
      const std::vector<float>& got = cached_sampler.seen[d];
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        largest = std::max(largest, std::abs(got[i] - want[i]));
      }
      if (!c.params.temperature) {
        std::vector<float> sorted = want;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        EXPECT_GT(sorted[0] - sorted[1], 2 * tolerance) << "draw " << d << " nearly ties";
      }
    }
    EXPECT_LT(largest, tolerance);
    // The draws are real: the codes vary and none is the start token.
    EXPECT_GT(std::set<std::uint32_t>(cached->codes.begin(), cached->codes.end()).size(), 10u);
    for (const std::uint32_t code : cached->codes) EXPECT_LT(code, 2048u);
  }
}

// A refused start or step feeds nothing: the next good step is still the first position, as a
// pass over that position alone gives it for each half.
TEST_F(MusicGenModel, GuidedStepsRefuseOtherShapesAndFeedNothingThen) {
  const auto map = read_map(musicgen_file());
  const auto model = built(tiny_musicgen_config(), *map);
  ASSERT_NE(model, nullptr);
  const HostArray conditional = host_of(random_states(3, 32, 10));
  const HostArray unconditional = host_of(random_states(1, 32, 11));
  const HostArray texts[][2] = {
      {host_of(random_states(3, 16, 10)), unconditional},
      {conditional, HostArray{{1, 0, 32}, {}}},
      {conditional, host_of(at::randn({2, 1, 32}))},
      {conditional, HostArray{{1, 2, 32}, {1.0f}}},
  };
  for (const auto& t : texts) EXPECT_FALSE(model->start_guided(t[0], t[1], 4));

  auto steps = model->start_guided(conditional, unconditional, 4);
  ASSERT_TRUE(steps) << steps.error().message();
  std::vector<std::uint32_t> past_tables{17, 2049, 3, 4};
  EXPECT_FALSE((*steps)->next(std::vector<std::uint32_t>{17, 2, 3}));
  EXPECT_FALSE((*steps)->next(past_tables));
  const std::vector<std::uint32_t> first{17, 2048, 2048, 2048};
  auto logits = (*steps)->next(first);
  ASSERT_TRUE(logits) << logits.error().message();
  const std::pair<const std::vector<std::vector<float>>*, const HostArray*> halves[] = {
      {&logits->conditional, &conditional}, {&logits->unconditional, &unconditional}};
  for (const auto& [got, text] : halves) {
    auto want = model->last_logits(first, 1, *text);
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_EQ(got->size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      ASSERT_EQ((*got)[k].size(), 2048u);
      for (std::size_t v = 0; v < 2048; ++v) ASSERT_NEAR((*got)[k][v], (*want)[k][v], 1e-5) << k;
    }
  }
}

// A text encoder as wide as the decoder needs no projection: the checkpoint holds none and the
// model hands the encoder's states on as they are.
TEST_F(MusicGenModel, TextStatesPassUnprojectedWhenTheWidthsAgree) {
  MusicGenConfig config = tiny_musicgen_config();
  config.text_encoder.d_model = config.decoder.hidden_size;
  const vornek::testing::TempDir dir("vornek-musicgen");
  const std::filesystem::path file = dir.file("same_width.safetensors");
  auto written = write_musicgen_checkpoint(file, config, 5);
  ASSERT_TRUE(written) << written.error().message();
  const auto map = read_map(file);
  ASSERT_FALSE(map->contains("enc_to_dec_proj.weight"));
  const auto model = built(config, *map);
  ASSERT_NE(model, nullptr);
  auto encoder = vornek_torch_music_entry.open()->build_text_encoder(config.text_encoder, *map, "");
  ASSERT_TRUE(encoder) << encoder.error().message();
  const std::vector<std::uint32_t> ids{5, 9, 1};
  auto states = model->encode_text(ids);
  ASSERT_TRUE(states) << states.error().message();
  auto own = (*encoder)->encode(ids);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(states->shape, (std::vector<std::int64_t>{1, 3, 32}));
  EXPECT_EQ(states->values, own->values);
  auto logits = model->last_logits(std::vector<std::uint32_t>(4, 2048), 1, *states);
  ASSERT_TRUE(logits) << logits.error().message();
}

TEST_F(MusicGenModel, LoadFailsNamingTheFirstMissingOrMisshapenTensor) {
  const MusicGenConfig config = tiny_musicgen_config();
  for (const std::string name : {
           "enc_to_dec_proj.weight",
           "enc_to_dec_proj.bias",
           "text_encoder.encoder.final_layer_norm.weight",
           "audio_encoder.encoder.layers.13.lstm.weight_ih_l0",
           "audio_encoder.decoder.layers.3.conv.weight_g",
           "audio_encoder.decoder.layers.1.lstm.bias_hh_l1",
           "audio_encoder.quantizer.layers.3.codebook.embed",
           "decoder.model.decoder.embed_tokens.2.weight",
           "decoder.model.decoder.layers.1.encoder_attn_layer_norm.bias",
           "decoder.model.decoder.layer_norm.weight",
           "decoder.lm_heads.3.weight",
       }) {
    SCOPED_TRACE(name);
    const auto map = read_map(musicgen_file(), {name});
    auto model = build(config, *map);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().message(), "cannot find tensor " + name);
  }

  auto map = read_map(musicgen_file());
  map->insert_tensor("decoder.lm_heads.0.weight", at::zeros({2048, 31}));
  auto misshapen = build(config, *map);
  ASSERT_FALSE(misshapen);
  EXPECT_EQ(misshapen.error().message(),
            "shape mismatch for decoder.lm_heads.0.weight: expected [2048, 32], got [2048, 31]");

  // Refused before any weight is read.
  MusicGenConfig no_heads = config;
  no_heads.decoder.num_attention_heads = 0;
  auto refused = build(no_heads, *read_map(musicgen_file()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("num_attention_heads must be > 0"), std::string::npos);
}

TEST_F(MusicGenModel, RefusesInputsOfAnotherShapeOrOutsideTheTables) {
  const auto map = read_map(musicgen_file());
  const MusicGenConfig config = tiny_musicgen_config();
  const auto model = built(config, *map);
  ASSERT_NE(model, nullptr);
  const HostArray states = host_of(random_states(2, 32, 9));
  const std::vector<std::uint32_t> ids(4 * 3, 2048);
  struct Logits {
    const char* name;
    std::vector<std::uint32_t> ids;
    std::size_t steps;
    HostArray states;
  };
  std::vector<std::uint32_t> past_tables = ids;
  past_tables[5] = 2049;
  const Logits logit_cases[] = {
      {"one id short", std::vector<std::uint32_t>(4 * 3 - 1, 2048), 3, states},
      {"no step", {}, 0, states},
      {"id past the tables", past_tables, 3, states},
      {"states of rank 2", ids, 3, HostArray{{2, 32}, states.values}},
      {"states of another width", ids, 3, host_of(random_states(4, 16, 9))},
      {"states of two batches", ids, 3, host_of(at::randn({2, 1, 32}))},
      {"states of no position", ids, 3, HostArray{{1, 0, 32}, {}}},
      {"states with too few values", ids, 3, HostArray{{1, 2, 32}, {1.0f}}},
  };
  for (const Logits& c : logit_cases) {
    SCOPED_TRACE(c.name);
    auto logits = model->last_logits(c.ids, c.steps, c.states);
    EXPECT_FALSE(logits);
  }

  std::vector<std::uint32_t> codes(4 * 2, 0);
  auto short_codes = model->decode_codes(codes, 3);
  EXPECT_FALSE(short_codes);
  codes[3] = 2048;
  auto past_codebook = model->decode_codes(codes, 2);
  ASSERT_FALSE(past_codebook);
  EXPECT_NE(past_codebook.error().message().find("2048"), std::string::npos);

  // The decoder's and the attention's own rank checks.
  c10::InferenceMode inference;
  MusicGenLm lm = decoder_of(config, *map);
  const at::Tensor st = random_states(2, 32, 9);
  auto flat = lm.forward(at::zeros({4, 3}, at::kLong), st);
  ASSERT_FALSE(flat);
  EXPECT_NE(flat.error().message().find("rank 3"), std::string::npos);
  auto three_books = lm.forward(at::zeros({1, 3, 3}, at::kLong), st);
  EXPECT_FALSE(three_books);
  MusicGenAttention attention{.k_proj = at::eye(32),
                              .v_proj = at::eye(32),
                              .q_proj = at::eye(32),
                              .out_proj = at::eye(32),
                              .heads = 4,
                              .head_width = 8,
                              .scaling = 1.0};
  EXPECT_FALSE(attention.forward(at::zeros({3, 32}), {}, {}));
  EXPECT_FALSE(attention.forward(at::zeros({1, 3, 32}), at::zeros({2, 32}), {}));
  EXPECT_TRUE(attention.forward(at::zeros({1, 3, 32}), at::zeros({1, 2, 32}), {}));
}

}  // namespace
