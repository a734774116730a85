/*
 * Checks the libtorch pitch-conditioned generator against hand-worked lengths, fixed error texts
 * and a second implementation written with plain loops. Seeded helpers fill a weight map and draw
 * inputs, and run passes those inputs to a generator built from such a map. One suite builds the
 * default layout once and shares it between its tests; the others build a tiny layout with two
 * stages, small enough for the loops. Where waveforms are compared, the noise has to be fixed,
 * either by zeroing the source projection so that the excitation is constant, or by seeding torch
 * just before the run.
 */
#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../reference_conv1d.hpp"
#include "audio/vc/generator_config.hpp"
#include "audio/vc/torch/models.hpp"

namespace vornek::audio::vc::testing {
namespace {

using torch_side::build_generator_model;
using torch_side::WeightMapImpl;
using Shape = std::vector<std::int64_t>;

// Weights uniform in ±scale/√fan-in, so that the signal keeps its size through the stages; the
// tensors of one shape share one draw, which keeps the full-size map small.
void fill_generator_map(WeightMapImpl& map, const std::vector<tensor::TensorSpec>& list,
                        std::uint64_t seed, double scale = 1.0) {
  // The draws come from a private generator, so the weights depend on the seed and the order of
  // the list, and torch's global random state is neither used nor advanced.
  at::Generator gen = at::detail::createCPUGenerator(seed);
  std::map<Shape, at::Tensor> drawn;
  for (const tensor::TensorSpec& t : list) {
    auto [it, fresh] = drawn.try_emplace(t.shape);
    if (fresh) {
      // For a convolution weight [out, in, kernel] the fan-in is in times kernel: [128, 256, 1]
      // gives 256, so values stay within ±scale/16. Tensors of another rank, such as biases and
      // embedding tables, use 1 and span the whole ±scale.
      const double fan_in = t.shape.size() == 3 ? double(t.shape[1] * t.shape[2]) : 1.0;
      it->second = (at::rand(t.shape, gen) * 2 - 1) * (scale / std::sqrt(fan_in));
    }
    map.insert_tensor(t.name, it->second);
  }
}

// The values are copied out in row-major order. The contiguous call is what makes the pointer
// range valid, since a transposed or sliced tensor does not store its elements in that order. The
// local tensor keeps the storage alive until the vector is filled.
HostTensor host_tensor(const at::Tensor& t) {
  const at::Tensor c = t.to(at::kFloat).contiguous();
  return {Shape(c.sizes().begin(), c.sizes().end()),
          std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel())};
}

// Host-side arguments of one forward call, each a shape with a flat list of values. The two are
// independent fields, which lets the fault table below change one and leave the other.
struct GeneratorInputs {
  HostTensor content;
  HostIndices pitch_coarse;
  HostTensor pitch_hz;
  HostIndices speaker;
};

// Random content, coarse bins below `bins`, pitch between 0 and 400 Hz (a third unvoiced), one
// speaker row per item below `speakers`.
GeneratorInputs random_inputs(std::int64_t batch, std::int64_t dim, std::int64_t frames,
                              std::int64_t bins, std::int64_t speakers, std::uint64_t seed) {
  // One generator serves all four draws in turn, so reordering them or adding one changes the
  // inputs that a given seed stands for.
  at::Generator gen = at::detail::createCPUGenerator(seed);
  const at::Tensor coarse = at::randint(bins, {batch, frames}, gen, at::kLong).contiguous();
  const at::Tensor hz = at::relu(at::rand({batch, frames}, gen) * 600 - 200);
  const at::Tensor who = at::randint(speakers, {batch}, gen, at::kLong).contiguous();
  return {host_tensor(at::randn({batch, dim, frames}, gen)),
          {{batch, frames},
           std::vector<std::int64_t>(coarse.data_ptr<std::int64_t>(),
                                     coarse.data_ptr<std::int64_t>() + coarse.numel())},
          host_tensor(hz),
          {{batch},
           std::vector<std::int64_t>(who.data_ptr<std::int64_t>(),
                                     who.data_ptr<std::int64_t>() + who.numel())}};
}

std::expected<std::vector<float>, GeneratorError> run(const NsfHifiGanGenerator& generator,
                                                      const GeneratorInputs& in) {
  return generator.forward(in.content, in.pitch_coarse, in.pitch_hz, in.speaker);
}

// Building the default layout is the expensive part, so it happens once for the suite. The tests
// share the generator and must leave both it and the map unchanged.
class VcGeneratorDefault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    map_ = new WeightMapImpl(at::kFloat);
    fill_generator_map(*map_, generator_tensors(GeneratorConfig{}), 5);
    auto built = build_generator_model(GeneratorConfig{}, *map_);
    // A failed assertion only returns from this function, and generator_ then stays null. That is
    // why the tests that run the generator check the pointer first.
    ASSERT_TRUE(built.has_value()) << built.error().message();
    generator_ = built->release();
  }
  static void TearDownTestSuite() {
    // Both pointers are owned here, because release gave up the unique pointer's hold on the
    // generator. Deleting a null pointer does nothing, so a failed setup also passes through.
    delete generator_;
    delete map_;
  }
  static inline WeightMapImpl* map_ = nullptr;
  static inline NsfHifiGanGenerator* generator_ = nullptr;
};

