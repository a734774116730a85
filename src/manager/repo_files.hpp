#pragma once
// What a Hub repository's file listing says about the model in it: whether it has a model or an
// adapter configuration, which files are weights (GGUF, safetensors) and how large they are, and
// from that an estimate of the bytes the model will occupy once loaded.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/backend_kind.hpp"
#include "model_cache/hub_model_info.hpp"

namespace vornek::manager {

//! A weight file of the listing, with its size when the listing gives one.
struct WeightFile {
  std::string name;
  std::optional<std::uint64_t> size{};  //!< none when the listing gives no size

  friend bool operator==(const WeightFile&, const WeightFile&) = default;
};

//! The summary of a listing; every list keeps the listing's order.
struct RepoFiles {
  bool has_config_json = false;                  //!< a top-level "config.json" (ASCII case ignored)
  bool has_adapter_config_json = false;          //!< a top-level "adapter_config.json" (the same)
  std::vector<std::string> gguf_files{};         //!< extension "gguf" (any case), in any directory
  std::vector<std::string> safetensors_files{};  //!< extension "safetensors" (any case)
  std::vector<WeightFile> weight_files{};        //!< the files of both lists above
  std::uint64_t total_weight_bytes = 0;  //!< the known sizes of weight_files, summed, saturating
  bool sizes_known = false;              //!< some entry of weight_files has a size

  friend bool operator==(const RepoFiles&, const RepoFiles&) = default;
};

//! One pass over `listing`. A file's extension is what follows the last "." of its last path
//! component, unless that "." begins the component; ".." has none.
RepoFiles classify_repo_files(std::span<const model_cache::HubSibling> listing);

//! The listed bytes of the files `kind` would load, rounded up to whole MiB (0 stays 0; kMaxBytes
//! when the rounding overflows): for Llamacpp `gguf_file` when given, else the first GGUF file;
//! for Mistralrs and Candle every safetensors file, else the first GGUF file. Names are matched
//! byte for byte against weight_files. None when there is no such file or no chosen file has a
//! listed size.
std::optional<std::uint64_t> sum_listed_file_sizes(BackendKind kind, const RepoFiles& files,
                                                   std::optional<std::string_view> gguf_file);

}  // namespace vornek::manager
