#pragma once
// SafetensorsFile: a safetensors file opened for reading. The header is read with bounded reads
// and checked (safetensors_header.hpp); the data is memory-mapped read-only, so a tensor's bytes
// are paged in only when they are used and a load of many files needs no buffers of its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tensor/error.hpp"
#include "tensor/safetensors_header.hpp"

namespace vornek::tensor {

class SafetensorsFile {
 public:
  SafetensorsFile(SafetensorsFile&& other) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&& other) noexcept;
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;
  ~SafetensorsFile();

  //! Blocking: run on the blocking pool.
  static std::expected<SafetensorsFile, TensorError> open(const std::string& path);

  const std::string& path() const noexcept { return path_; }
  const std::map<std::string, std::string>& metadata() const noexcept { return header_.metadata; }
  //! The tensors in ascending order of their byte ranges.
  const std::vector<SafetensorsEntry>& tensors() const noexcept { return header_.tensors; }
  //! The entry of that name, or null.
  const SafetensorsEntry* find(std::string_view name) const noexcept;
  //! The entry's bytes inside the mapping; valid while this object lives.
  std::span<const std::uint8_t> bytes(const SafetensorsEntry& entry) const noexcept;
  //! The tensor as f32 values, converted from F32, F16 or BF16; another dtype fails naming the
  //! file and the tensor.
  std::expected<std::vector<float>, TensorError> floats(const SafetensorsEntry& entry) const;

 private:
  SafetensorsFile(std::string path, SafetensorsHeader header, void* map, std::size_t map_size,
                  std::size_t data_start);
  void unmap() noexcept;

  std::string path_;
  SafetensorsHeader header_;
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::size_t data_start_ = 0;
};

}  // namespace vornek::tensor