TEST_F(VcGeneratorDefault, EachFrameGivesFourHundredSamplesInsideTheUnitRange) {
  ASSERT_NE(generator_, nullptr);
  for (const std::int64_t frames : {1, 2, 5}) {
    SCOPED_TRACE(frames);
    // The arguments match the default layout: 768 content channels, 256 pitch bins and 109
    // speakers. The frame count doubles as the seed, so each length gets other values.
    auto samples = run(*generator_, random_inputs(1, 768, frames, 256, 109, frames));
    ASSERT_TRUE(samples.has_value()) << samples.error().message();
    ASSERT_EQ(samples->size(), static_cast<std::size_t>(400 * frames));
    double energy = 0;
    for (float v : *samples) {
      // Written as a positive condition so that NaN fails too, since both comparisons are false
      // for it.
      ASSERT_TRUE(v > -1.0f && v < 1.0f) << v;
      energy += double(v) * v;
    }
    // Silence would pass the range check, so the mean square must exceed 1e-6, which is an RMS
    // above 0.001.
    EXPECT_GT(energy / samples->size(), 1e-6);
  }
}

// One way to spoil a valid input and the error it must give. The change is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct InputFault {
  const char* name;
  void (*change)(GeneratorInputs&);
  GeneratorError::Kind kind;
  const char* message;  // the whole message, or a part of it for torch's own texts
};

