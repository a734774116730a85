#pragma once
// A pitch model of the full size on random weights, as an ONNX file, for the conversion
// benchmark: the waveform "input" [1, N] through a magnitude mel spectrogram (a short-time
// Fourier transform as one strided convolution, 1024 taps every 160 samples, 128 mel bands), a
// deep U-Net of residual 3 × 3 convolution blocks (five levels of 16 to 256 channels, four
// middle blocks of 512, five levels back up with transposed convolutions and skips), a 3-channel
// convolution, a bidirectional GRU of 256 and a linear layer with a sigmoid to 360 bins per
// frame ("output" [1, frames, 360]). The arithmetic is what counts here, so the batch
// normalisations of such a network are left to the convolutions' biases (the runtime folds them
// in the same way) and the weights are random.
//
// The U-Net halves the frames five times and doubles them back, so the frame count must be a
// multiple of 32: the graph is written for one input length, whose frames the transform's end
// padding rounds up. The model answers more frames than the track needs; the extraction cuts.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../onnx/onnx_graph.hpp"
#include "../music/checkpoint_writer.hpp"

namespace vornek::audio::vc::testing {

namespace graph = vornek::test::onnx_graph;

inline constexpr std::int64_t kRmvpeWindow = 1024;
inline constexpr std::int64_t kRmvpeHopSamples = 160;
inline constexpr std::int64_t kRmvpeMelBands = 128;
inline constexpr std::int64_t kRmvpeFrequencyBins = kRmvpeWindow / 2 + 1;
inline constexpr std::int64_t kRmvpeLevels = 5;
inline constexpr std::int64_t kRmvpeBlocksPerStage = 4;
inline constexpr std::int64_t kRmvpeMiddleStages = 4;
inline constexpr std::int64_t kRmvpeGruWidth = 256;
inline constexpr std::int64_t kRmvpeOutputBins = 360;

//! The frames the network computes for `samples`: one per hop, rounded up to a multiple of 32.
constexpr std::int64_t rmvpe_network_frames(std::int64_t samples) {
  const std::int64_t frames = samples / kRmvpeHopSamples + 1;
  constexpr std::int64_t multiple = std::int64_t{1} << kRmvpeLevels;
  return (frames + multiple - 1) / multiple * multiple;
}

class RmvpeNetworkWriter {
 public:
  explicit RmvpeNetworkWriter(std::int64_t samples)
      : samples_(samples), frames_(rmvpe_network_frames(samples)) {}

  void write(const std::filesystem::path& path) {
    std::string x = mel_spectrogram();
    x = unet(x);
    x = conv(x, 16, 3, 3);
    x = bigru(x);
    x = node("MatMul", {x, weight({2 * kRmvpeGruWidth, kRmvpeOutputBins},
                                  2 * kRmvpeGruWidth)});
    x = node("Add", {x, constant({kRmvpeOutputBins}, 0.0f)});
    x = node("Sigmoid", {x});
    node_to("Reshape", {x, shape({1, frames_, kRmvpeOutputBins})}, "output");
    g_.inputs.push_back(graph::value_info("input", graph::kFloat, {std::int64_t{1}, "N"}));
    g_.outputs.push_back(graph::value_info("output", graph::kFloat,
                                           {std::int64_t{1}, frames_, kRmvpeOutputBins}));
    graph::write_model(path, g_);
  }

 private:
  // ---- graph plumbing ----------------------------------------------------------------------

  std::string fresh(std::string_view stem) { return std::string(stem) + std::to_string(next_++); }

  static graph::Proto ints_attribute(std::string_view name, std::span<const std::int64_t> v) {
    graph::Proto a;
    a.bytes(1, name);
    for (const std::int64_t x : v) a.varint(8, static_cast<std::uint64_t>(x));
    a.varint(20, 7);  // type INTS
    return a;
  }
  static graph::Proto text_attribute(std::string_view name, std::string_view text) {
    graph::Proto a;
    a.bytes(1, name).bytes(4, text).varint(20, 3);  // type STRING
    return a;
  }

