#pragma once
// Pitch-model files for tests: ONNX graphs that declare the waveform inputs a test names and
// answer constant logits, so that what the extraction reads and decodes is known in advance.
// The default is the published model's signature: "input" [1, N] float32 in, "output"
// [1, 10, 360] float32 out, one dominant bin per frame.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../onnx/onnx_graph.hpp"

namespace vornek::audio::vc::testing {

//! The strongest bin of each of the default model's ten frames.
inline constexpr std::array<std::uint32_t, 10> kFixtureDominantBins = {0,   134, 359, 50,  100,
                                                                       150, 200, 250, 300, 20};

//! Logits of one frame per entry of `dominant_bins`: 0 everywhere but 10 at that bin, whose
//! softmax probability (about 0.98) makes the frame voiced.
inline std::vector<float> dominant_logits(std::span<const std::uint32_t> dominant_bins) {
  std::vector<float> logits(dominant_bins.size() * 360, 0.0f);
  for (std::size_t frame = 0; frame < dominant_bins.size(); ++frame) {
    logits[frame * 360 + dominant_bins[frame]] = 10.0f;
  }
  return logits;
}

//! One constant output: its values, the shape they are given and the element type it answers
//! them as (float32, or int64 through a cast).
struct RmvpeFixtureOutput {
  std::string name;
  std::vector<float> values;
  std::vector<std::int64_t> shape;
  int element_type = test::onnx_graph::kFloat;
};

struct RmvpeFixtureGraph {
  std::vector<std::string> inputs = {"input"};  //!< each [1, N] float32, in this order
  //! A fixed N that the inputs declare in place of any length (0: any length).
  std::int64_t input_length = 0;
  std::vector<RmvpeFixtureOutput> outputs = {
      {"output", dominant_logits(kFixtureDominantBins), {1, 10, 360}}};
};

//! A graph value of the element type with no declared shape: the extraction reads only the
//! values, whatever their shape.
inline test::onnx_graph::Proto unshaped_value_info(std::string_view name, int element_type) {
  namespace g = test::onnx_graph;
  g::Proto tensor;
  tensor.varint(1, static_cast<std::uint64_t>(element_type));
  g::Proto type;
  type.message(1, tensor);
  g::Proto info;
  info.bytes(1, name).message(2, type);
  return info;
}

inline test::onnx_graph::Graph rmvpe_onnx_graph(const RmvpeFixtureGraph& spec) {
  namespace g = test::onnx_graph;
  g::Graph graph;
  for (const auto& input : spec.inputs) {
    const g::Dim length =
        spec.input_length > 0 ? g::Dim(spec.input_length) : g::Dim(std::string("samples"));
    graph.inputs.push_back(g::value_info(input, g::kFloat, {1, length}));
  }
  for (const auto& output : spec.outputs) {
    const std::string constant = output.name + "_values";
    g::Proto values;
    for (auto d : output.shape) values.varint(1, static_cast<std::uint64_t>(d));
    values.varint(2, g::kFloat).bytes(8, constant);
    values.bytes(9, std::string_view(reinterpret_cast<const char*>(output.values.data()),
                                     output.values.size() * sizeof(float)));
    graph.initializers.push_back(values);
    if (output.element_type == g::kFloat) {
      graph.nodes.push_back(g::node("Identity", {constant}, {output.name}));
    } else {
      graph.nodes.push_back(g::node("Cast", {constant}, {output.name},
                                    {g::int_attribute("to", output.element_type)}));
    }
    graph.outputs.push_back(unshaped_value_info(output.name, output.element_type));
  }
  return graph;
}

//! Writes the model to `file` and answers its path.
inline std::filesystem::path write_rmvpe_model(const std::filesystem::path& file,
                                               const RmvpeFixtureGraph& spec = {}) {
  test::onnx_graph::write_model(file, rmvpe_onnx_graph(spec));
  return file;
}

}  // namespace vornek::audio::vc::testing