// The entries start from a valid input of 1 item, 768 channels and 4 frames, which holds 3072
// content values. Some break two things at once to pin down which check comes first. The index
// cases use the first value beyond each end: bins run from 0 to 255 and speakers from 0 to 108.
const InputFault kInputFaults[] = {
    {"content without a batch axis",
     [](GeneratorInputs& in) {
       in.content.shape = {768, 4};
     },
     GeneratorError::Kind::Tensor,
     "nsf-hifigan libtorch: content must have rank 3, got shape [768, 4]"},
    {"content of 256 channels, pitch of another length",
     [](GeneratorInputs& in) {
       // 256 · 12 is again 3072, so the number of values still fits. The pitch in hertz has a
       // wrong rank as well, and the expected text shows that the channel check comes before that
       // one.
       in.content.shape = {1, 256, 12};
       in.pitch_hz.shape = {1, 4, 1};
     },
     GeneratorError::Kind::Inference,
     "nsf-hifigan inference: content hidden dim 256 != configured 768"},
    {"coarse pitch of rank 1", [](GeneratorInputs& in) { in.pitch_coarse.shape = {4}; },
     GeneratorError::Kind::Tensor,
     "nsf-hifigan libtorch: pitch_coarse must have rank 2, got shape [4]"},
    {"pitch in hertz of rank 3",
     [](GeneratorInputs& in) {
       in.pitch_hz.shape = {1, 4, 1};
     },
     GeneratorError::Kind::Tensor,
     "nsf-hifigan libtorch: pitch_hz must have rank 2, got shape [1, 4, 1]"},
    {"pitch for two items",
     [](GeneratorInputs& in) {
       // Both shapes still hold 4 values, so only the layout is wrong. The frame counts disagree
       // too, but the batch mismatch is the one reported.
       in.pitch_hz.shape = {2, 2};
       in.pitch_coarse.shape = {4, 1};
     },
     GeneratorError::Kind::Inference,
     "nsf-hifigan inference: batch mismatch: content 1, pitch_coarse 4, pitch_hz 2"},
    {"100 content frames, 99 pitch frames",
     [](GeneratorInputs& in) {
       // The value lists keep their old sizes, far short of 76800 for the content, so this also
       // requires the frame counts to be compared before the values are counted.
       in.content.shape = {1, 768, 100};
       in.pitch_coarse.shape = {1, 99};
       in.pitch_hz.shape = {1, 99};
     },
     GeneratorError::Kind::Inference,
     "nsf-hifigan inference: frame-count mismatch: content 100, pitch_coarse 99, pitch_hz 99"},
    {"coarse pitch past the embedding",
     [](GeneratorInputs& in) { in.pitch_coarse.values[2] = 256; }, GeneratorError::Kind::Tensor,
     "index out of range"},
    {"negative coarse pitch", [](GeneratorInputs& in) { in.pitch_coarse.values[0] = -1; },
     GeneratorError::Kind::Tensor, "index out of range"},
    {"speaker past the embedding", [](GeneratorInputs& in) { in.speaker.values[0] = 109; },
     GeneratorError::Kind::Tensor, "index out of range"},
    {"fewer values than the content's shape",
     [](GeneratorInputs& in) { in.content.values.pop_back(); }, GeneratorError::Kind::Tensor,
     "nsf-hifigan libtorch: content has shape [1, 768, 4] but 3071 values"},
    {"fewer values than the coarse pitch's shape",
     [](GeneratorInputs& in) { in.pitch_coarse.values.pop_back(); }, GeneratorError::Kind::Tensor,
     "nsf-hifigan libtorch: pitch_coarse has shape [1, 4] but 3 values"},
};

TEST_F(VcGeneratorDefault, RefusesInputsThatDoNotFitAndStaysUsable) {
  ASSERT_NE(generator_, nullptr);
  const GeneratorInputs valid = random_inputs(1, 768, 4, 256, 109, 1);
  for (const InputFault& fault : kInputFaults) {
    SCOPED_TRACE(fault.name);
    // Each fault spoils a fresh copy, so the faults do not add up and the valid input is still
    // intact for the last run.
    GeneratorInputs in = valid;
    fault.change(in);
    auto samples = run(*generator_, in);
    ASSERT_FALSE(samples.has_value());
    EXPECT_EQ(samples.error().kind(), fault.kind);
    EXPECT_NE(samples.error().message().find(fault.message), std::string::npos)
        << samples.error().message();
  }
  // After all the refusals the same generator must still work: 4 frames of 400 samples give 1600.
  auto samples = run(*generator_, valid);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  EXPECT_EQ(samples->size(), 1600u);
}

// One way to spoil a layout or its weights. Unlike the input faults, the message here is compared
// as a whole.
struct BuildFault {
  const char* name;
  void (*change)(GeneratorConfig&, WeightMapImpl&);
  GeneratorError::Kind kind;
  const char* message;
};

