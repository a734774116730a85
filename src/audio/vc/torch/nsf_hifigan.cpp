// The waveform generator on libtorch: the content features plus a pitch embedding enter one
// convolution; each upsampling stage adds the harmonic excitation (brought to its rate by a
// strided convolution) and the speaker's conditioning, then averages its residual blocks.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "audio/vc/torch/harmonic_source.hpp"
#include "audio/vc/torch/models.hpp"
#include "tensor/torch/conv1d.hpp"
#include "tensor/torch/model_parts.hpp"

namespace vornek::audio::vc::torch_side {

namespace {

using tensor::TensorError;
using tensor::torch_side::torch_guarded;
using tensor::torch_side::WeightReader;
using tensor::torch_side::Weights;

// Negative inputs keep a tenth of their value, so -2.0 becomes -0.2.
constexpr double kLeakySlope = 0.1;

using Conv = tensor::torch_side::Conv1dWeights;

// The defaults describe a convolution with no padding that moves one sample at a time, so call
// sites name just the settings that differ.
struct ConvSettings {
  std::int64_t stride = 1, padding = 0, dilation = 1;
};

// convs1[m] and convs2[m] form one residual step and are applied as a pair, so both lists must
// have the same length.
struct ResBlock {
  std::vector<Conv> convs1, convs2;
};

// `up` raises the time resolution and halves the channels; `noise` and `cond` bring the excitation
// and the speaker embedding to that same channel count, so that both can be added to its output.
struct Stage {
  Conv up;  // transposed
  Conv noise;
  Conv cond;
  std::vector<ResBlock> blocks;
};

// Everything forward needs from the checkpoint. The order of `stages` is the order of execution,
// and each stage's input channels match the output of the one before.
struct GeneratorModules {
  std::vector<Stage> stages;
  Conv conv_pre, source_linear, conv_post;
  at::Tensor emb_pitch, emb_g;
};

// ATen takes signed 64-bit sizes, while the configuration's counts are unsigned.
std::int64_t size_of(std::uint64_t n) {
  return static_cast<std::int64_t>(n);
}

// Reads the modules in the order of generator_tensors; the reader keeps the first missing or
// misshapen weight, and the builder asks once at the end.
class GeneratorReader {
 public:
  // `config` is kept by reference, so it must outlive the reader; build_generator_model uses the
  // reader as a temporary within one expression.
  GeneratorReader(const WeightMapImpl& map, const GeneratorConfig& config)
      : root_(map, ""), config_(config) {}

  // Loading does not stop at a bad weight: every get goes through the same reader_, whose recorded
  // failure is looked at before the modules are handed out. The error is moved out of the reader,
  // so this is meant to be called once per reader.
  std::expected<GeneratorModules, TensorError> read() {
    GeneratorModules m;
    const std::int64_t c0 = config_.upsample_initial_channel;
    m.emb_pitch = reader_.get(root_, {config_.pitch_bins, config_.content_dim}, "emb_pitch.weight");
    m.emb_g = reader_.get(root_, {config_.speaker_count, kSpeakerEmbeddingWidth}, "emb_g.weight");
    // Kernel 7 with padding 3 keeps the frame count: T + 6 - 7 + 1 = T.
    m.conv_pre = conv("conv_pre", {c0, config_.content_dim, 7}, {.padding = 3});
    // A kernel of one mixes the harmonic channels into a single excitation channel, sample by
    // sample.
    m.source_linear = conv("m_source.l_linear", {1, kHarmonicSourceChannels, 1}, {});
    for (std::size_t i = 0; i < config_.upsample_rates.size(); ++i) m.stages.push_back(stage(i));
    // The channels are halved once per stage, so 512 initial channels and four stages leave 512 >>
    // 4 = 32 here.
    m.conv_post = conv("conv_post", {1, c0 >> config_.upsample_rates.size(), 7}, {.padding = 3});
    if (reader_.failed()) return std::unexpected(std::move(*reader_.failed()));
    return m;
  }

 private:
  // `outputs` sizes the bias and is passed separately because the output channels are the first
  // axis of an ordinary weight but the second axis of a transposed one.
  Conv read_conv(const std::string& scope, at::IntArrayRef weight_shape, std::int64_t outputs,
                 ConvSettings s) {
    const Weights w = root_.push(scope);
    at::Tensor weight = reader_.get(w, weight_shape, "weight");
    at::Tensor bias = reader_.get(w, {outputs}, "bias");
    return Conv{std::move(weight), std::move(bias), s.stride, s.padding, s.dilation};
  }

