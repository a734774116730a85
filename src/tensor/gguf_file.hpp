#pragma once
// GgufFile: a GGUF file opened for reading its metadata and its tensors as f32 values. ggml's own
// gguf parser reads the header, metadata and tensor directory; this class checks each tensor's
// byte range against the file before reading it and dequantises through ggml's type traits, so
// there is one ggml in the process and one reading of the format.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.hpp"

namespace vornek::tensor {

struct GgufTensorInfo {
  std::string name;
  //! ggml's type number and its name, upper-cased ("Q4_K", "IQ2_XXS").
  int type = 0;
  std::string type_name;
  //! Row-major: the last dimension is the contiguous one (ggml's ne reversed).
  std::vector<std::int64_t> shape;
  std::uint64_t element_count = 0;
  //! Where the tensor's bytes lie in the file, and how many there are.
  std::uint64_t file_offset = 0;
  std::uint64_t byte_size = 0;
};

struct GgufTensorF32 {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

//! Whether the tensors of a type are converted: F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0 and
//! Q2_K to Q6_K.
bool gguf_type_is_dequantised(int type) noexcept;

//! The physical memory of the machine in bytes.
std::uint64_t physical_memory_bytes() noexcept;

class GgufFile {
 public:
  GgufFile(GgufFile&&) noexcept;
  GgufFile& operator=(GgufFile&&) noexcept;
  ~GgufFile();

  //! Blocking. Fails "cannot open {path}: {os error}" or "GGUF parse error: ..." texts without
  //! the engine's prefix.
  static std::expected<GgufFile, TensorError> open(const std::string& path);

  const std::string& path() const noexcept;
  const std::vector<GgufTensorInfo>& tensors() const noexcept;
  const GgufTensorInfo* find(std::string_view name) const noexcept;

  //! Metadata values by key; none when the key is missing or holds another kind of value.
  std::optional<std::string> string_value(std::string_view key) const;
  //! Any integer kind that is non-negative.
  std::optional<std::uint64_t> uint_value(std::string_view key) const;
  //! f32 or f64.
  std::optional<double> float_value(std::string_view key) const;

  //! The first tensor whose type is not converted, as "tensor '{name}' has unsupported GGUF
  //! type {type}", and the f32 bytes of all tensors against `memory_limit`: both checked before
  //! anything is allocated.
  std::expected<std::uint64_t, TensorError> check_dequantisable(std::uint64_t memory_limit) const;
  //! One tensor as f32 values.
  std::expected<std::vector<float>, TensorError> dequantise(const GgufTensorInfo& tensor) const;
  //! Every tensor as f32, after check_dequantisable.
  std::expected<std::vector<GgufTensorF32>, TensorError> dequantise_all(
      std::uint64_t memory_limit = physical_memory_bytes()) const;

 private:
  struct Impl;
  explicit GgufFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornek::tensor