// A map for the default layout in which one tensor is replaced; the first break is reported.
const BuildFault kBuildFaults[] = {
    {"final convolution without its bias",
     [](GeneratorConfig&, WeightMapImpl& map) {
       // The tensor is left out by copying all the others into a new map, which then takes the
       // place of the spoiled one.
       WeightMapImpl copy(at::kFloat);
       for (const auto& t : generator_tensors(GeneratorConfig{})) {
         if (t.name != "conv_post.bias") copy.insert_tensor(t.name, *map.find(t.name));
       }
       map = std::move(copy);
     },
     GeneratorError::Kind::Tensor, "nsf-hifigan libtorch: cannot find tensor conv_post.bias"},
    {"source projection without its kernel axis",
     [](GeneratorConfig&, WeightMapImpl& map) {
       map.insert_tensor("m_source.l_linear.weight", at::zeros({1, 9}));
       // A second misshapen tensor, which the expected message does not mention: the source
       // projection has to be checked before the conditioning layers.
       map.insert_tensor("cond.0.weight", at::zeros({1}));
     },
     GeneratorError::Kind::Tensor,
     "nsf-hifigan libtorch: shape mismatch for m_source.l_linear.weight: expected [1, 9, 1], got "
     "[1, 9]"},
    {"a speaker projection of the wrong width",
     [](GeneratorConfig&, WeightMapImpl& map) {
       map.insert_tensor("cond.1.weight", at::zeros({128, 255, 1}));
     },
     GeneratorError::Kind::Tensor,
     "nsf-hifigan libtorch: shape mismatch for cond.1.weight: expected [128, 256, 1], got [128, "
     "255, 1]"},
    {"a layout the check refuses",
     [](GeneratorConfig& config, WeightMapImpl&) { config.upsample_initial_channel = 8; },
     GeneratorError::Kind::Load,
     "nsf-hifigan load: upsample_initial_channel 8 is too small for 4 stages (would reach 0 "
     "channels)"},
};

TEST_F(VcGeneratorDefault, BuildFailsOnTheFirstMissingOrMisshapenWeight) {
  for (const BuildFault& fault : kBuildFaults) {
    SCOPED_TRACE(fault.name);
    GeneratorConfig config;
    // The faults replace entries in a copy, so the suite's shared map stays complete for the next
    // fault and the other tests.
    WeightMapImpl map = *map_;
    fault.change(config, map);
    auto built = build_generator_model(config, map);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), fault.kind);
    EXPECT_EQ(built.error().message(), fault.message);
  }
}

// The generator written out with loops, in double, for one batch item, with the excitation
// taken as a constant (a zero source projection makes it tanh of the bias, whatever the noise).
using Signal = std::vector<std::vector<double>>;  // [channel][time]

class GeneratorReference {
 public:
  GeneratorReference(const WeightMapImpl& map, const GeneratorConfig& config)
      : map_(map), config_(config) {}

