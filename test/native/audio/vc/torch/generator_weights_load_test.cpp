// A voice's generator from its "model.pth", read through the libtorch library of this build:
// the fixture's full-size checkpoint, and small checkpoints that break one step each.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../../../llm/event_capture.hpp"
#include "../../../temp_dir.hpp"
#include "../../../tensor/pth_writer.hpp"
#include "../generator_fixture.hpp"
#include "audio/vc/generator_weights.hpp"

extern "C" const VornekTorchVcEntry vornek_torch_vc_entry;

namespace vornek::audio::vc::testing {
namespace {

using tensor::Dtype;
using tensor::TensorSpec;
using tensor::testing::PthWriter;

VcTorchApi& api() {
  return *vornek_torch_vc_entry.open();
}

TEST(VcGeneratorLoad, BuildsTheVoicesGeneratorAtItsSampleRate) {
  const vornek::testing::TempDir dir("vornek-vc-generator");
  const std::filesystem::path path = dir.file("model.pth");
  // Half-precision storages, as voice models are often shared, converted to f32 on the way in;
  // names outside the generator's are dropped, a top-level speaker table among them.
  PthWriter writer;
  add_random_tensors(writer, generator_checkpoint_tensors(), 3, Dtype::F16);
  add_random_tensors(writer,
                     {{"enc_p.encoder.attn_layers.0.emb_rel_k", {1, 9, 96}},
                      {"emb_g.weight", {2, 256}},
                      {"flow.flows.0.logs", {192}}},
                     4);
  writer.write(path);

  llm::testing::EventCapture capture("debug");
  VoiceMeta meta;
  meta.sample_rate_hz = 48000;
  auto generator = load_generator_weights(api(), path, 0, meta);
  ASSERT_TRUE(generator.has_value()) << generator.error().message();
  EXPECT_EQ(capture.take(),
            std::vector<std::string>{"DEBUG " + std::string(k_rvc_generator_weights_target) +
                                     " rvc generator weights remapped kept=176 dropped=3"});
  EXPECT_EQ((*generator)->config().sample_rate, 48000u);
  EXPECT_EQ((*generator)->config().samples_per_frame(), 400u);

  const std::int64_t frames = 3;
  const HostTensor content{{1, 768, frames}, std::vector<float>(768 * frames, 0.5f)};
  const HostIndices coarse{{1, frames}, {20, 54, 122}};
  const HostTensor hz{{1, frames}, {100.0f, 200.0f, 440.0f}};
  const HostIndices speaker{{1}, {0}};
  auto samples = (*generator)->forward(content, coarse, hz, speaker);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  EXPECT_EQ(samples->size(), 1200u);
  // The fixture's weights keep the waveform audible and far from the final tanh's limits, which
  // the pipeline tests that use it rely on.
  double largest = 0;
  double energy = 0;
  for (float v : *samples) {
    largest = std::max(largest, double(std::abs(v)));
    energy += double(v) * v;
  }
  EXPECT_LT(largest, 0.9);
  EXPECT_GT(std::sqrt(energy / samples->size()), 1e-3);
}

// The generator's tensors with each convolution kernel split into a weight-norm pair, as
// training checkpoints keep them.
std::vector<TensorSpec> weight_norm_pairs() {
  std::vector<TensorSpec> out;
  for (const TensorSpec& t : generator_checkpoint_tensors()) {
    if (t.shape.size() == 3 && t.name.ends_with(".weight")) {
      const std::string stem = t.name.substr(0, t.name.size() - 1 - 6);
      out.push_back({stem + ".weight_g", {t.shape[0], 1, 1}});
      out.push_back({stem + ".weight_v", t.shape});
    } else {
      out.push_back(t);
    }
  }
  return out;
}

struct LoadFault {
  const char* name;
  void (*write)(PthWriter&);
  std::uint8_t device;
  std::string message;  // "{path}" stands for the checkpoint's path
};

const LoadFault kLoadFaults[] = {
    {"no generator tensor",
     [](PthWriter& w) {
       w.tensor("flow.flows.0.logs", Dtype::F32, {2}, std::vector<float>{1, 2});
     },
     0, "rvc pth {path} contained no generator tensors after remap (dropped 1)"},
    {"the decoder prefix alone, kept under the empty name",
     [](PthWriter& w) { w.tensor("dec.", Dtype::F32, {1}, std::vector<float>{1}); }, 0,
     "rvc generator construct: nsf-hifigan libtorch: cannot find tensor emb_pitch.weight"},
    {"weight-norm pairs", [](PthWriter& w) { add_random_tensors(w, weight_norm_pairs(), 1); }, 0,
     "rvc generator construct: nsf-hifigan libtorch: cannot find tensor conv_pre.weight"},
    {"integer weights",
     [](PthWriter& w) {
       w.tensor("dec.conv_pre.bias", w.storage_bytes(Dtype::I64, std::vector<std::uint8_t>(16)),
                {2});
     },
     0,
     "rvc pth cast dec.conv_pre.bias: tensor conv_pre.bias has an element type the libtorch "
     "library does not convert (F32, F16, BF16 and F64 do)"},
    {"a view past its storage",
     [](PthWriter& w) {
       w.tensor("dec.conv_pre.bias", w.storage(Dtype::F32, std::vector<float>{1, 2}), {3});
     },
     0, "rvc pth load dec.conv_pre.bias: "},
    {"a device this build does not have",
     [](PthWriter& w) { w.tensor("dec.conv_pre.bias", Dtype::F32, {1}, std::vector<float>{1}); }, 1,
     "rvc pth move-to-device dec.conv_pre.bias: device 1 is not available: this build computes "
     "on the CPU only"},
};

TEST(VcGeneratorLoad, FailsNamingTheStepAndTheTensor) {
  const vornek::testing::TempDir dir("vornek-vc-generator");
  const std::filesystem::path path = dir.file("model.pth");
  for (const LoadFault& fault : kLoadFaults) {
    SCOPED_TRACE(fault.name);
    PthWriter writer;
    fault.write(writer);
    writer.write(path);
    auto generator = load_generator_weights(api(), path, fault.device, VoiceMeta{});
    ASSERT_FALSE(generator.has_value());
    EXPECT_EQ(generator.error().kind(), VcError::Kind::ModelLoad);
    std::string want = fault.message;
    if (const auto at = want.find("{path}"); at != std::string::npos) {
      want.replace(at, 6, path.string());
    }
    // Texts that end in ": " are followed by the reader's own reason.
    const std::string& text = generator.error().text();
    if (want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(want) && text.size() > want.size()) << text;
    } else {
      EXPECT_EQ(text, want);
    }
  }
  std::filesystem::remove(path);
  auto missing = load_generator_weights(api(), path, 0, VoiceMeta{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("rvc pth open " + path.string() + ": "))
      << missing.error().text();
}

}  // namespace
}  // namespace vornek::audio::vc::testing