  template <class T>
  std::string initializer(std::vector<std::int64_t> dims, int type, const std::vector<T>& v) {
    std::string name = fresh("w");
    graph::Proto t;
    for (const std::int64_t d : dims) t.varint(1, static_cast<std::uint64_t>(d));
    t.varint(2, static_cast<std::uint64_t>(type)).bytes(8, name);
    t.bytes(9, std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
    g_.initializers.push_back(std::move(t));
    return name;
  }

  static std::size_t count_of(const std::vector<std::int64_t>& dims) {
    std::size_t n = 1;
    for (const std::int64_t d : dims) n *= static_cast<std::size_t>(d);
    return n;
  }

  //! Uniform in ±√(3 / fan-in): unit gain, so that activations neither vanish nor overflow.
  std::string weight(std::vector<std::int64_t> dims, std::int64_t fan_in) {
    std::vector<float> v(count_of(dims));
    const float scale = std::sqrt(3.0f / static_cast<float>(fan_in));
    for (float& x : v) x = values_.next(scale);
    return initializer(std::move(dims), graph::kFloat, v);
  }
  std::string constant(std::vector<std::int64_t> dims, float value) {
    return initializer(std::move(dims), graph::kFloat,
                       std::vector<float>(count_of(dims), value));
  }
  std::string shape(std::vector<std::int64_t> v) {
    return initializer({static_cast<std::int64_t>(v.size())}, graph::kInt64, v);
  }

  std::string node(std::string_view op, std::initializer_list<std::string_view> inputs,
                   std::initializer_list<graph::Proto> attributes = {}) {
    std::string out = fresh("t");
    node_to(op, inputs, out, attributes);
    return out;
  }
  void node_to(std::string_view op, std::initializer_list<std::string_view> inputs,
               std::string_view out, std::initializer_list<graph::Proto> attributes = {}) {
    g_.nodes.push_back(graph::node(op, inputs, {out}, attributes));
  }

  // ---- layers ------------------------------------------------------------------------------

  //! A square `kernel` convolution of stride 1 that keeps the size, with bias.
  std::string conv(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t kernel) {
    const std::int64_t pad = kernel / 2;
    const std::vector<std::int64_t> kernels{kernel, kernel};
    const std::vector<std::int64_t> pads{pad, pad, pad, pad};
    return node("Conv",
                {x, weight({out, in, kernel, kernel}, in * kernel * kernel), constant({out}, 0)},
                {ints_attribute("kernel_shape", kernels), ints_attribute("pads", pads)});
  }

  //! Two 3 × 3 convolutions with ReLU, around a shortcut (a 1 × 1 convolution when the width
  //! changes).
  std::string residual_block(const std::string& x, std::int64_t in, std::int64_t out) {
    std::string h = node("Relu", {conv(x, in, out, 3)});
    h = node("Relu", {conv(h, out, out, 3)});
    const std::string shortcut = in == out ? x : conv(x, in, out, 1);
    return node("Add", {h, shortcut});
  }

  std::string stage(std::string x, std::int64_t in, std::int64_t out) {
    x = residual_block(x, in, out);
    for (std::int64_t b = 1; b < kRmvpeBlocksPerStage; ++b) x = residual_block(x, out, out);
    return x;
  }

  std::string average_pool(const std::string& x) {
    const std::vector<std::int64_t> two{2, 2};
    return node("AveragePool", {x},
                {ints_attribute("kernel_shape", two), ints_attribute("strides", two)});
  }

  std::string upsample(const std::string& x, std::int64_t in, std::int64_t out) {
    const std::vector<std::int64_t> kernel{3, 3};
    const std::vector<std::int64_t> two{2, 2};
    const std::vector<std::int64_t> pads{1, 1, 1, 1};
    const std::vector<std::int64_t> one{1, 1};
    const std::string up = node(
        "ConvTranspose", {x, weight({in, out, 3, 3}, in * 9), constant({out}, 0)},
        {ints_attribute("kernel_shape", kernel), ints_attribute("strides", two),
         ints_attribute("pads", pads), ints_attribute("output_padding", one)});
    return node("Relu", {up});
  }

  //! [1, N] → [1, 1, frames, 128]: log of the mel bands of the transform's magnitude.
  std::string mel_spectrogram() {
    const std::int64_t padded = (frames_ - 1) * kRmvpeHopSamples + kRmvpeWindow;
    const std::vector<std::int64_t> kernel{kRmvpeWindow};
    const std::vector<std::int64_t> hop{kRmvpeHopSamples};
    const std::vector<std::int64_t> pads{kRmvpeWindow / 2,
                                         padded - samples_ - kRmvpeWindow / 2};
    std::string x = node("Reshape", {"input", shape({1, 1, samples_})});
    x = node("Conv", {x, weight({2 * kRmvpeFrequencyBins, 1, kRmvpeWindow}, kRmvpeWindow)},
             {ints_attribute("kernel_shape", kernel), ints_attribute("strides", hop),
              ints_attribute("pads", pads)});
    const std::string axis = shape({1});
    const std::string real = node("Slice", {x, shape({0}), shape({kRmvpeFrequencyBins}), axis});
    const std::string imag = node(
        "Slice", {x, shape({kRmvpeFrequencyBins}), shape({2 * kRmvpeFrequencyBins}), axis});
    x = node("Sqrt", {node("Add", {node("Mul", {real, real}), node("Mul", {imag, imag})})});
    x = node("MatMul", {weight({kRmvpeMelBands, kRmvpeFrequencyBins}, kRmvpeFrequencyBins), x});
    x = node("Log", {node("Max", {x, constant({1}, 1e-5f)})});
    const std::vector<std::int64_t> perm{0, 2, 1};
    x = node("Transpose", {x}, {ints_attribute("perm", perm)});
    return node("Reshape", {x, shape({1, 1, frames_, kRmvpeMelBands})});
  }

  std::string unet(std::string x) {
    std::vector<std::string> skips;
    std::int64_t in = 1;
    std::int64_t out = 16;
    for (std::int64_t level = 0; level < kRmvpeLevels; ++level, in = out, out *= 2) {
      x = stage(x, in, out);
      skips.push_back(x);
      x = average_pool(x);
    }
    // in = 256, out = 512 here.
    x = stage(x, in, out);
    for (std::int64_t s = 1; s < kRmvpeMiddleStages; ++s) x = stage(x, out, out);
    for (std::int64_t level = kRmvpeLevels; level-- > 0; out /= 2) {
      const std::int64_t width = out / 2;
      x = upsample(x, out, width);
      x = node("Concat", {x, skips[static_cast<std::size_t>(level)]},
               {graph::int_attribute("axis", 1)});
      x = stage(x, 2 * width, width);
    }
    return x;
  }

  //! [1, 3, frames, 128] → [frames, 512]: both directions' states, frame after frame.
  std::string bigru(const std::string& x) {
    const std::int64_t features = 3 * kRmvpeMelBands;
    const std::vector<std::int64_t> perm{2, 0, 1, 3};
    std::string seq = node("Transpose", {x}, {ints_attribute("perm", perm)});
    seq = node("Reshape", {seq, shape({frames_, 1, features})});
    const std::int64_t gates = 3 * kRmvpeGruWidth;
    const std::string y =
        node("GRU",
             {seq, weight({2, gates, features}, features),
              weight({2, gates, kRmvpeGruWidth}, kRmvpeGruWidth), constant({2, 2 * gates}, 0)},
             {graph::int_attribute("hidden_size", kRmvpeGruWidth),
              text_attribute("direction", "bidirectional")});
    return node("Reshape", {y, shape({frames_, 2 * kRmvpeGruWidth})});
  }

  std::int64_t samples_;
  std::int64_t frames_;
  graph::Graph g_;
  audio::music::testing::CheckpointValues values_{11};
  int next_ = 0;
};

//! Writes the network for inputs of `samples` samples to `path`.
inline void write_rmvpe_network(const std::filesystem::path& path, std::int64_t samples) {
  RmvpeNetworkWriter(samples).write(path);
}

}  // namespace vornek::audio::vc::testing
