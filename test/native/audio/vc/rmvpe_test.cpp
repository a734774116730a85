// The pitch model on ONNX Runtime, over small graphs that answer constant logits: which input
// and output the model's names select, the track's length and padding, the decoding of logits
// into Hz and every failure's text.

#include "audio/vc/rmvpe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../../temp_dir.hpp"
#include "audio/vc/pitch.hpp"
#include "rmvpe_fixture.hpp"

namespace vornek::audio::vc::testing {
namespace rmvpe_test {
namespace {

namespace g = vornek::test::onnx_graph;

// "Kind: text", so that a wrong kind and a wrong text both show in one comparison.
std::string describe(const RmvpeError& error) {
  static constexpr const char* kKinds[] = {"Load", "Inference", "InvalidInput"};
  return std::string(kKinds[static_cast<int>(error.kind())]) + ": " + error.text();
}

class RmvpeModelTest : public ::testing::Test {
 protected:
  RmvpeModel load(const RmvpeFixtureGraph& graph = {}) {
    auto model = RmvpeModel::load(write_rmvpe_model(dir_.path() / "rmvpe.onnx", graph),
                                  kRmvpeVoicingThreshold);
    if (!model) ADD_FAILURE() << describe(model.error());
    return std::move(*model);
  }
  std::string load_failure(const RmvpeFixtureGraph& graph) {
    auto model = RmvpeModel::load(write_rmvpe_model(dir_.path() / "rmvpe.onnx", graph),
                                  kRmvpeVoicingThreshold);
    return model ? "loaded" : describe(model.error());
  }
  static std::string extract_failure(const RmvpeModel& model, std::size_t samples) {
    auto track = model.extract_f0(std::vector<float>(samples, 0.1f));
    return track ? "extracted" : describe(track.error());
  }

