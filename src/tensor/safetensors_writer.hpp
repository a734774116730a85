#pragma once
// Writes safetensors files: the fixtures of the tests, and later the weights and adapters that
// training saves. The tensors' data follow one another in the order given; the header is padded
// with spaces to a multiple of 8 bytes, so that every tensor starts aligned. A writer whose
// tensors are too large to gather into one buffer makes the header alone from the tensors'
// records and writes their data after it itself, in the same order.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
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

//! What the header says of a tensor; its data's place follows from the order of the records.
struct SafetensorsRecord {
  std::string_view name;
  Dtype dtype = Dtype::F32;
  std::span<const std::int64_t> shape;
};

//! The file up to the first tensor's data: the header's length (8 bytes, little-endian) and the
//! header, padded with spaces. The data of the records follow it in their order, each of
//! `safetensors_data_size` bytes. Fails for a name given twice or the reserved "__metadata__",
//! a negative dimension, and a tensor whose size or end offset is past 64 bits.
std::expected<std::vector<std::uint8_t>, TensorError> safetensors_header(
    std::span<const SafetensorsRecord> tensors,
    const std::map<std::string, std::string>& metadata = {});

//! Whether `given` bytes are the data of `tensor` (dtype size × the shape's element count); the
//! failure names the tensor and both sizes.
std::expected<void, TensorError> check_safetensors_data(const SafetensorsRecord& tensor,
                                                        std::size_t given);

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