  // Weight (out, in, kernel).
  Conv conv(const std::string& scope, std::vector<std::int64_t> shape, ConvSettings s) {
    return read_conv(scope, shape, shape[0], s);
  }

  // Weight (in, out, kernel).
  Conv transposed_conv(const std::string& scope, std::vector<std::int64_t> shape, ConvSettings s) {
    return read_conv(scope, shape, shape[1], s);
  }

  // Builds stage i, whose upsampling weight, noise and conditioning convolutions and residual
  // blocks must all agree on `out` channels.
  Stage stage(std::size_t i) {
    // With 512 initial channels, stage 0 goes from 512 to 256 and stage 1 from 256 to 128.
    const std::int64_t in = size_of(std::uint64_t{config_.upsample_initial_channel} >> i);
    const std::int64_t out = size_of(std::uint64_t{config_.upsample_initial_channel} >> (i + 1));
    const std::int64_t kernel = config_.upsample_kernel_sizes[i];
    const std::int64_t rate = config_.upsample_rates[i];
    Stage s;
    // Transposed output length is (L - 1) * rate - 2 * padding + kernel. For kernel 16 and rate 10
    // the padding is 3, which gives exactly 10 * L. An odd difference leaves one extra sample:
    // kernel 5 and rate 2 give 2 * L + 1. A kernel shorter than the rate gets zero, since the
    // formula would go negative.
    s.up = transposed_conv(fmt::format("ups.{}", i), {in, out, kernel},
                           {.stride = rate, .padding = kernel >= rate ? (kernel - rate) / 2 : 0});
    // The excitation runs at the output rate: a kernel of two of this stage's steps, one step
    // apart, brings it down to the stage's rate (the last stage needs no reduction).
    const std::int64_t after = size_of(config_.samples_after_stage(i));
    // With `after` = 4, the kernel is 8, the stride 4 and the padding 2, so 400 excitation samples
    // become (400 + 4 - 8) / 4 + 1 = 100 steps, the length of the upsampled signal they are added
    // to.
    s.noise = after < 2 ? conv(fmt::format("noise_convs.{}", i), {out, 1, 1}, {})
                        : conv(fmt::format("noise_convs.{}", i), {out, 1, 2 * after},
                               {.stride = after, .padding = after / 2});
    s.cond = conv(fmt::format("cond.{}", i), {out, kSpeakerEmbeddingWidth, 1}, {});
    const std::size_t kinds = config_.resblock_kernel_sizes.size();
    // The checkpoint numbers residual blocks in one run across the stages: with three kernel
    // sizes, stage 1 and j = 2 read resblocks.5.
    for (std::size_t j = 0; j < kinds; ++j) s.blocks.push_back(res_block(i * kinds + j, j, out));
    return s;
  }

  // `index` is the block's place in the checkpoint, while `kind` picks its kernel size and its
  // list of dilations. There is one pair of convolutions per dilation.
  ResBlock res_block(std::size_t index, std::size_t kind, std::int64_t channels) {
    const std::string scope = fmt::format("resblocks.{}", index);
    const std::int64_t kernel = config_.resblock_kernel_sizes[kind];
    const auto& dilations = config_.resblock_dilation_sizes[kind];
    ResBlock b;
    for (std::size_t m = 0; m < dilations.size(); ++m) {
      // The padding makes up for the dilated span, so the residual sum sees equal lengths. Kernel
      // 7 with dilation 3 spans 19 samples and gets 3 * 6 / 2 = 9 on each side, which keeps the
      // length. This works out for odd kernels.
      const std::int64_t d = dilations[m];
      b.convs1.push_back(conv(fmt::format("{}.convs1.{}", scope, m), {channels, channels, kernel},
                              {.padding = d * (kernel - 1) / 2, .dilation = d}));
    }
    for (std::size_t m = 0; m < dilations.size(); ++m) {
      // The second convolution of each pair is undilated, so its padding depends on the kernel
      // alone.
      b.convs2.push_back(conv(fmt::format("{}.convs2.{}", scope, m), {channels, channels, kernel},
                              {.padding = (kernel - 1) / 2}));
    }
    return b;
  }

