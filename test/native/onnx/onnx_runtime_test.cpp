/*
 * Exercises the ONNX Runtime wrapper end to end: finding and loading the library, opening a model
 * file, and running tensors through it. The models are built in code and written to a temporary
 * directory, so a test needs no model from elsewhere. Failures come back as values carrying a
 * message, and the tests compare that text where the wrapper words it itself.
 */
#include "onnx/onnx_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "../temp_dir.hpp"
#include "onnx_graph.hpp"

namespace onnx_runtime_test {
namespace {

namespace fs = std::filesystem;
using namespace vornek::onnx;
namespace g = vornek::test::onnx_graph;
using vornek::testing::TempDir;

// The speech model's signature: token ids [1, N], a style vector [1, 256] and a speed [1] in,
// float32 out. Here the first output is style × speed and the second the ids as floats.
g::Graph speech_like_graph() {
  // The token count is a named dimension, so one session accepts id lists of different lengths,
  // while style and speed have fixed shapes.
  g::Graph graph;
  graph.inputs = {g::value_info("input_ids", g::kInt64, {1, std::string("tokens")}),
                  g::value_info("style", g::kFloat, {1, 256}),
                  g::value_info("speed", g::kFloat, {1})};
  graph.nodes = {
      g::node("Mul", {"style", "speed"}, {"waveform"}),
      g::node("Cast", {"input_ids"}, {"ids_float"}, {g::int_attribute("to", g::kFloat)})};
  graph.outputs = {g::value_info("waveform", g::kFloat, {1, 256}),
                   g::value_info("ids_float", g::kFloat, {1, std::string("tokens")})};
  return graph;
}

TEST(OnnxRuntime, OpensTheRuntimeOfTheNpmPackage) {
  auto info = runtime_info();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_TRUE(info->version.starts_with("1.")) << info->version;
  EXPECT_GE(info->api_version, kMinimumApiVersion);
  EXPECT_TRUE(info->library.string().ends_with(kRuntimeLibraryPath)) << info->library;
}

TEST(OnnxRuntime, ReportsAMissingLibraryWithTheDirectoryWalked) {
  // The directory is empty, so the search climbs through its parents and must find nothing there
  // either. The message names only the directory where the walk started.
  TempDir dir("vornek-onnx");
  auto found = find_runtime_library(dir.path());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "ONNX Runtime library not found (no " +
                               std::string(kRuntimeLibraryPath) + " in " + dir.path().string() +
                               " or above)");
}

TEST(OnnxRuntime, RunsTensorsGivenByPosition) {
  TempDir dir("vornek-onnx");
  g::write_model(dir.file("speech.onnx"), speech_like_graph());
  auto session = Session::create(dir.file("speech.onnx"));
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->input_count().value(), 3u);
  EXPECT_EQ(session->input_names().value(),
            (std::vector<std::string>{"input_ids", "style", "speed"}));
  EXPECT_EQ(session->output_names().value(), (std::vector<std::string>{"waveform", "ids_float"}));

  const std::vector<std::int64_t> ids = {0, 12, 7, 300, 0};
  std::vector<float> style(256);
  // Each element gets its own value, so a shifted or repeated output would show. Eighths are exact
  // in binary: element 255 is 31.875, and times 1.5 it is 47.8125.
  for (std::size_t i = 0; i < style.size(); ++i) style[i] = static_cast<float>(i) / 8.0f;
  const std::vector<float> speed = {1.5f};
  // Tensors carry no names, so their order must be that of input_names() above.
  const std::vector<InputTensor> inputs = {InputTensor::int64(ids, {1, 5}),
                                           InputTensor::float32(style, {1, 256}),
                                           InputTensor::float32(speed, {1})};
  auto outputs = session->run(inputs);
  ASSERT_TRUE(outputs.has_value()) << outputs.error();
  ASSERT_EQ(outputs->size(), 2u);
  const auto& wave = (*outputs)[0];
  EXPECT_EQ(wave.type, ElementType::Float32);
  EXPECT_EQ(wave.shape, (std::vector<std::int64_t>{1, 256}));
  // This has to stop the test on a wrong size, because the loop below indexes the data up to 256.
  ASSERT_EQ(wave.data.size(), 256u);
  for (std::size_t i = 0; i < style.size(); ++i) EXPECT_FLOAT_EQ(wave.data[i], style[i] * 1.5f);
  const auto& cast = (*outputs)[1];
  EXPECT_EQ(cast.shape, (std::vector<std::int64_t>{1, 5}));
  EXPECT_EQ(cast.data, (std::vector<float>{0, 12, 7, 300, 0}));

  // A run of another length reuses the session; one input too many fails before the run, a
  // missing one in the runtime.
  const std::vector<std::int64_t> two = {4, 5};
  const std::vector<InputTensor> shorter = {InputTensor::int64(two, {1, 2}), inputs[1], inputs[2]};
  EXPECT_EQ(session->run(shorter).value()[1].data, (std::vector<float>{4, 5}));
  std::vector<InputTensor> four = inputs;
  four.push_back(inputs[2]);
  EXPECT_EQ(session->run(four).error(), "4 inputs given, the graph declares 3");
  // Dropping the speed leaves two inputs. Only the failure is checked, not its text.
  EXPECT_FALSE(session->run(std::span(inputs).first(2)).has_value());
}

TEST(OnnxRuntime, RefusesAFileThatIsNoModel) {
  TempDir dir("vornek-onnx");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the session opens it.
  std::ofstream(dir.file("garbage.onnx")) << "this is not a protobuf model";
  auto session = Session::create(dir.file("garbage.onnx"));
  ASSERT_FALSE(session.has_value());
  EXPECT_FALSE(session.error().empty());
  EXPECT_FALSE(Session::create(dir.file("absent.onnx")).has_value());
}

}  // namespace
}  // namespace onnx_runtime_test
