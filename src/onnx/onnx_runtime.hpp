#pragma once
// The module's view of ONNX Runtime: a process-wide environment, sessions made from model files,
// and runs with tensors given by position. No ONNX Runtime type appears here; onnx_runtime.cpp is
// the one source that includes its C API header.
//
// The runtime is the shared library that the npm package onnxruntime-node ships. It is opened
// with dlopen on first use, found by walking up from the directory of the binary that holds this
// code (vornek.node, or a test executable) to the first
// node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1, as Node resolves a
// package from a module's own place. Only its C API is used, through OrtGetApiBase: version 22
// at least, the version of the headers this was built with when the runtime offers it, else the
// highest it offers.
//
// Every failure is a text value: a missing library reads "ONNX Runtime library not found (…)",
// the runtime's own failures carry its message. A session may run from several threads at once
// (the runtime allows concurrent runs on one session).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornek::onnx {

//! The relative path under which the runtime's library is looked for in each directory walked.
inline constexpr std::string_view kRuntimeLibraryPath =
    "node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1";

//! The oldest C API version that this layer's calls exist in.
inline constexpr std::uint32_t kMinimumApiVersion = 22;

//! What the runtime's loader found: its version text ("1.30.0") and the C API version in use.
struct RuntimeInfo {
  std::string version;
  std::uint32_t api_version = 0;
  std::filesystem::path library;
};

//! Opens the runtime on first use and creates the process-wide environment; later calls answer
//! the same result (a failure too: the process does not look again).
std::expected<RuntimeInfo, std::string> runtime_info();

//! The library that the walk up from `start` finds, or the "not found" text. Pure lookup, for
//! the loader and its tests.
std::expected<std::filesystem::path, std::string> find_runtime_library(
    const std::filesystem::path& start);

//! Element types of tensors, as the runtime names them.
enum class ElementType {
  Float32,
  Int64,
  Int32,
  Float64,
  Float16,
  Int8,
  UInt8,
  Bool,
  String,
  Other,      //!< a tensor of a type this layer has no name for
  NotTensor,  //!< a sequence, map or optional value
};

//! "float32", "int64", …, for error texts.
std::string_view element_type_name(ElementType type);

//! One run input: its data (borrowed for the call) and its shape. Only the element types the
//! module's models take are offered.
struct InputTensor {
  std::variant<std::span<const std::int64_t>, std::span<const float>> data;
  std::vector<std::int64_t> shape;

  static InputTensor int64(std::span<const std::int64_t> data, std::vector<std::int64_t> shape) {
    return InputTensor{data, std::move(shape)};
  }
  static InputTensor float32(std::span<const float> data, std::vector<std::int64_t> shape) {
    return InputTensor{data, std::move(shape)};
  }
};

//! One run output: its element type and shape; `data` holds the values of a float32 tensor in
//! row-major order and is empty for every other type.
struct OutputTensor {
  ElementType type = ElementType::Other;
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

class Session {
 public:
  //! Loads and optimises the model file (external data files are looked up next to it) and
  //! reads the names of its inputs and outputs. Blocks: run it on the blocking pool or on a
  //! thread that may wait. Failures: the runtime's message, or the loader's text when the
  //! runtime cannot be opened.
  static std::expected<Session, std::string> create(const std::filesystem::path& model);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  //! The number of inputs the graph declares. The names come from the ones read at creation.
  std::expected<std::size_t, std::string> input_count() const;
  std::expected<std::vector<std::string>, std::string> input_names() const;
  std::expected<std::vector<std::string>, std::string> output_names() const;

  //! Runs the graph with the inputs bound to its declared inputs by position and answers every
  //! output in declaration order. More inputs than the graph declares fail before the run.
  std::expected<std::vector<OutputTensor>, std::string> run(
      std::span<const InputTensor> inputs) const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornek::onnx