  WeightReader reader_;
  Weights root_;
  const GeneratorConfig& config_;
};

// Puts the whole shape in the message, so that the caller sees which axis is extra or absent.
TensorError rank_error(std::string_view what, std::size_t want,
                       const std::vector<std::int64_t>& shape) {
  return TensorError::shape(
      fmt::format("{} must have rank {}, got shape [{}]", what, want, fmt::join(shape, ", ")));
}

// forward is const and keeps its intermediate tensors in locals, so concurrent calls share just
// the weights and the configuration, which the shown code reads but does not write.
class NsfHifiGanModel final : public NsfHifiGanGenerator {
 public:
  NsfHifiGanModel(GeneratorConfig config, GeneratorModules modules)
      : config_(std::move(config)),
        m_(std::move(modules)),
        samples_per_frame_(size_of(config_.samples_per_frame())) {}

  // Shape errors are found before the inputs become tensors, which lets them name the input at
  // fault. A TensorError out of run is wrapped as the generator's Tensor kind.
  std::expected<std::vector<float>, GeneratorError> forward(
      const HostTensor& content, const HostIndices& pitch_coarse, const HostTensor& pitch_hz,
      const HostIndices& speaker) const override {
    if (auto checked = check_inputs(content, pitch_coarse, pitch_hz); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    auto samples =
        torch_guarded<std::vector<float>>([&]() -> std::expected<std::vector<float>, TensorError> {
          return run(content, pitch_coarse, pitch_hz, speaker);
        });
    if (!samples) return std::unexpected(GeneratorError::tensor(samples.error()));
    return std::move(*samples);
  }

  const GeneratorConfig& config() const override { return config_; }

 private:
  std::expected<void, GeneratorError> check_inputs(const HostTensor& content,
                                                   const HostIndices& pitch_coarse,
                                                   const HostTensor& pitch_hz) const {
    // The ranks are settled before any axis is compared, because the checks below index shape[1]
    // and shape[2] directly.
    if (content.shape.size() != 3) {
      return std::unexpected(GeneratorError::tensor(rank_error("content", 3, content.shape)));
    }
    if (content.shape[1] != config_.content_dim) {
      return std::unexpected(GeneratorError::inference(fmt::format(
          "content hidden dim {} != configured {}", content.shape[1], config_.content_dim)));
    }
    if (pitch_coarse.shape.size() != 2) {
      return std::unexpected(
          GeneratorError::tensor(rank_error("pitch_coarse", 2, pitch_coarse.shape)));
    }
    if (pitch_hz.shape.size() != 2) {
      return std::unexpected(GeneratorError::tensor(rank_error("pitch_hz", 2, pitch_hz.shape)));
    }
    const std::vector<std::int64_t>& c = content.shape;
    const std::vector<std::int64_t>& p = pitch_coarse.shape;
    const std::vector<std::int64_t>& f = pitch_hz.shape;
    if (c[0] != p[0] || c[0] != f[0]) {
      return std::unexpected(GeneratorError::inference(fmt::format(
          "batch mismatch: content {}, pitch_coarse {}, pitch_hz {}", c[0], p[0], f[0])));
    }
    // Without this check a pitch input of one frame would broadcast over all the content frames in
    // the sum that opens run, and give a wrong result instead of an error.
    if (c[2] != p[1] || c[2] != f[1]) {
      return std::unexpected(GeneratorError::inference(fmt::format(
          "frame-count mismatch: content {}, pitch_coarse {}, pitch_hz {}", c[2], p[1], f[1])));
    }
    return {};
  }

  static at::Tensor conv(const at::Tensor& x, const Conv& c) {
    return at::conv1d(x, c.weight, c.bias, {c.stride}, {c.padding}, {c.dilation});
  }

  // Output padding, groups and dilation stay at ATen's defaults, so the dilation stored in `c`
  // plays no part here.
  static at::Tensor conv_transposed(const at::Tensor& x, const Conv& c) {
    return at::conv_transpose1d(x, c.weight, c.bias, {c.stride}, {c.padding});
  }

  static at::Tensor leaky(const at::Tensor& x) { return at::leaky_relu(x, kLeakySlope); }

  // Each step adds its correction to the running signal. The sum makes a new tensor, so the
  // caller's `x`, which the sibling blocks also read, is left unchanged.
  static at::Tensor res_block(at::Tensor x, const ResBlock& b) {
    for (std::size_t m = 0; m < b.convs1.size(); ++m) {
      x = x + conv(leaky(conv(leaky(x), b.convs1[m])), b.convs2[m]);
    }
    return x;
  }

  // Every block sees the same input; their outputs are averaged.
  static at::Tensor res_blocks(const at::Tensor& x, const std::vector<ResBlock>& blocks) {
    // The sum starts from the first block's output, so the list must not be empty.
    at::Tensor sum = res_block(x, blocks.front());
    for (std::size_t j = 1; j < blocks.size(); ++j) sum = sum + res_block(x, blocks[j]);
    return sum / static_cast<double>(blocks.size());
  }

  std::expected<std::vector<float>, TensorError> run(const HostTensor& content_host,
                                                     const HostIndices& pitch_coarse_host,
                                                     const HostTensor& pitch_hz_host,
                                                     const HostIndices& speaker_host) const {
    // Per call, so that calls from several threads at once keep no autograd state.
    c10::InferenceMode inference;
    auto content = tensor::torch_side::tensor_of_host(content_host, "content");
    if (!content) return std::unexpected(std::move(content.error()));
    auto pitch_coarse = tensor::torch_side::tensor_of_host(pitch_coarse_host, "pitch_coarse");
    if (!pitch_coarse) return std::unexpected(std::move(pitch_coarse.error()));
    auto pitch_hz = tensor::torch_side::tensor_of_host(pitch_hz_host, "pitch_hz");
    if (!pitch_hz) return std::unexpected(std::move(pitch_hz.error()));
    auto speaker = tensor::torch_side::tensor_of_host(speaker_host, "speaker");
    if (!speaker) return std::unexpected(std::move(speaker.error()));

    // The embedding lookup gives (B, T, content_dim); swapping the last two axes lines it up with
    // the content's (B, content_dim, T).
    at::Tensor x = *content + at::embedding(m_.emb_pitch, *pitch_coarse).transpose(1, 2);
    x = conv(x, m_.conv_pre);
    // The added last axis gives the speaker embedding a time length of one, the layout conv1d
    // expects.
    const at::Tensor g = at::embedding(m_.emb_g, *speaker).unsqueeze(-1);
    // The excitation is made once at the output sample rate and shared by all stages, each of
    // which reduces it with its own `noise` convolution; tanh bounds it first.
    const at::Tensor excitation = at::tanh(conv(
        harmonic_source(*pitch_hz, samples_per_frame_, config_.sample_rate), m_.source_linear));
    for (const Stage& stage : m_.stages) {
      x = conv_transposed(leaky(x), stage.up);
      const at::Tensor noise = conv(excitation, stage.noise);
      // Rounding in the two convolutions can leave the lengths a step apart, and unequal lengths
      // would make the addition fail, so both are cut to the shorter.
      const std::int64_t length = std::min(x.size(2), noise.size(2));
      x = x.narrow(2, 0, length) + noise.narrow(2, 0, length);
      // The conditioning has a time length of one and broadcasts, adding the same offset per
      // channel to every time step.
      x = x + conv(g, stage.cond);
      x = res_blocks(x, stage.blocks);
    }
    x = at::tanh(conv(leaky(x), m_.conv_post));
    // Takes batch item 0 and its single channel. The samples are read through a raw pointer, so
    // they must lie next to each other in memory; the returned vector is a copy that outlives the
    // tensor.
    const at::Tensor wave = x.select(0, 0).select(0, 0).contiguous();
    const float* first = wave.data_ptr<float>();
    return std::vector<float>(first, first + wave.numel());
  }

  // Declared before samples_per_frame_, which is computed from it in the constructor; members are
  // initialised in declaration order.
  GeneratorConfig config_;
  GeneratorModules m_;
  std::int64_t samples_per_frame_;
};

}  // namespace

// The configuration is checked first because the reader indexes its per-stage and per-block lists
// in parallel, using the length of one to walk another. The model then takes its own copy, so the
// caller's `config` need not outlive the call.
std::expected<std::unique_ptr<NsfHifiGanGenerator>, GeneratorError> build_generator_model(
    const GeneratorConfig& config, const WeightMapImpl& weights) {
  if (auto checked = check_generator_config(config); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto modules =
      torch_guarded<GeneratorModules>([&] { return GeneratorReader(weights, config).read(); });
  if (!modules) return std::unexpected(GeneratorError::tensor(modules.error()));
  return std::make_unique<NsfHifiGanModel>(config, std::move(*modules));
}

}  // namespace vornek::audio::vc::torch_side
