#pragma once
// Writes safetensors files: the fixtures of the tests, and later the weights and adapters that
// training saves. The tensors' data follow one another in the order given; the header is padded
// with spaces to a multiple of 8 bytes, so that every tensor starts aligned.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/error.hpp"

namespace vornek::tensor {

struct SafetensorsWriteEntry {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<std::int64_t> shape;
  //! Little-endian element bytes: dtype size × the shape's element count of them.
  std::span<const std::uint8_t> bytes;
};

//! The whole file as bytes. Fails naming the tensor whose bytes do not match its dtype and
//! shape, and for a name given twice or the reserved "__metadata__".
std::expected<std::vector<std::uint8_t>, TensorError> safetensors_bytes(
    const std::vector<SafetensorsWriteEntry>& tensors,
    const std::map<std::string, std::string>& metadata = {});

//! Writes those bytes to `path` (created or truncated). Blocking.
std::expected<void, TensorError> write_safetensors(
    const std::string& path, const std::vector<SafetensorsWriteEntry>& tensors,
    const std::map<std::string, std::string>& metadata = {});

}  // namespace vornek::tensor