  // Follows item b alone through the network: content plus pitch embedding, the first convolution,
  // then for each stage upsampling, excitation, speaker conditioning and averaged residual blocks,
  // and at the end one channel through tanh. The pitch in hertz is not read, because it could only
  // act through the source projection, which must be zero.
  std::vector<double> forward(const GeneratorInputs& in, std::int64_t b) const {
    const std::int64_t dim = in.content.shape[1];
    const std::int64_t frames = in.content.shape[2];
    const at::Tensor emb_pitch = get("emb_pitch.weight");
    Signal x(dim, std::vector<double>(frames));
    for (std::int64_t c = 0; c < dim; ++c) {
      for (std::int64_t t = 0; t < frames; ++t) {
        const std::int64_t bin = in.pitch_coarse.values[b * frames + t];
        // Flat row-major index into [batch, channel, frame]. With 6 channels and 3 frames, item 1,
        // channel 2, frame 1 is at (6 + 2) · 3 + 1 = 25. The embedding table has one row of dim
        // values per bin.
        x[c][t] = in.content.values[(b * dim + c) * frames + t] +
                  emb_pitch.data_ptr<float>()[bin * dim + c];
      }
    }
    x = conv(x, "conv_pre", 1, 3, 1);
    const at::Tensor emb_g = get("emb_g.weight");
    // The speaker's row becomes a signal of 256 channels and a single time step, so that the same
    // convolution helper can project it at each stage.
    Signal g(256, std::vector<double>(1));
    for (std::int64_t c = 0; c < 256; ++c) {
      g[c][0] = emb_g.data_ptr<float>()[in.speaker.values[b] * 256 + c];
    }
    const double e = std::tanh(get("m_source.l_linear.bias").data_ptr<float>()[0]);
    // The excitation is laid out at the output rate, so 3 frames at 2 · 3 samples each give 18
    // values. Each stage reduces it to its own rate.
    const Signal excitation(1, std::vector<double>(frames * config_.samples_per_frame(), e));
    const std::size_t stages = config_.upsample_rates.size();
    const std::size_t kinds = config_.resblock_kernel_sizes.size();
    for (std::size_t i = 0; i < stages; ++i) {
      const std::int64_t u = config_.upsample_rates[i];
      const std::int64_t k = config_.upsample_kernel_sizes[i];
      x = transposed(leaky(x), "ups." + std::to_string(i), u, k >= u ? (k - u) / 2 : 0);
      // Product of the rates still to come, which is how much denser the excitation is than this
      // stage. For rates 2 and 3 it is 3 at the first stage, so stride 3 and padding 1, and 1 at
      // the last, where nothing is left to reduce.
      std::int64_t after = 1;
      for (std::size_t j = i + 1; j < stages; ++j) after *= config_.upsample_rates[j];
      const Signal noise =
          after < 2 ? conv(excitation, "noise_convs." + std::to_string(i), 1, 0, 1)
                    : conv(excitation, "noise_convs." + std::to_string(i), after, after / 2, 1);
      // The two paths can differ in length, and the shorter one decides: 6 against 5 gives 5 at
      // the first small stage, 14 against 18 gives 14 at the second.
      const std::size_t length = std::min(x[0].size(), noise[0].size());
      const Signal cond = conv(g, "cond." + std::to_string(i), 1, 0, 1);
      for (std::size_t c = 0; c < x.size(); ++c) {
        x[c].resize(length);
        // The conditioning has one time step, so its value is added to every sample of the
        // channel.
        for (std::size_t t = 0; t < length; ++t) x[c][t] += noise[c][t] + cond[c][0];
      }
      Signal sum(x.size(), std::vector<double>(length));
      for (std::size_t j = 0; j < kinds; ++j) {
        // Blocks are numbered through all stages, so the second of two kinds at stage 1 is block 1
        // · 2 + 1 = 3. Each kind starts from the same x, which is why the mean is gathered apart
        // and moved in only after the loop.
        const Signal y = res_block(x, "resblocks." + std::to_string(i * kinds + j), j);
        for (std::size_t c = 0; c < x.size(); ++c) {
          for (std::size_t t = 0; t < length; ++t) sum[c][t] += y[c][t] / double(kinds);
        }
      }
      x = std::move(sum);
    }
    x = conv(leaky(x), "conv_post", 1, 3, 1);
    std::vector<double> out = x[0];
    for (double& v : out) v = std::tanh(v);
    return out;
  }

 private:
  // Made contiguous because forward indexes the raw data by row and column.
  at::Tensor get(const std::string& name) const { return map_.find(name)->contiguous(); }

  static Signal leaky(Signal x) {
    for (auto& row : x) {
      for (double& v : row) v = v < 0 ? 0.1 * v : v;
    }
    return x;
  }

  Signal conv(const Signal& x, const std::string& scope, std::int64_t stride, std::int64_t pad,
              std::int64_t dilation) const {
    return vornek::testing::reference_conv1d(x, get(scope + ".weight"), get(scope + ".bias"),
                                             stride, pad, dilation);
  }

