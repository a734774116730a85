#pragma once
// The fixed table of the ONNX sentence-embedding models that the embedder knows: a name callers
// choose by, the Hugging Face repository and files it is fetched from, the width of its vectors
// and its pooling. Constants, never a user setting.
//
// Where the original exports live under individuals' accounts that are not named, the rows point
// at the public repositories that publish the same files (the ONNX export under the same path,
// with a "tokenizer.json" at the repository's root).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vornek::llm::onnx_embed {

struct TractModelInfo {
  std::string_view name;
  std::string_view repo_id;
  std::string_view model_file;
  std::span<const std::string_view> extra_files;  //!< external tensor data beside the model
  std::uint32_t dimensions;
  bool cls_pooling;  //!< true: the first token's output; false: the attention-masked mean
};

//! The 44 rows, in their fixed order.
std::span<const TractModelInfo> tract_models();

inline constexpr std::string_view kDefaultTractModel = "BGESmallENV15";

//! The first row whose name equals `name` with ASCII letters A-Z folded to lower case on both
//! sides; nothing else is folded or trimmed, and there are no aliases. Null when none matches.
const TractModelInfo* find_tract_model(std::string_view name);

}  // namespace vornek::llm::onnx_embed
