#pragma once
// The header of a safetensors file: an 8-byte little-endian length, then that many bytes of JSON
// naming each tensor's dtype, shape and byte range in the data that follows. The reader checks
// everything a later read trusts: the length against the file, each range against its dtype and
// shape and against the data, and that no two ranges overlap.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/error.hpp"

namespace vornek::tensor {

//! The longest header accepted: real files hold a few hundred KiB, and the whole header is read
//! into memory before it is parsed.
inline constexpr std::uint64_t k_safetensors_header_limit = 100ull * 1024 * 1024;

struct SafetensorsEntry {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<std::int64_t> shape;
  //! The byte range in the data after the header: [begin, end).
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  std::uint64_t element_count() const;
};

struct SafetensorsHeader {
  //! The "__metadata__" entry: text keys and text values.
  std::map<std::string, std::string> metadata;
  //! The tensors in ascending order of their byte ranges.
  std::vector<SafetensorsEntry> tensors;
};

//! The header length stored in the first 8 bytes, checked against the limit and the file size.
//! `path` names the file in the errors.
std::expected<std::uint64_t, TensorError> safetensors_header_length(std::string_view path,
                                                                    const std::uint8_t (&prefix)[8],
                                                                    std::uint64_t file_size);

//! Parses the header's JSON for a file whose data (after the header) holds `data_size` bytes.
std::expected<SafetensorsHeader, TensorError> parse_safetensors_header(std::string_view path,
                                                                       std::string_view json,
                                                                       std::uint64_t data_size);

}  // namespace vornek::tensor
