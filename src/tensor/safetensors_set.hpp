#pragma once
// SafetensorsSet: the weight files of one model (model.safetensors, or its shards) opened
// together as one source of tensors by name. A name found in two files is refused: which copy a
// model would load would depend on the order of the files.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/error.hpp"
#include "tensor/safetensors_file.hpp"

namespace vornek::tensor {

class SafetensorsSet {
 public:
  //! Blocking: opens and maps every file. Fails with the first file's error, or naming a tensor
  //! and the two files that hold it.
  static std::expected<SafetensorsSet, TensorError> open(const std::vector<std::string>& paths);

  const std::vector<SafetensorsFile>& files() const noexcept { return files_; }
  //! The file holding the tensor and its entry, or none.
  std::pair<const SafetensorsFile*, const SafetensorsEntry*> find(std::string_view name) const;
  std::size_t tensor_count() const noexcept { return index_.size(); }

 private:
  std::vector<SafetensorsFile> files_;
  //! Tensor name → (file index, entry index in that file).
  std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> index_;
};

}  // namespace vornek::tensor