  Signal transposed(const Signal& x, const std::string& scope, std::int64_t stride,
                    std::int64_t pad) const {
    return vornek::testing::reference_conv_transpose1d(x, get(scope + ".weight"),
                                                       get(scope + ".bias"), stride, pad);
  }

  Signal res_block(Signal x, const std::string& scope, std::size_t kind) const {
    const std::int64_t k = config_.resblock_kernel_sizes[kind];
    const auto& dilations = config_.resblock_dilation_sizes[kind];
    for (std::size_t m = 0; m < dilations.size(); ++m) {
      const std::int64_t d = dilations[m];
      // This padding keeps the length for odd kernels, which the addition below relies on. Kernel
      // 5 with dilation 3 spans 13 samples, and padding 6 on both sides makes up for the 12 it
      // would lose.
      Signal t = conv(leaky(x), scope + ".convs1." + std::to_string(m), 1, d * (k - 1) / 2, d);
      t = conv(leaky(t), scope + ".convs2." + std::to_string(m), 1, (k - 1) / 2, 1);
      for (std::size_t c = 0; c < x.size(); ++c) {
        // Adding into x makes each dilation work on the result of the one before, not on the
        // block's original input.
        for (std::size_t i = 0; i < x[c].size(); ++i) x[c][i] += t[c][i];
      }
    }
    return x;
  }

  // Both are references, so the map and the configuration must outlive the reference object.
  const WeightMapImpl& map_;
  const GeneratorConfig& config_;
};

// Stage 0's kernel exceeds its rate and stage 1's does not (padding 1, then 0); the second
// stage's transposed convolution ends a sample short of the excitation, which the cut removes;
// the two kinds of block have dilation lists of different lengths.
GeneratorConfig small_config() {
  GeneratorConfig config;
  config.upsample_rates = {2, 3};
  config.upsample_kernel_sizes = {4, 2};
  config.resblock_kernel_sizes = {3, 5};
  config.resblock_dilation_sizes = {{1, 2}, {3}};
  // Leaves 4 channels after the first stage and 2 after the second, enough for a mix-up of
  // channels to show.
  config.upsample_initial_channel = 8;
  config.content_dim = 6;
  config.speaker_count = 3;
  config.pitch_bins = 5;
  return config;
}

// Weights of distinct draws per tensor, so that a module reading another's weights shows, and
// a zero source projection: the excitation is tanh of its bias whatever the noise, so that the
// whole forward is deterministic.
void fill_deterministic_map(WeightMapImpl& map, const GeneratorConfig& config) {
  fill_generator_map(map, generator_tensors(config), 11, 1.5);
  at::Generator gen = at::detail::createCPUGenerator(12);
  for (const auto& t : generator_tensors(config)) {
    // Tensors of one shape come out of the fill with equal values, so each gets its own factor
    // between 0.5 and 1.5. The product is a new tensor, which leaves the shared draw as it was.
    map.insert_tensor(t.name, *map.find(t.name) * (at::rand({1}, gen) + 0.5));
  }
  // These two come after the loop so that the factors do not touch them. The excitation is then
  // tanh(0.7), about 0.604, at every sample.
  map.insert_tensor("m_source.l_linear.weight", at::zeros({1, 9, 1}));
  map.insert_tensor("m_source.l_linear.bias", at::full({1}, 0.7f));
}

