/*
 * Opens several files as one name lookup: open appends each file to files_ and records every
 * tensor's pair of positions in index_, and find follows that pair back to the file and its entry.
 */
#include "tensor/safetensors_set.hpp"

#include <fmt/format.h>

namespace vornek::tensor {

std::expected<SafetensorsSet, TensorError> SafetensorsSet::open(
    const std::vector<std::string>& paths) {
  SafetensorsSet set;
  set.files_.reserve(paths.size());
  for (const std::string& path : paths) {
    auto file = SafetensorsFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    set.files_.push_back(std::move(*file));
    const std::size_t f = set.files_.size() - 1;
    const std::vector<SafetensorsEntry>& tensors = set.files_[f].tensors();
    for (std::size_t e = 0; e < tensors.size(); ++e) {
      // On a duplicate, try_emplace keeps the pair already stored, so `at` still leads to the
      // earlier file for the error.
      const auto [at, fresh] = set.index_.try_emplace(tensors[e].name, f, e);
      if (!fresh) {
        return std::unexpected(
            TensorError::format(fmt::format("tensor '{}' is in both {} and {}", tensors[e].name,
                                            set.files_[at->second.first].path(), path)));
      }
    }
  }
  return set;
}

std::pair<const SafetensorsFile*, const SafetensorsEntry*> SafetensorsSet::find(
    std::string_view name) const {
  const auto at = index_.find(name);
  if (at == index_.end()) return {nullptr, nullptr};
  // The file pointer refers into files_, so it must not outlive the set.
  const SafetensorsFile& file = files_[at->second.first];
  return {&file, &file.tensors()[at->second.second]};
}

}  // namespace vornek::tensor