  vornek::testing::TempDir dir_{"vornek-rmvpe"};
};

// The highest rule's first match wins whatever its position; no match takes the first node.
// Every input but the waveform would get no tensor: such a model is refused before the run.
TEST_F(RmvpeModelTest, ResolvesTheWaveformInputByName) {
  struct Case {
    std::vector<std::string> inputs;
    std::size_t audio_input;
  };
  const Case cases[] = {
      {{"input"}, 0},      {{"signal"}, 0},          {{"waveform", "input"}, 1},
      {{"x", "audio"}, 1}, {{"pcm", "waveform"}, 1}, {{"x", "signal"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs.front() + ", " + c.inputs.back());
    const RmvpeModel model = load({.inputs = c.inputs});
    EXPECT_EQ(model.audio_input_index(), c.audio_input);
    EXPECT_EQ(extract_failure(model, 160),
              c.inputs.size() == 1 ? "extracted" : "Inference: rmvpe missing input slot");
  }
}

// Each output answers another bin, so the track shows which one was read.
TEST_F(RmvpeModelTest, ReadsTheLogitsOutputChosenByName) {
  struct Case {
    std::vector<std::string> outputs;
    std::size_t logits_output;
  };
  const Case cases[] = {
      {{"a", "b"}, 0},        {{"y", "logits"}, 1},        {{"y", "salience", "output"}, 2},
      {{"salience", "y"}, 0}, {{"probabilities", "y"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputs.front() + ", " + c.outputs.back());
    RmvpeFixtureGraph graph{.outputs = {}};
    for (std::uint32_t i = 0; i < c.outputs.size(); ++i) {
      const std::uint32_t bins[] = {100 + 10 * i};
      graph.outputs.push_back({c.outputs[i], dominant_logits(bins), {1, 1, 360}});
    }
    const RmvpeModel model = load(graph);
    EXPECT_EQ(model.logits_output_index(), c.logits_output);
    auto track = model.extract_f0(std::vector<float>(160, 0.0f));
    ASSERT_TRUE(track.has_value()) << describe(track.error());
    const auto bin = static_cast<std::uint32_t>(100 + 10 * c.logits_output);
    EXPECT_EQ(*track, std::vector<float>{pitch_bin_to_hz(bin)});
  }
}

// The default model answers ten frames: a shorter input's track is cut, a longer one's padded
// with unvoiced frames, always to one value per started 160 samples.
TEST_F(RmvpeModelTest, GivesOneValuePerStartedHopOfInput) {
  const RmvpeModel model = load();
  for (std::size_t samples : {1u, 160u, 161u, 1600u, 16000u}) {
    SCOPED_TRACE(samples);
    auto track = model.extract_f0(std::vector<float>(samples, 0.25f));
    ASSERT_TRUE(track.has_value()) << describe(track.error());
    const std::size_t expected = (samples + kRmvpeHop - 1) / kRmvpeHop;
    ASSERT_EQ(track->size(), expected);
    for (std::size_t k = 0; k < expected; ++k) {
      const float hz =
          k < kFixtureDominantBins.size() ? pitch_bin_to_hz(kFixtureDominantBins[k]) : 0.0f;
      EXPECT_EQ((*track)[k], hz) << "frame " << k;
    }
  }
}

// One model serves several threads at once, each with its own input length.
TEST_F(RmvpeModelTest, ExtractsFromSeveralThreadsAtOnce) {
  const RmvpeModel model = load();
  std::vector<std::vector<float>> tracks(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    threads.emplace_back([&model, &tracks, t] {
      for (int round = 0; round < 8; ++round) {
        auto track = model.extract_f0(std::vector<float>(800 * (t + 1), 0.5f));
        // A failed or differing round leaves the thread's track empty: the check below fails.
        if (!track || (round > 0 && *track != tracks[t])) {
          tracks[t].clear();
          return;
        }
        tracks[t] = std::move(*track);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    std::vector<float> expected(5 * (t + 1), 0.0f);
    for (std::size_t k = 0; k < expected.size() && k < kFixtureDominantBins.size(); ++k) {
      expected[k] = pitch_bin_to_hz(kFixtureDominantBins[k]);
    }
    EXPECT_EQ(tracks[t], expected) << "thread " << t;
  }
}

TEST_F(RmvpeModelTest, NamesEveryLoadFailure) {
  const auto missing = dir_.path() / "absent.onnx";
  auto absent = RmvpeModel::load(missing, kRmvpeVoicingThreshold);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), RmvpeError::Kind::Load);
  EXPECT_TRUE(absent.error().text().starts_with("open " + missing.string() + ": "))
      << absent.error().text();
  EXPECT_GT(absent.error().text().size(), ("open " + missing.string() + ": ").size());

  const auto garbage = dir_.path() / "garbage.onnx";
  std::ofstream(garbage) << "not a model";
  auto refused = RmvpeModel::load(garbage, kRmvpeVoicingThreshold);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("open " + garbage.string() + ": "));

  EXPECT_EQ(load_failure({.inputs = {}}), "Load: resolved audio input index 0 >= input count 0");
}

TEST_F(RmvpeModelTest, NamesEveryExtractionFailure) {
  EXPECT_EQ(extract_failure(load(), 0),
            "InvalidInput: empty audio buffer; need at least one sample");
  // The runtime refuses an input of another length than the graph declares.
  const std::string refused = extract_failure(load({.input_length = 400}), 160);
  EXPECT_TRUE(refused.starts_with("Inference: onnxruntime run: ")) << refused;
  EXPECT_GT(refused.size(), std::string("Inference: onnxruntime run: ").size());

  const std::vector<float> ones(10 * 360, 1.0f);
  EXPECT_EQ(extract_failure(load({.outputs = {{"output", ones, {1, 10, 360}, g::kInt64}}}), 160),
            "Inference: logits try_extract_tensor: expected float32, got int64");
  const std::vector<float> odd(361, 0.0f);
  EXPECT_EQ(extract_failure(load({.outputs = {{"output", odd, {1, 361}}}}), 160),
            "Inference: logits length 361 not a multiple of 360");
}

TEST_F(RmvpeModelTest, EmptyLogitsGiveAnUnvoicedTrack) {
  const RmvpeModel model = load({.outputs = {{"output", {}, {1, 0, 360}}}});
  auto track = model.extract_f0(std::vector<float>(481, 0.0f));
  ASSERT_TRUE(track.has_value()) << describe(track.error());
  EXPECT_EQ(*track, std::vector<float>(4, 0.0f));
}

// Decoding: the strongest bin, the lowest of equals, voiced when its softmax probability is at
// least the threshold.
TEST(DecodePitchLogits, DecodesEachFrameOnItsOwn) {
  std::vector<float> logits;
  const auto frame = [&logits](auto fill) {
    std::vector<float> bins(kRmvpeBins, 0.0f);
    fill(bins);
    logits.insert(logits.end(), bins.begin(), bins.end());
  };
  frame([](auto&) {});                             // all equal: p = 1/360, unvoiced
  frame([](auto& b) { b[134] = 8.0f; });           // dominant
  frame([](auto& b) { b[359] = b[200] = 9.0f; });  // a tie: the lower bin
  frame([](auto& b) { b[5] = 0.5f; });             // strongest but far from dominant: unvoiced
  frame([](auto& b) {
    b[0] = -1.0f;
    b[1] = 3.0f;
    b[2] = 3.0f;
    b[300] = 2.5f;
  });

  auto track = decode_pitch_logits(logits, 7, kRmvpeVoicingThreshold);
  ASSERT_TRUE(track.has_value());
  EXPECT_EQ(*track, (std::vector<float>{0.0f, pitch_bin_to_hz(134), pitch_bin_to_hz(200), 0.0f,
                                        pitch_bin_to_hz(1), 0.0f, 0.0f}));
  EXPECT_NEAR(pitch_bin_to_hz(134), 50.20f, 0.01f);

  // More frames than asked for are dropped.
  EXPECT_EQ(decode_pitch_logits(logits, 2, kRmvpeVoicingThreshold).value(),
            (std::vector<float>{0.0f, pitch_bin_to_hz(134)}));
}

// The threshold is a floor: a probability equal to it is voiced, and a frame whose sum of
// exponentials is no number (all -inf) has probability 0.
TEST(DecodePitchLogits, VoicesAProbabilityEqualToTheThreshold) {
  const std::vector<float> equal(kRmvpeBins, 2.0f);
  EXPECT_EQ(decode_pitch_logits(equal, 1, 1.0f / 360.0f).value(),
            std::vector<float>{pitch_bin_to_hz(0)});
  EXPECT_EQ(decode_pitch_logits(equal, 1, std::nextafter(1.0f / 360.0f, 1.0f)).value(),
            std::vector<float>{0.0f});
  const std::vector<float> silent(kRmvpeBins, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(decode_pitch_logits(silent, 1, kRmvpeVoicingThreshold).value(),
            std::vector<float>{0.0f});
}

TEST(DecodePitchLogits, RefusesAPartialFrame) {
  const std::vector<float> logits(2 * kRmvpeBins + 1, 0.0f);
  auto track = decode_pitch_logits(logits, 3, kRmvpeVoicingThreshold);
  ASSERT_FALSE(track.has_value());
  EXPECT_EQ(describe(track.error()), "Inference: logits length 721 not a multiple of 360");
}

}  // namespace
}  // namespace rmvpe_test
}  // namespace vornek::audio::vc::testing