TEST(VcGenerator, ForwardMatchesTheGeneratorWrittenOutWithLoops) {
  const GeneratorConfig config = small_config();
  WeightMapImpl map(at::kFloat);
  fill_deterministic_map(map, config);
  auto generator = build_generator_model(config, map);
  ASSERT_TRUE(generator.has_value()) << generator.error().message();

  // Two items, 6 channels, 3 frames, 5 bins and 3 speakers, as small_config has them. The second
  // item is there to show which one the result belongs to.
  const GeneratorInputs in = random_inputs(2, 6, 3, 5, 3, 4);
  auto samples = run(**generator, in);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  const GeneratorReference reference(map, config);
  const std::vector<double> first = reference.forward(in, 0);
  // 3 frames → 6 samples at the first stage, cut to the excitation's 5 there; 4·3 + 2 = 14 at the
  // second, cut from the excitation's 18.
  ASSERT_EQ(first.size(), 14u);
  ASSERT_EQ(samples->size(), first.size());
  double apart = 0;
  const std::vector<double> second = reference.forward(in, 1);
  for (std::size_t t = 0; t < first.size(); ++t) {
    EXPECT_NEAR((*samples)[t], first[t], 1e-5) << t;
    apart = std::max(apart, std::abs(first[t] - second[t]));
  }
  // The second item's waveform is another one: the result is the first item's.
  EXPECT_GT(apart, 1e-2);
}

// The voice's rate reaches the excitation: with the same weights, inputs and noise, two rates
// give two waveforms, one rate the same one twice.
TEST(VcGenerator, TheExcitationFollowsTheSampleRate) {
  GeneratorConfig config = small_config();
  WeightMapImpl map(at::kFloat);
  // The source projection keeps its random weights here, unlike in the deterministic map, because
  // a zero one would hide the effect of the rate.
  fill_generator_map(map, generator_tensors(config), 13, 1.5);
  const GeneratorInputs in = random_inputs(1, 6, 20, 5, 3, 9);
  auto waveform_at = [&](std::uint32_t rate) {
    config.sample_rate = rate;
    auto generator = build_generator_model(config, map);
    EXPECT_TRUE(generator.has_value());
    // Seeded again before each run so that the noise repeats, which the exact comparison below
    // needs.
    at::manual_seed(3);
    auto samples = run(**generator, in);
    EXPECT_TRUE(samples.has_value());
    return *samples;
  };
  const std::vector<float> first = waveform_at(40000);
  const std::vector<float> again = waveform_at(40000);
  const std::vector<float> other = waveform_at(16000);
  ASSERT_EQ(first.size(), other.size());
  double apart = 0;
  for (std::size_t t = 0; t < first.size(); ++t) {
    // The same rate must repeat bit for bit, so the difference measured on the next line can only
    // come from the rate.
    ASSERT_EQ(first[t], again[t]) << t;
    apart = std::max(apart, static_cast<double>(std::abs(first[t] - other[t])));
  }
  EXPECT_GT(apart, 1e-3);
}

TEST(VcGenerator, RunsFromSeveralThreadsAtOnce) {
  const GeneratorConfig config = small_config();
  WeightMapImpl map(at::kFloat);
  // The constant excitation matters here: threads drawing noise at the same time would get
  // different values, and the results could not be compared with the single run.
  fill_deterministic_map(map, config);
  auto generator = build_generator_model(config, map);
  ASSERT_TRUE(generator.has_value()) << generator.error().message();
  const GeneratorInputs in = random_inputs(1, 6, 40, 5, 3, 8);
  const auto alone = run(**generator, in);
  ASSERT_TRUE(alone.has_value()) << alone.error().message();

  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // Each thread writes through a pointer to its own element. The vector has its final size
    // before the first thread starts, so the pointers stay valid and no lock is needed.
    threads.emplace_back([&generator, &in, out = &result] {
      for (int round = 0; round < 5; ++round) {
        auto samples = run(**generator, in);
        // A run that fails in the first round leaves the element empty, and the size check after
        // the join reports it.
        if (!samples) return;
        *out = std::move(*samples);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), alone->size());
    for (std::size_t i = 0; i < result.size(); ++i) ASSERT_NEAR(result[i], (*alone)[i], 1e-6) << i;
  }
}

}  // namespace
}  // namespace vornek::audio::vc::testing
