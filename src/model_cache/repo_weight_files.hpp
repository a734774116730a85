#pragma once
// The weights a model repository's listing holds, as the in-process engine and training read
// them: a GGUF file anywhere, "model.safetensors" or its shards at the top, adapter weights
// skipped.

#include <string>
#include <string_view>
#include <vector>

namespace vornek::model_cache {

//! The weight files of a listing, each list in ascending byte order.
struct WeightFiles {
  std::vector<std::string> gguf;
  std::vector<std::string> safetensors;
};

//! model-{digits}-of-{digits}.safetensors at the top of the repository.
bool is_shard_file_name(std::string_view name);

//! Sorts each name of the listing into its class (the first rule that fits: a ".gguf" last
//! component in any case, "model.safetensors", adapter weights skipped, a shard) and orders
//! both lists by bytes.
WeightFiles classify_weight_files(const std::vector<std::string>& names);

}  // namespace vornek::model_cache
